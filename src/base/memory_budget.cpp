#include "base/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace adapter {

MemoryBudget::Waiter::~Waiter() {
  if (budget_ != nullptr) budget_->withdraw(*this);
}

bool MemoryBudget::fits(std::size_t bytes) const {
  const std::size_t used = in_use_.load(std::memory_order_relaxed);
  return used <= limit_ && bytes <= limit_ - used;
}

bool MemoryBudget::try_take(std::size_t bytes, const void* holder) {
  // Room within the limit goes to those who wait for it first.
  if (waiting_.load(std::memory_order_relaxed) == 0) {
    std::size_t used = in_use_.load(std::memory_order_relaxed);
    while (used <= limit_ && bytes <= limit_ - used) {
      if (in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) {
        return true;
      }
    }
  }
  const void* expected = nullptr;
  if (overdraft_holder_.load(std::memory_order_relaxed) != holder &&
      !overdraft_holder_.compare_exchange_strong(expected, holder, std::memory_order_relaxed)) {
    return false;
  }
  take(bytes);
  return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  const std::lock_guard lock(queue_mutex_);
  grant_waiters();
}

void MemoryBudget::end_overdraft(const void* holder) {
  const void* expected = holder;
  overdraft_holder_.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
}

bool MemoryBudget::take_or_wait(std::size_t bytes, Waiter& waiter) {
  bytes = std::min(bytes, limit_);
  const std::lock_guard lock(queue_mutex_);
  waiter.budget_ = this;
  waiter.bytes_ = bytes;
  if (head_ == nullptr) {
    std::size_t used = in_use_.load(std::memory_order_relaxed);
    while (used <= limit_ && bytes <= limit_ - used) {
      if (in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) {
        waiter.budget_ = nullptr;  // taken at once: the caller holds the bytes
        return true;
      }
    }
  }
  waiter.queued_ = true;
  waiter.previous_ = tail_;
  waiter.next_ = nullptr;
  (tail_ == nullptr ? head_ : tail_->next_) = &waiter;
  tail_ = &waiter;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void MemoryBudget::grant_waiters() {
  while (head_ != nullptr) {
    Waiter& first = *head_;
    std::size_t used = in_use_.load(std::memory_order_relaxed);
    bool taken = false;
    while (used <= limit_ && first.bytes_ <= limit_ - used) {
      if (in_use_.compare_exchange_weak(used, used + first.bytes_, std::memory_order_relaxed)) {
        taken = true;
        break;
      }
    }
    if (!taken) return;
    head_ = first.next_;
    (head_ == nullptr ? tail_ : head_->previous_) = nullptr;
    first.queued_ = false;
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    first.granted_.store(true, std::memory_order_release);
  }
}

bool MemoryBudget::force(Waiter& waiter) {
  const std::lock_guard lock(queue_mutex_);
  if (!waiter.queued_ || head_ != &waiter) return false;
  bool expected = false;
  if (!forced_held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return false;
  }
  head_ = waiter.next_;
  (head_ == nullptr ? tail_ : head_->previous_) = nullptr;
  waiter.queued_ = false;
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  take(waiter.bytes_);
  waiter.forced_ = true;
  waiter.granted_.store(true, std::memory_order_release);
  // Those behind it may fit, now that it no longer stands first.
  grant_waiters();
  return true;
}

void MemoryBudget::withdraw(Waiter& waiter) {
  std::size_t granted = 0;
  {
    const std::lock_guard lock(queue_mutex_);
    if (waiter.queued_) {
      (waiter.previous_ == nullptr ? head_ : waiter.previous_->next_) = waiter.next_;
      (waiter.next_ == nullptr ? tail_ : waiter.next_->previous_) = waiter.previous_;
      waiter.queued_ = false;
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      // The one that waited behind it may fit now.
      grant_waiters();
    } else if (waiter.granted_.load(std::memory_order_relaxed)) {
      granted = waiter.bytes_;
    }
    waiter.budget_ = nullptr;
  }
  if (granted > 0) give_back(granted);
  if (waiter.forced_) end_forced();
}

BudgetHold::BudgetHold(BudgetHold&& other) noexcept
    : budget_(other.budget_),
      held_(std::exchange(other.held_, 0)),
      forced_(std::exchange(other.forced_, false)) {}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
    forced_ = std::exchange(other.forced_, false);
  }
  return *this;
}

BudgetHold BudgetHold::split(std::size_t bytes) {
  BudgetHold part;
  part.budget_ = budget_;
  part.held_ = std::min(bytes, held_);
  held_ -= part.held_;
  part.forced_ = std::exchange(forced_, false);
  return part;
}

void BudgetHold::resize(std::size_t bytes) {
  if (budget_ == nullptr) return;
  if (bytes > held_) {
    budget_->take(bytes - held_);
  } else if (bytes < held_) {
    budget_->give_back(held_ - bytes);
  }
  held_ = bytes;
  if (held_ == 0 && forced_) {
    forced_ = false;
    budget_->end_forced();
  }
}

}  // namespace adapter
