#pragma once

#include <atomic>

namespace adapter {

// The process-wide warm-up flag: false at start, set after every call of the warm-up engine
// (whether it succeeded or not) and never cleared. Readers use plain atomic loads; it is
// independent of the warm-up registry and needs no lock.
std::atomic<bool>& warmed_up_flag();

}  // namespace adapter
