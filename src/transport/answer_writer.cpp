#include "transport/answer_writer.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "transport/as_values.hpp"
#include "transport/off_loop.hpp"

namespace adapter {

namespace {

// A gather write takes this many pieces at most; the rest go in the next one.
constexpr std::size_t k_pieces_per_write = 64;

bool is_would_block(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// What one refill of a large answer made.
struct Refilled {
  std::vector<std::string> blocks;
  Result<bool> done = false;
};

}  // namespace

AnswerWriter::AnswerWriter(asio::ip::tcp::socket& socket, EventLoop& loop)
    : socket_(socket), loop_(loop), held_(loop.state().budget()) {
  loop_.add(*this);
}

AnswerWriter::~AnswerWriter() { loop_.remove(*this); }

void AnswerWriter::queue(std::string&& block) {
  if (block.empty()) return;
  waiting_bytes_ += block.size();
  queue_.push_back(std::move(block));
}

void AnswerWriter::account() { held_.resize(std::max(waiting_bytes_, covered_)); }

void AnswerWriter::drop_sent() {
  if (front_ < queue_.size()) {
    // An answer that never quite drains would keep an entry for every block it ever sent.
    if (front_ > k_pieces_per_write && 2 * front_ > queue_.size()) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(front_));
      front_ = 0;
    }
    return;
  }
  queue_.clear();
  // A long answer's list of blocks is not kept for the connection's next answers.
  if (queue_.capacity() > k_pieces_per_write) queue_ = std::vector<std::string>();
  front_ = 0;
  front_written_ = 0;
}

Result<void> AnswerWriter::write_now() {
  while (waiting_bytes_ > 0) {
    std::array<asio::const_buffer, k_pieces_per_write> pieces;
    std::size_t count = 0;
    for (std::size_t at = front_; at < queue_.size() && count < pieces.size(); ++at, ++count) {
      const std::size_t from = at == front_ ? front_written_ : 0;
      pieces[count] = asio::buffer(queue_[at].data() + from, queue_[at].size() - from);
    }
    std::error_code error;
    std::size_t written = socket_.write_some(pieces, error);
    if (is_would_block(error)) break;
    if (error) return fail(os_error_text(error));
    last_progress_tick_ = loop_.tick();
    waiting_bytes_ -= written;
    while (written > 0) {
      const std::size_t rest = queue_[front_].size() - front_written_;
      if (written < rest) {
        front_written_ += written;
        break;
      }
      written -= rest;
      // Sent blocks go at once: a window's worth must not linger behind the front.
      queue_[front_] = std::string();
      ++front_;
      front_written_ = 0;
    }
    drop_sent();
  }
  account();
  return {};
}

asio::awaitable<Result<void>> AnswerWriter::drain(std::size_t left) {
  if (Result<void> now = write_now(); !now) co_return now;
  while (waiting_bytes_ > left) {
    waiting_ = true;
    auto [error] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, k_as_values);
    waiting_ = false;
    if (timed_out_) co_return fail("answer write timed out");
    if (error) co_return fail(os_error_text(error));
    if (Result<void> now = write_now(); !now) co_return now;
  }
  co_return Result<void>{};
}

void AnswerWriter::check_stale(std::uint64_t now, std::uint64_t timeout_ticks) {
  if (!waiting_ || now - last_progress_tick_ <= timeout_ticks) return;
  timed_out_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<Result<void>> AnswerWriter::write(std::string_view bytes) {
  last_progress_tick_ = loop_.tick();
  if (waiting_bytes_ == 0) {
    // Most answers go out whole at once, with no copy.
    std::error_code error;
    const std::size_t written = socket_.write_some(asio::buffer(bytes), error);
    if (error && !is_would_block(error)) co_return fail(os_error_text(error));
    if (!error) bytes.remove_prefix(written);
    if (bytes.empty()) co_return Result<void>{};
  }
  queue(std::string(bytes));
  account();
  co_return co_await drain(0);
}

asio::awaitable<Result<void>> AnswerWriter::write(EncodedAnswer&& answer, BudgetHold window,
                                                  WorkWeight weight) {
  last_progress_tick_ = loop_.tick();
  // The window stands for what the answer holds, so the two are not counted twice; an answer
  // made whole holds what it is, and what was set aside beyond that goes back at once.
  covered_ = answer.more ? window.size() : 0;
  held_.absorb(std::move(window));
  queue(std::move(answer.text));
  for (std::string& block : answer.blocks) queue(std::move(block));
  answer.blocks = {};
  account();
  Result<void> outcome;
  if (answer.more) {
    // Shared with the refills, which may outlive this frame if the connection is dropped.
    const auto more = std::make_shared<AnswerRefill>(std::move(answer.more));
    for (;;) {
      outcome = co_await drain(covered_ / 2);
      if (!outcome) break;
      const std::size_t room = std::max<std::size_t>(covered_ - waiting_bytes_, 1);
      // Named, not a temporary of the co_await: see run_off_loop.
      std::function<Refilled()> refill = [more, room] {
        Refilled made;
        made.done = (*more)(made.blocks, room);
        return made;
      };
      Result<Refilled> refilled =
          co_await run_off_loop<Refilled>(std::move(refill), loop_.services(), weight);
      if (!refilled) {
        outcome = std::move(refilled).failure();
        break;
      }
      if (!refilled->done) {
        outcome = std::move(refilled->done).failure();
        break;
      }
      for (std::string& block : refilled->blocks) queue(std::move(block));
      account();
      if (*refilled->done) break;
    }
  }
  if (outcome) {
    queue(std::move(answer.tail));
    outcome = co_await drain(0);
  }
  covered_ = 0;
  // A failed answer stays partial: what still waits is dropped with the connection.
  if (!outcome) {
    front_ = queue_.size();
    drop_sent();
    waiting_bytes_ = 0;
  }
  account();
  co_return outcome;
}

}  // namespace adapter
