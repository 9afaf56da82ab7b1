#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>

namespace adapter {

// The first item, in order, that decides an answer (a failure, a hit) when the items are worked
// on in parallel: any thread may record an index, and the lowest recorded stays. Work on an
// item after it can no longer change the answer. A thread may see a recorded index late and do
// work that no longer matters, but never skips work that does, since the index only falls.
class LowestIndex {
 public:
  void record(std::size_t index) {
    std::size_t seen = lowest_.load(std::memory_order_relaxed);
    while (index < seen && !lowest_.compare_exchange_weak(seen, index)) {
    }
  }

  // False once an index before `index` is recorded.
  bool may_matter(std::size_t index) const {
    return index <= lowest_.load(std::memory_order_relaxed);
  }

  // The lowest index recorded; read it once the work is joined.
  std::optional<std::size_t> index() const {
    const std::size_t lowest = lowest_.load();
    if (lowest == k_none) return std::nullopt;
    return lowest;
  }

 private:
  static constexpr std::size_t k_none = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> lowest_{k_none};
};

}  // namespace adapter
