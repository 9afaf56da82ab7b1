/*
 * Counts bytes against a shared limit with atomics alone, letting one holder at a time exceed it,
 * and derives the default limit from physical memory.
 */
#include "transport/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>

namespace adapter {

bool MemoryBudget::try_take(std::size_t bytes, const void* holder) {
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  // An overdraft can leave `used` above the limit, where the subtraction would wrap, so that is
  // checked first. A failed exchange reloads `used`, and the fit is judged again.
  while (used <= limit_ && bytes <= limit_ - used) {
    if (in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
  const void* expected = nullptr;
  if (overdraft_holder_.load(std::memory_order_relaxed) != holder &&
      !overdraft_holder_.compare_exchange_strong(expected, holder, std::memory_order_relaxed)) {
    return false;
  }
  take(bytes);
  return true;
}

void MemoryBudget::end_overdraft(const void* holder) {
  const void* expected = holder;
  // Does nothing unless `holder` has the overdraft, so a holder that never went over may call it
  // too.
  overdraft_holder_.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
}

std::size_t default_memory_budget() {
  constexpr std::size_t k_most = std::size_t{4} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return k_most;
  return std::min(static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page_size),
                  k_most);
}

}  // namespace adapter
