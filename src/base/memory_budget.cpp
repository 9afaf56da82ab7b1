#include "base/memory_budget.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace adapter {

MemoryBudget::Waiter::~Waiter() {
  if (budget_ != nullptr) budget_->withdraw(*this);
}

bool MemoryBudget::take_if_fits(std::size_t bytes) {
  const std::size_t room = room_for(bytes);
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  while (used <= room && bytes <= room - used) {
    if (in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool MemoryBudget::try_take(std::size_t bytes) {
  // Room within the limit goes to those who wait for it first.
  return is_first(bytes) && take_if_fits(bytes);
}

void MemoryBudget::give_back(std::size_t bytes) {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  const std::lock_guard lock(queue_mutex_);
  grant_waiters();
}

bool MemoryBudget::take_or_wait(std::size_t bytes, Waiter& waiter) {
  bytes = std::min(bytes, room_for(bytes));
  const std::lock_guard lock(queue_mutex_);
  waiter.budget_ = this;
  waiter.bytes_ = bytes;
  if (is_first(bytes) && take_if_fits(bytes)) {
    waiter.budget_ = nullptr;  // taken at once: the caller holds the bytes
    return true;
  }
  waiter.queued_ = true;
  waiter.previous_ = tail_;
  waiter.next_ = nullptr;
  (tail_ == nullptr ? head_ : tail_->next_) = &waiter;
  tail_ = &waiter;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  if (is_small(bytes)) small_waiting_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void MemoryBudget::unlink(Waiter& waiter) {
  (waiter.previous_ == nullptr ? head_ : waiter.previous_->next_) = waiter.next_;
  (waiter.next_ == nullptr ? tail_ : waiter.next_->previous_) = waiter.previous_;
  waiter.queued_ = false;
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (is_small(waiter.bytes_)) small_waiting_.fetch_sub(1, std::memory_order_relaxed);
}

void MemoryBudget::grant_waiters() {
  // In turn within each size: once one waiter of a size does not fit, later ones of that size
  // wait behind it, while the other size may still go ahead.
  bool small_blocked = false;
  bool large_blocked = false;
  for (Waiter* waiter = head_; waiter != nullptr && !(small_blocked && large_blocked);) {
    Waiter* const next = waiter->next_;
    bool& blocked = is_small(waiter->bytes_) ? small_blocked : large_blocked;
    if (!blocked) {
      if (take_if_fits(waiter->bytes_)) {
        unlink(*waiter);
        waiter->granted_.store(true, std::memory_order_release);
      } else {
        blocked = true;
      }
    }
    waiter = next;
  }
}

bool MemoryBudget::force(Waiter& waiter) {
  const std::lock_guard lock(queue_mutex_);
  if (!waiter.queued_ || head_ != &waiter) return false;
  bool expected = false;
  if (!forced_held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return false;
  }
  unlink(waiter);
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
      unlink(waiter);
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
  if (held_ == 0) give_up_forced();
}

bool BudgetHold::try_grow(std::size_t bytes) {
  if (budget_ == nullptr) return true;
  if (forced_) {
    budget_->take(bytes);
  } else if (!budget_->try_take(bytes)) {
    return false;
  }
  held_ += bytes;
  return true;
}

void BudgetHold::grow_waiting(std::size_t bytes) {
  if (try_grow(bytes)) return;
  const std::size_t before = held_;
  BudgetWait wait(*budget_, bytes);
  while (!wait.look()) std::this_thread::sleep_for(wait.next_pause());
  wait.hand_to(*this);
  // A grant is at most what one can be (MemoryBudget::take_or_wait); the rest is in memory the
  // moment the caller goes on, so it is taken past the limit.
  if (held_ < before + bytes) resize(before + bytes);
}

void BudgetHold::give_up_forced() {
  if (!std::exchange(forced_, false) || budget_ == nullptr) return;
  budget_->end_forced();
}

BudgetWait::BudgetWait(MemoryBudget& budget, std::size_t bytes)
    : budget_(budget),
      taken_at_once_(budget.take_or_wait(bytes, waiter_)),
      in_use_(budget.in_use()),
      unchanged_since_(std::chrono::steady_clock::now()) {}

bool BudgetWait::look() {
  if (taken_at_once_ || waiter_.is_granted()) return true;
  // Nothing given back for a long while: everyone may be waiting on everyone.
  const auto now = std::chrono::steady_clock::now();
  const std::size_t in_use = budget_.in_use();
  if (in_use < in_use_) unchanged_since_ = now;
  in_use_ = in_use;
  return now - unchanged_since_ >= k_forced_after && budget_.force(waiter_);
}

std::chrono::milliseconds BudgetWait::next_pause() {
  const std::chrono::milliseconds pause = pause_;
  pause_ = std::min(pause_ * 2, k_longest_pause);
  return pause;
}

void BudgetWait::hand_to(BudgetHold& hold) {
  if (taken_at_once_) {
    hold.adopt(waiter_.bytes());
    return;
  }
  waiter_.take_over();
  hold.adopt(waiter_.bytes(), waiter_.is_forced());
}

}  // namespace adapter
