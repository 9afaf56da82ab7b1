#include "files/listing_memory.hpp"

#include <algorithm>

namespace adapter {

namespace {

// The first step is a small grant (MemoryBudget::k_small_grant); later ones a quarter of what
// the list holds, so that a list of any size takes a few dozen steps.
constexpr std::size_t k_first_step = std::size_t{16} << 10;
constexpr std::size_t k_largest_step = std::size_t{4} << 20;

}  // namespace

bool ListingMemory::grow(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  if (budget_ == nullptr) {
    counted_ += bytes;
    return true;
  }
  const std::size_t limit = budget_->limit();
  if (bytes > limit || counted_ > limit - bytes) return false;
  const std::size_t wanted = counted_ + bytes;
  if (wanted > hold_.size()) {
    const std::size_t step = std::clamp(hold_.size() / 4, k_first_step, k_largest_step);
    hold_.grow_waiting(std::max(wanted - hold_.size(), std::min(step, limit - hold_.size())));
  }
  counted_ = wanted;
  return true;
}

void ListingMemory::shrink(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  counted_ -= std::min(bytes, counted_);
  if (hold_.size() > counted_) hold_.resize(counted_);
}

std::size_t ListingMemory::bytes() const {
  const std::lock_guard lock(mutex_);
  return counted_;
}

BudgetHold ListingMemory::settle() {
  const std::lock_guard lock(mutex_);
  hold_.give_up_forced();
  counted_ = 0;
  return std::move(hold_);
}

}  // namespace adapter
