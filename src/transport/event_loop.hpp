#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/answer.hpp"
#include "transport/memory_budget.hpp"

namespace adapter {

class LineReader;

// What all event loops share: the memory budget for unfinished lines and the connection count.
// Every member is thread-safe.
class TransportState {
 public:
  explicit TransportState(std::size_t memory_budget) : budget_(memory_budget) {}

  MemoryBudget& budget() { return budget_; }

  void connection_opened();
  void connection_closed();
  std::size_t live_connections() const { return live_.load(std::memory_order_relaxed); }
  void large_buffer_freed() { large_buffer_freed_.store(true, std::memory_order_relaxed); }

  // True, once, after many connections have gone since the last time or a large buffer was
  // freed: a moment when the allocator likely holds memory the process no longer uses.
  bool should_return_memory();

 private:
  MemoryBudget budget_;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> peak_{0};  // most connections open at once since the last return
  std::atomic<bool> large_buffer_freed_{false};
};

// One event loop: an io_context run by one thread, and what its connections share. A
// connection lives on one loop for its whole life, so everything below runs on that thread,
// except where a member says otherwise.
class EventLoop {
 public:
  EventLoop(const ConnectionServices& services, TransportState& state,
            std::chrono::milliseconds line_timeout);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return *context_; }
  const ConnectionServices& services() const { return services_; }
  TransportState& state() { return state_; }

  // Runs the loop on the calling thread until stop().
  void run();
  // Thread-safe. Stops reading: connections waiting between lines or inside a partial line
  // end, the others end once their current request is answered.
  void begin_stop();
  // Thread-safe. Ends run() at once; connections still open are dropped with the loop.
  void stop();

  bool is_stopping() const { return stopping_; }

  // The buffer that readers of this loop read into, now held by `reader`. Whatever another
  // reader still had unread in it is first copied to that reader's own storage.
  std::span<char> take_read_buffer(LineReader& reader);
  // `reader` no longer has unread bytes in the buffer.
  void release_read_buffer(const LineReader& reader);
  // Where answers that are ready at once are written; only until the next suspension.
  EncodedAnswer& answer_buffer() { return answer_; }

  // A coarse clock, advanced by the sweep for stale lines.
  std::uint64_t tick() const { return tick_; }

  void add(LineReader& reader);
  void remove(LineReader& reader);

 private:
  asio::awaitable<void> sweep();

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
  std::uint64_t tick_ = 0;
  bool stopping_ = false;
  std::unique_ptr<char[]> read_buffer_;
  LineReader* read_buffer_owner_ = nullptr;
  EncodedAnswer answer_;
  LineReader* readers_ = nullptr;  // intrusive list of this loop's connections
};

}  // namespace adapter
