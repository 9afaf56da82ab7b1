#include "transport/event_loop.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <new>
#include <thread>

#include "transport/as_values.hpp"
#include "transport/mapped_storage.hpp"

namespace adapter {

namespace {

// The largest block a loop keeps for its readers' next line: larger lines are rare enough, and
// take long enough to decode, for their storage to come and go with them.
constexpr std::size_t k_largest_spare = std::size_t{1} << 20;
// Sweeps a spare may go unused before it goes back to the system.
constexpr std::uint64_t k_spare_ticks = 2;
// What the buffer of gathered answers keeps between turns; more goes back once written.
constexpr std::size_t k_gathered_capacity = std::size_t{256} << 10;
// A connection count that fell by this much (and by half) leaves memory worth giving back.
constexpr std::size_t k_many_connections = 64;
// See EventLoop::rate_period_ticks.
constexpr auto k_rate_period = std::chrono::seconds(10);

std::uint64_t ticks_of(std::chrono::milliseconds timeout, std::chrono::milliseconds period) {
  return static_cast<std::uint64_t>((timeout.count() + period.count() - 1) / period.count());
}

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
                     ConnectionLimits limits)
    : services_(services),
      state_(state),
      context_(std::make_unique<asio::io_context>(1)),
      keep_running_(asio::make_work_guard(*context_)),
      // A line or an answer may outlive its timeout by one period at most.
      sweep_period_(std::clamp(std::min(limits.line_timeout, limits.write_timeout) / 8,
                               std::chrono::milliseconds(10), std::chrono::milliseconds(1000))),
      line_timeout_ticks_(ticks_of(limits.line_timeout, sweep_period_)),
      write_timeout_ticks_(ticks_of(limits.write_timeout, sweep_period_)),
      rate_period_ticks_(ticks_of(
          std::min<std::chrono::milliseconds>(limits.write_timeout, k_rate_period), sweep_period_)),
      answer_window_(limits.answer_window),
      read_buffer_(std::make_unique_for_overwrite<char[]>(k_read_buffer_bytes)) {
  asio::co_spawn(*context_, sweep(), asio::detached);
}

EventLoop::~EventLoop() {
  // Connections still on the loop end with it, while what they refer to here is still there.
  keep_running_.reset();
  context_.reset();
  drop_spare_storage(Unmap::here);
}

std::pair<char*, std::size_t> EventLoop::take_spare_storage(std::size_t bytes) {
  if (spare_storage_ == nullptr || spare_capacity_ < bytes) return {nullptr, 0};
  return {std::exchange(spare_storage_, nullptr), std::exchange(spare_capacity_, 0)};
}

bool EventLoop::keep_spare_storage(char* storage, std::size_t capacity) {
  if (capacity > k_largest_spare || capacity <= spare_capacity_) return false;
  drop_spare_storage();
  spare_storage_ = storage;
  spare_capacity_ = capacity;
  spare_kept_tick_ = tick_;
  return true;
}

void EventLoop::drop_spare_storage(Unmap where) {
  if (spare_storage_ == nullptr) return;
  char* const spare = std::exchange(spare_storage_, nullptr);
  const std::size_t capacity = std::exchange(spare_capacity_, 0);
  if (where == Unmap::here) {
    ::munmap(spare, capacity);
  } else {
    unmap_off_loop(services_, spare, capacity);
  }
}

void EventLoop::run() {
  for (;;) {
    try {
      context_->run();
      return;
    } catch (const std::bad_alloc&) {
      // Connections catch their own failures; this is one outside them, in the reactor or a
      // completion. Its work is lost, the loop is not. No text is built: memory is short.
      report("event loop: out of memory; the work at hand was dropped\n");
    } catch (const std::exception&) {
      report("event loop: a handler failed; its work was dropped\n");
    }
  }
}

void EventLoop::report(std::string_view line) const {
  if (services_.report_failure) {
    try {
      services_.report_failure(line);
      return;
    } catch (...) {
    }
  }
  // One call per line: the stream's lock keeps lines of concurrent connections whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void EventLoop::stop() { context_->stop(); }

void EventLoop::begin_stop() {
  asio::post(*context_, [this] {
    stopping_ = true;
    if (sweep_timer_ != nullptr) sweep_timer_->cancel();
    for (LoopMember* member : members_) member->on_stop();
  });
}

LoopMember::LoopMember(EventLoop& loop) : loop_(loop), at_(loop.join(*this)) {}

LoopMember::~LoopMember() { loop_.leave(at_); }

std::list<LoopMember*>::iterator EventLoop::join(LoopMember& member) {
  return members_.insert(members_.end(), &member);
}

void EventLoop::leave(std::list<LoopMember*>::iterator member) { members_.erase(member); }

std::span<char> EventLoop::take_read_buffer(LoopMember& reader) {
  if (read_buffer_owner_ != nullptr && read_buffer_owner_ != &reader) {
    read_buffer_owner_->keep_shared();
  }
  read_buffer_owner_ = &reader;
  return {read_buffer_.get(), k_read_buffer_bytes};
}

void EventLoop::release_read_buffer(const LoopMember& reader) {
  if (read_buffer_owner_ == &reader) read_buffer_owner_ = nullptr;
}

std::string& EventLoop::take_gathered(LoopMember& writer) {
  if (gathered_owner_ != nullptr && gathered_owner_ != &writer) gathered_owner_->keep_shared();
  gathered_owner_ = &writer;
  return gathered_;
}

void EventLoop::release_gathered(const LoopMember& writer) {
  if (gathered_owner_ != &writer) return;
  gathered_owner_ = nullptr;
  gathered_.clear();
  // A turn of one very large answer does not keep its room for every turn after it.
  if (gathered_.capacity() > k_gathered_capacity) std::string().swap(gathered_);
}

asio::awaitable<void> EventLoop::sweep() {
  asio::steady_timer timer(*context_);
  sweep_timer_ = &timer;
  while (!stopping_) {
    timer.expires_after(sweep_period_);
    try {
      auto [error] = co_await timer.async_wait(k_as_values);
      if (error || stopping_) break;
    } catch (const std::bad_alloc&) {
      // Without the sweep no line or answer would ever time out: try again in a while.
      std::this_thread::sleep_for(sweep_period_);
    }
    ++tick_;
    // Cancelling a wait only queues its completion, so the list stays as it is meanwhile.
    for (LoopMember* member : members_) member->on_sweep(tick_);
    if (tick_ - spare_kept_tick_ >= k_spare_ticks) drop_spare_storage();
  }
  sweep_timer_ = nullptr;
}

asio::awaitable<bool> set_aside(EventLoop& loop, BudgetHold& hold, std::size_t bytes) {
  if (hold.try_grow(bytes)) co_return true;
  BudgetWait wait(loop.state().budget(), bytes);
  asio::steady_timer poll(loop.context());
  while (!wait.look()) {
    if (loop.is_stopping()) co_return false;  // the waiter withdraws as it goes
    poll.expires_after(wait.next_pause());
    co_await poll.async_wait(k_as_values);
  }
  wait.hand_to(hold);
  co_return true;
}

}  // namespace adapter
