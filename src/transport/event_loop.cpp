#include "transport/event_loop.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "transport/as_values.hpp"
#include "transport/line_reader.hpp"

namespace adapter {

namespace {

// Large enough for a burst of pipelined lines in one read; one per loop, not per connection.
constexpr std::size_t k_read_buffer_bytes = std::size_t{64} << 10;
// A connection count that fell by this much (and by half) leaves memory worth giving back.
constexpr std::size_t k_many_connections = 64;

}  // namespace

void TransportState::connection_opened() {
  const std::size_t live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (peak < live && !peak_.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void TransportState::connection_closed() { live_.fetch_sub(1, std::memory_order_relaxed); }

bool TransportState::should_return_memory() {
  const std::size_t live = live_.load(std::memory_order_relaxed);
  const std::size_t peak = peak_.load(std::memory_order_relaxed);
  const bool many_gone = peak >= live + k_many_connections && live <= peak / 2;
  if (!large_buffer_freed_.exchange(false, std::memory_order_relaxed) && !many_gone) return false;
  peak_.store(live, std::memory_order_relaxed);
  return true;
}

EventLoop::EventLoop(const ConnectionServices& services, TransportState& state,
                     std::chrono::milliseconds line_timeout)
    : services_(services),
      state_(state),
      context_(std::make_unique<asio::io_context>(1)),
      keep_running_(asio::make_work_guard(*context_)),
      // A line may outlive its timeout by one period at most.
      sweep_period_(std::clamp(line_timeout / 8, std::chrono::milliseconds(10),
                               std::chrono::milliseconds(1000))),
      line_timeout_ticks_(static_cast<std::uint64_t>(
          (line_timeout.count() + sweep_period_.count() - 1) / sweep_period_.count())),
      read_buffer_(std::make_unique_for_overwrite<char[]>(k_read_buffer_bytes)) {
  asio::co_spawn(*context_, sweep(), asio::detached);
}

EventLoop::~EventLoop() {
  // Connections still on the loop end with it, while what they refer to here is still there.
  keep_running_.reset();
  context_.reset();
}

void EventLoop::run() { context_->run(); }

void EventLoop::stop() { context_->stop(); }

void EventLoop::begin_stop() {
  asio::post(*context_, [this] {
    stopping_ = true;
    if (sweep_timer_ != nullptr) sweep_timer_->cancel();
    for (LineReader* reader = readers_; reader != nullptr; reader = reader->next_) {
      reader->cancel_wait();
    }
  });
}

std::span<char> EventLoop::take_read_buffer(LineReader& reader) {
  if (read_buffer_owner_ != nullptr && read_buffer_owner_ != &reader) {
    read_buffer_owner_->keep_unread();
  }
  read_buffer_owner_ = &reader;
  return {read_buffer_.get(), k_read_buffer_bytes};
}

void EventLoop::release_read_buffer(const LineReader& reader) {
  if (read_buffer_owner_ == &reader) read_buffer_owner_ = nullptr;
}

void EventLoop::add(LineReader& reader) {
  reader.next_ = readers_;
  if (readers_ != nullptr) readers_->previous_ = &reader;
  readers_ = &reader;
}

void EventLoop::remove(LineReader& reader) {
  if (reader.previous_ != nullptr) reader.previous_->next_ = reader.next_;
  if (reader.next_ != nullptr) reader.next_->previous_ = reader.previous_;
  if (readers_ == &reader) readers_ = reader.next_;
  reader.previous_ = reader.next_ = nullptr;
}

asio::awaitable<void> EventLoop::sweep() {
  asio::steady_timer timer(*context_);
  sweep_timer_ = &timer;
  while (!stopping_) {
    timer.expires_after(sweep_period_);
    auto [error] = co_await timer.async_wait(k_as_values);
    if (error || stopping_) break;
    ++tick_;
    // Cancelling a wait only queues its completion, so the list stays as it is meanwhile.
    for (LineReader* reader = readers_; reader != nullptr; reader = reader->next_) {
      reader->check_stale(tick_, line_timeout_ticks_);
    }
  }
  sweep_timer_ = nullptr;
}

}  // namespace adapter
