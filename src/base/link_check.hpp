#pragma once

#include <functional>
#include <string>

namespace adapter {

// Decides whether a walk may follow a link below its root, given the link's path; one it
// refuses is left out as if it were not there. Called on any thread; empty: every link may.
using LinkCheck = std::function<bool(const std::string& path)>;

}  // namespace adapter
