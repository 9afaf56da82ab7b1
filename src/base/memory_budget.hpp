#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

namespace adapter {

// The bytes that all connections together hold for request lines they have not finished
// reading, for the trees of large requests and for answers their clients have not taken yet.
// Shared by every event loop; every member is thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A request for bytes that did not fit, waiting its turn: the oldest is served first, as soon
  // as memory given back makes room, and while any waits no line takes room within the limit.
  // Lives in the waiting frame; destroying it withdraws the request, and gives back what was
  // granted but not taken over.
  class Waiter {
   public:
    Waiter() = default;
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // True once the bytes are taken for the waiter; they are then its to give back.
    bool is_granted() const { return granted_.load(std::memory_order_acquire); }
    // Whether they were granted past the limit (see force).
    bool is_forced() const { return forced_; }
    // The waiter gives up its claim on granted bytes: its caller holds them now.
    void take_over() { budget_ = nullptr; }

   private:
    friend class MemoryBudget;
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::atomic<bool> granted_{false};
    bool forced_ = false;
    bool queued_ = false;
    Waiter* previous_ = nullptr;
    Waiter* next_ = nullptr;
  };

  // Takes `bytes` for `holder` when they fit and nobody waits. When they do not, one holder at
  // a time may go over the limit anyway, so that a single line can always grow to its own
  // bound: without that, lines that each hold part of the budget could wait for one another for
  // ever.
  bool try_take(std::size_t bytes, const void* holder);
  // Takes bytes that are already in memory, even past the limit.
  void take(std::size_t bytes) { in_use_.fetch_add(bytes, std::memory_order_relaxed); }
  void give_back(std::size_t bytes);
  // `holder` has finished its line: the right to go over the limit passes to the next one.
  void end_overdraft(const void* holder);

  // Takes `bytes` (at most the limit) when they fit within the limit and nobody waits, and
  // returns true; otherwise queues `waiter` behind the others and returns false: the waiter
  // then polls is_granted().
  bool take_or_wait(std::size_t bytes, Waiter& waiter);
  // Grants `waiter` its bytes past the limit when it is first in the queue and no other forced
  // grant is held, and returns whether it did. For a waiter that has waited long with nothing
  // given back: requests that each hold part of the budget while they wait for more (a long
  // line for its trees, trees for an answer's window) could otherwise wait for one another for
  // ever. The holder calls end_forced() once it has given the bytes back.
  bool force(Waiter& waiter);
  void end_forced() { forced_held_.store(false, std::memory_order_release); }

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  // Grants waiters from the head of the queue while they fit. Under queue_mutex_.
  void grant_waiters();
  bool fits(std::size_t bytes) const;
  void withdraw(Waiter& waiter);

  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<const void*> overdraft_holder_{nullptr};
  std::atomic<std::size_t> waiting_{0};  // waiters queued, read without the lock
  std::atomic<bool> forced_held_{false};
  std::mutex queue_mutex_;               // guards the queue and every queued waiter's links
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Bytes taken from a budget and given back on destruction. Moves; used on one thread.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(MemoryBudget& budget) : budget_(&budget) {}
  ~BudgetHold() { release(); }
  BudgetHold(BudgetHold&& other) noexcept;
  BudgetHold& operator=(BudgetHold&& other) noexcept;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Holds `bytes` from now on, taking more (even past the limit: they are in memory already)
  // or giving back the difference.
  void resize(std::size_t bytes);
  // Adds bytes that were already taken for this hold.
  void adopt(std::size_t bytes) { held_ += bytes; }
  // Takes over what `other` (of the same budget) holds, without giving it back in between.
  void absorb(BudgetHold&& other) {
    held_ += std::exchange(other.held_, 0);
    forced_ = forced_ || std::exchange(other.forced_, false);
  }
  // What this holds was granted past the limit: end_forced() once it is all given back.
  void mark_forced() { forced_ = true; }
  // Hands `bytes` of what this holds over to a hold of its own, which also takes over the
  // forced grant, if any: the part given back last ends it.
  BudgetHold split(std::size_t bytes);
  void release() { resize(0); }
  std::size_t size() const { return held_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::size_t held_ = 0;
  bool forced_ = false;
};

}  // namespace adapter
