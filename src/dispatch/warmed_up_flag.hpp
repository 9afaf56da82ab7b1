#pragma once

#include <atomic>

namespace adapter {

// The warm-up flag: false at start, set after every call of the warm-up engine (whether it
// succeeded or not) and never cleared. One per service, owned by main and handed down; readers
// use plain atomic loads. It is independent of the warm-up registry and needs no lock.
using WarmedUpFlag = std::atomic<bool>;

}  // namespace adapter
