#pragma once

#include <atomic>
#include <cstddef>

namespace adapter {

// The directory descriptors that walks may keep open together beyond the few each one works
// with: one count shared by every walk, so that however many walks run at once and however deep
// they go, they leave the descriptors set aside for files to the files that requests open.
// Taken one at a time and never waited for: a walk that gets none keeps fewer open and opens
// again what it let go. Owned by main; thread-safe.
class DescriptorAllowance {
 public:
  explicit DescriptorAllowance(std::size_t most) : most_(most), left_(most) {}
  DescriptorAllowance(const DescriptorAllowance&) = delete;
  DescriptorAllowance& operator=(const DescriptorAllowance&) = delete;

  // Takes one when one is left.
  bool try_take() {
    std::size_t left = left_.load(std::memory_order_relaxed);
    while (left > 0) {
      if (left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void give_back() { left_.fetch_add(1, std::memory_order_relaxed); }

  std::size_t most() const { return most_; }
  std::size_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  const std::size_t most_;
  std::atomic<std::size_t> left_;
};

}  // namespace adapter
