#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "answer/answer.hpp"
#include "base/memory_budget.hpp"
#include "transport/services.hpp"

namespace adapter {

class EventLoop;

// What a loop asks of the reader and the writer of each of its connections, which are on its
// list while they live: the sweep's timeouts, its stop, and the loop's shared buffers back.
// Called on the loop's thread.
class LoopMember {
 public:
  LoopMember(const LoopMember&) = delete;
  LoopMember& operator=(const LoopMember&) = delete;

  // Called by the sweep every period, with the loop's coarse clock just advanced.
  virtual void on_sweep(std::uint64_t tick) = 0;
  // Called once, when the loop begins to stop.
  virtual void on_stop() {}
  // Another connection needs the loop's shared buffer that this holds: what this still needs
  // of it goes to storage of its own.
  virtual void keep_shared() = 0;

 protected:
  explicit LoopMember(EventLoop& loop);
  ~LoopMember();

 private:
  EventLoop& loop_;
  std::list<LoopMember*>::iterator at_;
};

// What all event loops share: the memory budget (unfinished lines, large requests' trees,
// answers not yet taken; the service's, which others count against too) and the connection
// count. Every member is thread-safe; the budget must outlive this.
class TransportState {
 public:
  explicit TransportState(MemoryBudget& budget) : budget_(budget) {}

  MemoryBudget& budget() { return budget_; }

  void connection_opened();
  void connection_closed();
  std::size_t live_connections() const { return live_.load(std::memory_order_relaxed); }
  // Freeing this much at once, or an answer this large, is worth giving memory back to the
  // system for: what made a large answer (on whichever pool threads, each with its own arena of
  // the allocator) is likely freed by the time it is written.
  static constexpr std::size_t k_large_buffer = std::size_t{1} << 20;
  void large_buffer_freed() { large_buffer_freed_.store(true, std::memory_order_relaxed); }

  // True, once, after many connections have gone since the last time or a large buffer or
  // answer was freed: a moment when the allocator likely holds memory the process no longer
  // uses.
  bool should_return_memory();

 private:
  MemoryBudget& budget_;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> peak_{0};  // most connections open at once since the last return
  std::atomic<bool> large_buffer_freed_{false};
};

// The bounds a loop holds its connections to, as main set them.
struct ConnectionLimits {
  // How long an unfinished line may go without a byte.
  std::chrono::milliseconds line_timeout;
  // How long an answer may wait for its client to take a byte of it.
  std::chrono::milliseconds write_timeout;
  // The most of a large answer that is made before its client takes it, set aside for it.
  std::size_t answer_window;
};

// One event loop: an io_context run by one thread, and what its connections share. A
// connection lives on one loop for its whole life, so everything below runs on that thread,
// except where a member says otherwise.
class EventLoop {
 public:
  // The buffer that the loop's readers read into: large enough for a burst of pipelined lines
  // in one read; one per loop, not per connection.
  static constexpr std::size_t k_read_buffer_bytes = std::size_t{64} << 10;

  EventLoop(const ConnectionServices& services, TransportState& state, ConnectionLimits limits);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return *context_; }
  const ConnectionServices& services() const { return services_; }
  TransportState& state() { return state_; }

  // Runs the loop on the calling thread until stop(). A handler that throws (out of memory)
  // ends only what it was doing: the failure is reported and the loop goes on.
  void run();
  // Thread-safe. Stops reading: connections waiting between lines or inside a partial line
  // end, the others end once their current request is answered.
  void begin_stop();
  // Thread-safe. Ends run() at once; connections still open are dropped with the loop.
  void stop();

  bool is_stopping() const { return stopping_; }

  // Thread-safe. Connections handed to this loop that have not ended yet: counted by whoever
  // hands one over, before its coroutine starts, so that a burst of new connections is counted
  // as it is handed out.
  std::size_t connection_count() const { return connections_.load(std::memory_order_relaxed); }
  void connection_handed_over() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void connection_ended() { connections_.fetch_sub(1, std::memory_order_relaxed); }

  // The buffer that readers of this loop read into, now held by `reader`. Whatever another
  // reader still had unread in it is first copied to that reader's own storage.
  std::span<char> take_read_buffer(LoopMember& reader);
  // `reader` no longer has unread bytes in the buffer.
  void release_read_buffer(const LoopMember& reader);
  // Where an answer that a plan makes ready is written; only until the next suspension.
  std::string& answer_buffer() { return answer_; }
  // Where the answers that one connection makes in a turn gather until they go out in one
  // write, now held by `writer`. What another writer had not yet written in it is first moved
  // to that writer's own queue.
  std::string& take_gathered(LoopMember& writer);
  // The gathered answers of `writer`, or nullptr when it holds none.
  std::string* gathered_of(const LoopMember& writer) {
    return gathered_owner_ == &writer ? &gathered_ : nullptr;
  }
  // `writer` has written or kept what it gathered; the buffer is emptied for the next one.
  void release_gathered(const LoopMember& writer);

  // Mapped storage for a reader of this loop: the block a reader gave back last, when it holds
  // at least `bytes`, with its size; {nullptr, 0} when there is none that large. A loop whose
  // connections send long lines would otherwise map, fault in and unmap storage for every
  // line, and each of those takes the process's one address-space lock, for which the loops
  // then wait on one another (15 connections sending 120 KB lines got 1.6k answers/s in all,
  // one alone 1.1k).
  std::pair<char*, std::size_t> take_spare_storage(std::size_t bytes);
  // Whether take_spare_storage(bytes) would give a block.
  bool has_spare_storage(std::size_t bytes) const {
    return spare_storage_ != nullptr && spare_capacity_ >= bytes;
  }
  // Keeps a reader's mapped block of `capacity` bytes for the next one, when it is no larger
  // than a spare may be and larger than the one kept (which is then unmapped); false when the
  // caller is to unmap it. A spare goes back to the system once the sweep finds it unused.
  bool keep_spare_storage(char* storage, std::size_t capacity);

  // A coarse clock, advanced by the sweep for stale lines and answers, and the timeouts in its
  // ticks.
  std::uint64_t tick() const { return tick_; }
  std::uint64_t line_timeout_ticks() const { return line_timeout_ticks_; }
  std::uint64_t write_timeout_ticks() const { return write_timeout_ticks_; }
  // The period over which an answer's client must take k_least_rate_bytes while others wait
  // for memory: ten seconds, or the write timeout when that is shorter.
  std::uint64_t rate_period_ticks() const { return rate_period_ticks_; }
  // The window of a large answer, as the limits give it.
  std::size_t answer_window() const { return answer_window_; }

  // A member joins the loop's list as it is made and leaves it as it goes.
  std::list<LoopMember*>::iterator join(LoopMember& member);
  void leave(std::list<LoopMember*>::iterator member);

  // Writes one line to standard error, or hands it to the services' report_failure.
  void report(std::string_view line) const;

 private:
  asio::awaitable<void> sweep();
  // Gives the spare storage, if any, back to the system: off the loop while it runs.
  enum class Unmap { off_loop, here };
  void drop_spare_storage(Unmap where = Unmap::off_loop);

  const ConnectionServices& services_;
  TransportState& state_;
  // Single-threaded: one thread runs it. Destroyed first, so that connections still on it end
  // while the rest of the loop is there.
  std::unique_ptr<asio::io_context> context_;
  // Keeps run() going while no connection is open.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  asio::steady_timer* sweep_timer_ = nullptr;  // the sweep's own, while it runs
  std::chrono::milliseconds sweep_period_;
  std::uint64_t line_timeout_ticks_;
  std::uint64_t write_timeout_ticks_;
  std::uint64_t rate_period_ticks_;
  std::size_t answer_window_;
  std::uint64_t tick_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> connections_{0};
  std::unique_ptr<char[]> read_buffer_;
  LoopMember* read_buffer_owner_ = nullptr;
  char* spare_storage_ = nullptr;  // mapped; see keep_spare_storage
  std::size_t spare_capacity_ = 0;
  std::uint64_t spare_kept_tick_ = 0;
  std::string answer_;
  std::string gathered_;
  LoopMember* gathered_owner_ = nullptr;
  // The readers and writers of this loop's connections. A member leaves it as it goes, also
  // while the sweep or the stop walks it, by a completion that the walk only queues.
  std::list<LoopMember*> members_;
};

// Waits, in turn with other waiters, until `bytes` (at most what a grant of that size can be) are
// taken from the budget, and adds them to `hold`; false when the loop stops first. The one place
// where a connection waits for memory, for its line to grow or for an answer's trees and
// window, under the budget's rule against waiting for ever (BudgetWait): a waiter first in line
// that has seen nothing given back for a while is granted past the limit.
// It polls: the memory comes back on other loops and pool threads, and waking a loop from there
// could itself fail for want of memory.
asio::awaitable<bool> set_aside(EventLoop& loop, BudgetHold& hold, std::size_t bytes);

}  // namespace adapter
