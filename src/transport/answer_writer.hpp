#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "answer/answer.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "transport/event_loop.hpp"
#include "transport/services.hpp"

namespace adapter {

// Writes a connection's answers. Answers ready at once gather in the loop's buffer and go out
// together, in one gather write with whatever else waits, when flushed. What the socket does
// not take at once waits here, counted against the memory budget, and a large answer is made
// only as its client takes it: a client that stops reading holds one window of its answer, and
// no thread. An answer that gets no byte taken for the loop's write timeout fails with "answer
// write timed out"; so does one whose client takes less than k_least_rate_bytes in a rate
// period (EventLoop::rate_period_ticks) while it holds more than that and others wait for
// memory. What counts is what the client takes, as the kernel sees it acknowledged, not what
// the service writes: the socket's buffers hold megabytes, and a client that reads slowly
// empties them long before the socket has room for more. One per connection, used on its
// loop's thread only.
class AnswerWriter final : private LoopMember {
 public:
  static constexpr std::size_t k_least_rate_bytes = std::size_t{64} << 10;

  AnswerWriter(asio::ip::tcp::socket& socket, EventLoop& loop);
  ~AnswerWriter();
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  // Adds an answer to those gathered for the next flush; writes nothing. The gathered answers
  // sit in the loop's buffer, which another connection may take only once they are kept here:
  // flush before the connection suspends.
  void gather(std::string_view answer) { gathering().append(answer); }
  // The gathered answers, for an answer to be appended to them in place; only until the
  // connection suspends.
  std::string& gathering();
  // Bytes gathered and not yet flushed.
  std::size_t gathered() const;
  // Writes what waits and what is gathered, in that order, in one gather write as far as the
  // socket takes it now; what it does not take waits here.
  Result<void> flush_now();
  // True when bytes wait here for the socket: flush_now left some, or finish() must be awaited.
  bool has_unsent() const { return waiting_bytes_ > 0; }
  // Waits until everything that waits is written.
  asio::awaitable<Result<void>> finish() { return drain(0); }
  // A write failed or timed out: the connection cannot send anything more.
  bool is_broken() const { return broken_; }

  // Sends `bytes` after whatever was gathered; they need to stay valid only until this
  // suspends: what the socket does not take at once is copied first.
  asio::awaitable<Result<void>> write(std::string_view bytes);

  // Sends an answer made off the loop, its blocks from where they are. With `more`, its rest
  // is made off the loop (with `weight`) whenever no more than half of `window` is still to
  // be written, as much as the window has room for, while what waits goes on being written;
  // `window` holds the memory set aside for that and is given back once the answer is written.
  // A failure of `more` fails the answer, which then stays partial.
  asio::awaitable<Result<void>> write(EncodedAnswer&& answer, BudgetHold window, TaskWeight weight);

 private:
  // The loop's sweep: ends a wait that has had no byte taken for too long.
  void on_sweep(std::uint64_t tick) override;
  // Another connection needs the loop's buffer of gathered answers: moves this one's to the
  // queue.
  void keep_shared() override { keep_gathered(); }

  void queue(std::string&& block);
  // What the socket takes now, without waiting, until no more than `left` bytes wait.
  Result<void> write_now(std::size_t left = 0);
  // Writes until no more than `left` bytes wait, or until `made` is set, waiting for the socket
  // as needed.
  asio::awaitable<Result<void>> drain(std::size_t left,
                                      std::shared_ptr<const std::atomic<bool>> made = {});
  // Holds in the budget what waits, or what the window covers if that is more.
  void account();
  void keep_gathered();

  // Sent from `front_` on. A vector, which allocates nothing while empty: an idle connection
  // holds one, and holds little else.
  void drop_sent();
  // The bytes the client has taken so far: written, less what the kernel still holds unsent or
  // unacknowledged.
  std::uint64_t taken_by_client() const;

  asio::ip::tcp::socket& socket_;
  EventLoop& loop_;
  std::vector<std::string> queue_;
  std::size_t front_ = 0;          // the first block in queue_ not wholly sent
  std::size_t front_written_ = 0;  // bytes of queue_[front_] already sent
  std::size_t waiting_bytes_ = 0;  // bytes in queue_ not yet sent
  BudgetHold held_;
  std::size_t covered_ = 0;  // while a part of an answer is made: what waits and its room
  std::uint64_t last_progress_tick_ = 0;
  std::uint64_t written_ = 0;      // bytes the socket has taken, all answers together
  std::uint64_t taken_seen_ = 0;   // of them, what the client had taken at the last sweep
  bool rate_window_open_ = false;  // the writer has waited since the window began
  std::uint64_t rate_since_tick_ = 0;
  std::uint64_t rate_since_taken_ = 0;
  bool waiting_ = false;
  bool timed_out_ = false;
  bool broken_ = false;
};

}  // namespace adapter
