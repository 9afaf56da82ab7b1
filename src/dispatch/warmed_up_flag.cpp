/*
 * Hands out one process-wide atomic flag that starts as false.
 */
#include "dispatch/warmed_up_flag.hpp"

namespace adapter {

std::atomic<bool>& warmed_up_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace adapter
