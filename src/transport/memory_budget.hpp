#pragma once

#include <atomic>
#include <cstddef>

namespace adapter {

// The bytes that all connections together hold for request lines they have not finished
// reading. Shared by every event loop; every member is thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  // Takes `bytes` for `holder` when they fit. When they do not, one holder at a time may go
  // over the limit anyway, so that a single line can always grow to its own bound: without
  // that, lines that each hold part of the budget could wait for one another for ever.
  bool try_take(std::size_t bytes, const void* holder);
  // Takes bytes that are already in memory, even past the limit.
  void take(std::size_t bytes) { in_use_.fetch_add(bytes, std::memory_order_relaxed); }
  void give_back(std::size_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }
  // `holder` has finished its line: the right to go over the limit passes to the next one.
  void end_overdraft(const void* holder);

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<const void*> overdraft_holder_{nullptr};
};

// A quarter of physical memory, at most 4 GiB.
std::size_t default_memory_budget();

}  // namespace adapter
