#pragma once

namespace adapter {

// How much of the blocking pool a task may hold for long: a heavy one (a walk of a whole tree)
// may take every thread but one, which stays for light ones (one file), so that a small request
// is never queued behind scans of large trees. A heavy request's answer may also be large: it
// gets a window of memory set aside before it runs.
enum class TaskWeight { light, heavy };

}  // namespace adapter
