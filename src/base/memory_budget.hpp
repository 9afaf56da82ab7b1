#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>

namespace adapter {

// The bytes that requests in progress hold together: request lines not yet read whole, the
// trees of large requests, answers their clients have not taken yet, and what handlers keep for
// later requests. Shared by every event loop and handler; every member is thread-safe.
//
// There is one way to wait for room, with one rule against waiting for ever, for everyone:
// - A grant is made at once when it fits and nobody waits; otherwise it waits in line (a
//   Waiter), and the line is served in turn as memory given back makes room.
// - Requests that hold part of the budget while they wait for more (a long line for its next
//   growth, trees for an answer's window) could wait for one another for ever. So the waiter
//   first in line that has seen nothing given back for a while is granted past the limit, one
//   at a time (force), and the hold it goes to may then grow past the limit without waiting
//   until it gives up the forced grant (BudgetHold::try_grow): a line can always grow to its
//   own bound, an answer always has its window. BudgetWait keeps that rule for every waiter,
//   whether a coroutine on its loop or a thread that blocks.
// - The last part of the budget (reserve()) is only for small grants (at most k_small_grant
//   bytes), which also go ahead of large ones that wait: a request whose answer needs little is
//   never queued behind large answers held by clients that read slowly. Small grants wait in
//   turn among themselves, large ones among themselves.
class MemoryBudget {
 public:
  static constexpr std::size_t k_small_grant = std::size_t{64} << 10;

  explicit MemoryBudget(std::size_t limit) : limit_(limit), reserve_(limit / 16) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A request for bytes that did not fit, waiting its turn. Lives in the waiting frame;
  // destroying it withdraws the request, and gives back what was granted but not taken over.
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
    // What was asked for, as far as a grant can go (at most the limit).
    std::size_t bytes() const { return bytes_; }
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

  // Takes bytes that are already in memory, even past the limit.
  void take(std::size_t bytes) { in_use_.fetch_add(bytes, std::memory_order_relaxed); }
  void give_back(std::size_t bytes);

  // Takes `bytes` when they fit and nobody waits before them (see above).
  bool try_take(std::size_t bytes);
  // Takes `bytes` (at most what a grant of that size can be) when they fit and nobody waits,
  // and returns true; otherwise queues `waiter` behind the others and returns false: the waiter
  // then polls is_granted().
  bool take_or_wait(std::size_t bytes, Waiter& waiter);
  // Grants `waiter` its bytes past the limit when it is first in line and no other forced grant
  // is held, and returns whether it did. Whoever holds the grant calls end_forced() once it
  // gives it up (BudgetHold does).
  bool force(Waiter& waiter);
  void end_forced() { forced_held_.store(false, std::memory_order_release); }

  std::size_t limit() const { return limit_; }
  std::size_t reserve() const { return reserve_; }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  // The most a grant of `bytes` may use of the limit: all of it for a small one, all but the
  // reserve for others.
  std::size_t room_for(std::size_t bytes) const {
    return is_small(bytes) ? limit_ : limit_ - reserve_;
  }
  static bool is_small(std::size_t bytes) { return bytes <= k_small_grant; }
  // Whether a grant of `bytes` would go before a waiter: none of its size waits.
  bool is_first(std::size_t bytes) const {
    return (is_small(bytes) ? small_waiting_ : waiting_).load(std::memory_order_relaxed) == 0;
  }
  // Takes `bytes` if they fit below room_for(bytes).
  bool take_if_fits(std::size_t bytes);
  // Grants waiters from the head of the queue while they fit. Under queue_mutex_.
  void grant_waiters();
  // Takes `waiter` out of the queue. Under queue_mutex_.
  void unlink(Waiter& waiter);
  void withdraw(Waiter& waiter);

  const std::size_t limit_;
  const std::size_t reserve_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> waiting_{0};        // waiters queued, read without the lock
  std::atomic<std::size_t> small_waiting_{0};  // of them, small ones
  std::atomic<bool> forced_held_{false};
  std::mutex queue_mutex_;  // guards the queue and every queued waiter's links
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
  // or giving back the difference. Emptied, it gives up a forced grant.
  void resize(std::size_t bytes);
  // Takes `bytes` more when the budget has room for them and nobody waits, or whatever the
  // budget holds while this holds the forced grant; false when it does not, and nothing is
  // taken.
  bool try_grow(std::size_t bytes);
  // Takes `bytes` more as try_grow does, or else waits for them on the calling thread, in line
  // and under the one rule (BudgetWait). For work that runs on a thread of its own, such as a
  // walk on a pool thread; a loop waits with a BudgetWait of its own.
  void grow_waiting(std::size_t bytes);
  // Adds bytes granted to a waiter for this hold; `forced` when the grant was (see
  // MemoryBudget::force), and this hold then holds the forced grant.
  void adopt(std::size_t bytes, bool forced = false) {
    held_ += bytes;
    forced_ = forced_ || forced;
  }
  // Takes over what `other` (of the same budget) holds, without giving it back in between.
  void absorb(BudgetHold&& other) {
    held_ += std::exchange(other.held_, 0);
    forced_ = forced_ || std::exchange(other.forced_, false);
  }
  // Hands `bytes` of what this holds over to a hold of its own, which also takes over the
  // forced grant, if any.
  BudgetHold split(std::size_t bytes);
  // Keeps what this holds but gives up the forced grant: the next waiter first in line may be
  // granted past the limit (a line that is done, with the start of the next one kept).
  void give_up_forced();
  void release() { resize(0); }
  std::size_t size() const { return held_; }
  bool is_forced() const { return forced_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::size_t held_ = 0;
  bool forced_ = false;
};

// A wait for bytes that did not fit at once, under the budget's one rule against waiting for
// ever, however the waiter lets the time pass between its looks (a coroutine on a timer, a
// thread asleep): queued behind earlier waiters unless the bytes are taken at once, granted in
// turn as memory is given back, and granted past the limit (MemoryBudget::force) once it stands
// first in line and has seen nothing given back for k_forced_after. Lives where the waiter
// waits; destroying it before it is granted withdraws the request. Used by one thread at a time.
class BudgetWait {
 public:
  // Waiting, a request looks again after the first pause, then less often the longer it waits.
  static constexpr std::chrono::milliseconds k_first_pause{5};
  static constexpr std::chrono::milliseconds k_longest_pause{50};
  // A request first in line that has seen no memory given back for this long goes ahead past
  // the limit (one such at a time): requests that hold memory while they wait cannot wait for
  // one another for ever.
  static constexpr std::chrono::seconds k_forced_after{1};

  BudgetWait(MemoryBudget& budget, std::size_t bytes);
  BudgetWait(const BudgetWait&) = delete;
  BudgetWait& operator=(const BudgetWait&) = delete;

  // Looks again, and forces the grant when the rule says so; true once the bytes are granted.
  bool look();
  // How long to let pass before the next look.
  std::chrono::milliseconds next_pause();
  // Hands the granted bytes to `hold` (of the same budget), and with them the forced grant when
  // the grant was forced. Only once look() is true.
  void hand_to(BudgetHold& hold);

 private:
  MemoryBudget& budget_;
  MemoryBudget::Waiter waiter_;
  bool taken_at_once_;
  std::chrono::milliseconds pause_ = k_first_pause;
  std::size_t in_use_;  // as last seen
  std::chrono::steady_clock::time_point unchanged_since_;
};

}  // namespace adapter
