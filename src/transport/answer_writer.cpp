#include "transport/answer_writer.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "transport/as_values.hpp"
#include "transport/off_loop.hpp"

namespace adapter {

using asio::experimental::awaitable_operators::operator&&;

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
    : LoopMember(loop), socket_(socket), loop_(loop), held_(loop.state().budget()) {}

AnswerWriter::~AnswerWriter() {
  // Gathered answers of a connection that ends unflushed are not another's to send.
  loop_.release_gathered(*this);
}

void AnswerWriter::queue(std::string&& block) {
  if (block.empty()) return;
  // Counted once queued: a failed push leaves the count true to what is there.
  queue_.push_back(std::move(block));
  waiting_bytes_ += queue_.back().size();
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

Result<void> AnswerWriter::write_now(std::size_t left) {
  std::string* const gathered = loop_.gathered_of(*this);
  std::size_t gathered_sent = 0;
  Result<void> outcome;
  while (waiting_bytes_ > left || (gathered != nullptr && gathered_sent < gathered->size())) {
    std::array<asio::const_buffer, k_pieces_per_write> pieces;
    std::size_t count = 0;
    std::size_t at = front_;
    for (; at < queue_.size() && count < pieces.size(); ++at, ++count) {
      const std::size_t from = at == front_ ? front_written_ : 0;
      pieces[count] = asio::buffer(queue_[at].data() + from, queue_[at].size() - from);
    }
    // The gathered answers come after all that waited, in the same write when there is room.
    if (at == queue_.size() && count < pieces.size() && gathered != nullptr &&
        gathered_sent < gathered->size()) {
      pieces[count++] =
          asio::buffer(gathered->data() + gathered_sent, gathered->size() - gathered_sent);
    }
    std::error_code error;
    std::size_t written =
        count == 1
            ? socket_.write_some(asio::buffer(pieces[0]), error)
            : socket_.write_some(std::span<const asio::const_buffer>(pieces.data(), count), error);
    if (is_would_block(error)) break;
    if (error) {
      outcome = fail(os_error_text(error));
      break;
    }
    last_progress_tick_ = loop_.tick();
    written_ += written;
    const std::size_t from_queue = std::min(written, waiting_bytes_);
    gathered_sent += written - from_queue;
    written = from_queue;
    waiting_bytes_ -= written;
    while (written > 0) {
      const std::size_t rest = queue_[front_].size() - front_written_;
      if (written < rest) {
        front_written_ += written;
        break;
      }
      written -= rest;
      // Sent blocks go at once: a window's worth must not linger behind the front. Assigning an
      // empty string would keep the block's buffer; a swap gives it back.
      std::string().swap(queue_[front_]);
      ++front_;
      front_written_ = 0;
    }
    drop_sent();
  }
  if (gathered != nullptr) {
    if (!outcome) {
      broken_ = true;
      loop_.release_gathered(*this);
    } else {
      // What the socket did not take waits here: the loop's buffer is for the next connection.
      // The sent part goes first, so that a failure to copy the rest leaves only unsent bytes.
      gathered->erase(0, gathered_sent);
      if (!gathered->empty()) queue(std::string(*gathered));
      loop_.release_gathered(*this);
    }
  } else if (!outcome) {
    broken_ = true;
  }
  account();
  return outcome;
}

std::string& AnswerWriter::gathering() { return loop_.take_gathered(*this); }

std::size_t AnswerWriter::gathered() const {
  const std::string* const gathered = loop_.gathered_of(*this);
  return gathered == nullptr ? 0 : gathered->size();
}

void AnswerWriter::keep_gathered() {
  std::string* const gathered = loop_.gathered_of(*this);
  if (gathered == nullptr) return;
  queue(std::string(*gathered));
  loop_.release_gathered(*this);
  account();
}

Result<void> AnswerWriter::flush_now() {
  // A wait for the socket starts now, not when an earlier answer was last written.
  if (waiting_bytes_ == 0) last_progress_tick_ = loop_.tick();
  return write_now();
}

asio::awaitable<Result<void>> AnswerWriter::drain(std::size_t left,
                                                  std::shared_ptr<const std::atomic<bool>> made) {
  if (Result<void> now = write_now(left); !now) co_return now;
  while (waiting_bytes_ > left && !(made && made->load())) {
    waiting_ = true;
    auto [error] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, k_as_values);
    waiting_ = false;
    if (timed_out_ || error) {
      broken_ = true;
      co_return fail(timed_out_ ? std::string("answer write timed out") : os_error_text(error));
    }
    if (Result<void> now = write_now(left); !now) co_return now;
  }
  co_return Result<void>{};
}

std::uint64_t AnswerWriter::taken_by_client() const {
  int unacknowledged = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) {
    return written_;
  }
  const auto held = static_cast<std::uint64_t>(unacknowledged);
  return held < written_ ? written_ - held : 0;
}

void AnswerWriter::on_sweep(std::uint64_t tick) {
  if (!waiting_) {
    rate_window_open_ = false;
    return;
  }
  const std::uint64_t taken = taken_by_client();
  if (taken > taken_seen_) {
    taken_seen_ = taken;
    last_progress_tick_ = tick;
  }
  bool too_slow = false;
  if (!rate_window_open_) {
    rate_window_open_ = true;
    rate_since_tick_ = tick;
    rate_since_taken_ = taken;
  } else if (tick - rate_since_tick_ >= loop_.rate_period_ticks()) {
    // Memory that others wait for is not left to a client that takes next to nothing of it.
    too_slow = loop_.state().budget().waiting() > 0 && held_.size() > k_least_rate_bytes &&
               taken - rate_since_taken_ < k_least_rate_bytes;
    rate_since_tick_ = tick;
    rate_since_taken_ = taken;
  }
  if (!too_slow && tick - last_progress_tick_ <= loop_.write_timeout_ticks()) return;
  timed_out_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<Result<void>> AnswerWriter::write(std::string_view bytes) {
  last_progress_tick_ = loop_.tick();
  if (gathered() > 0) {
    // With the answers gathered before it, in the same write.
    gather(bytes);
    co_return co_await drain(0);
  }
  if (waiting_bytes_ == 0) {
    // Most answers go out whole at once, with no copy.
    std::error_code error;
    const std::size_t written = socket_.write_some(asio::buffer(bytes), error);
    if (error && !is_would_block(error)) {
      broken_ = true;
      co_return fail(os_error_text(error));
    }
    if (!error) bytes.remove_prefix(written);
    if (bytes.empty()) co_return Result<void>{};
  }
  queue(std::string(bytes));
  account();
  co_return co_await drain(0);
}

asio::awaitable<Result<void>> AnswerWriter::write(EncodedAnswer&& answer, BudgetHold window,
                                                  TaskWeight weight) {
  last_progress_tick_ = loop_.tick();
  // Answers gathered before this one go first.
  if (gathered() > 0) {
    if (Result<void> sent = write_now(); !sent) co_return sent;
  }
  // The window stands for what the answer holds, so the two are not counted twice, and what was
  // set aside beyond that goes back at once. Between its parts an answer holds only what waits
  // for its client: one whose client reads slowly holds no room it is not using, and the room
  // for each next part is set aside as that part is made.
  std::size_t window_bytes = window.size();
  held_.absorb(std::move(window));
  // A forced grant serves the one set-aside it was made for: the answer's later parts wait in
  // turn like any other, and the next request first in line may be forced meanwhile.
  held_.give_up_forced();
  std::size_t answer_bytes = answer.text.size();
  queue(std::move(answer.text));
  for (std::string& block : answer.blocks) {
    answer_bytes += block.size();
    queue(std::move(block));
  }
  answer.blocks = {};
  account();
  Result<void> outcome;
  if (answer.more) {
    // Shared with the refills, which may outlive this frame if the connection is dropped.
    const auto more = std::make_shared<AnswerRefill>(std::move(answer.more));
    for (;;) {
      // Only down to half: the next window is made as soon as there is room for half of it,
      // rather than leaving the pool idle until the socket has taken all it can.
      outcome = co_await drain(window_bytes / 2);
      if (!outcome) break;
      // The window less what still waits, or a small part when the budget has no more now.
      const std::size_t whole = loop_.answer_window();
      std::size_t room = whole > waiting_bytes_ ? whole - waiting_bytes_ : 1;
      BudgetHold part(loop_.state().budget());
      if (!part.try_grow(room)) {
        room = std::min(room, MemoryBudget::k_small_grant);
        // Stopping: the answer is finished past the limit rather than cut short.
        if (!co_await set_aside(loop_, part, room)) part.resize(room);
        room = part.size();
      }
      covered_ = waiting_bytes_ + room;
      window_bytes = covered_;
      held_.absorb(std::move(part));
      // A part's forced grant, too, serves that part only. Kept while the refill waits for a
      // pool thread, it could keep the one waiter that holds that thread (a walk counting its
      // list) from ever being forced.
      held_.give_up_forced();
      account();
      // The socket goes on taking what waits while the refill runs: the client would otherwise
      // get nothing for as long as a window takes to make, and the pool nothing to do while it
      // is written. What waits only shrinks meanwhile, so the window still bounds it after.
      const auto made = std::make_shared<std::atomic<bool>>(false);
      // Named, not a temporary of the co_await: see run_off_loop.
      std::function<Refilled()> refill = [more, room, made] {
        Refilled refilled;
        refilled.done = (*more)(refilled.blocks, room);
        made->store(true);
        return refilled;
      };
      auto [refilled, written] =
          co_await (run_off_loop<Refilled>(std::move(refill), loop_.services(), weight) &&
                    drain(0, made));
      if (!written) {
        outcome = std::move(written);
        break;
      }
      if (!refilled) {
        outcome = std::move(refilled).failure();
        break;
      }
      if (!refilled->done) {
        outcome = std::move(refilled->done).failure();
        break;
      }
      for (std::string& block : refilled->blocks) {
        answer_bytes += block.size();
        queue(std::move(block));
      }
      covered_ = 0;
      account();
      if (*refilled->done) break;
    }
  }
  if (outcome) {
    queue(std::move(answer.tail));
    outcome = co_await drain(0);
  }
  covered_ = 0;
  if (answer_bytes >= TransportState::k_large_buffer) loop_.state().large_buffer_freed();
  // A failed answer stays partial: what still waits is dropped with the connection.
  if (!outcome) {
    broken_ = true;
    front_ = queue_.size();
    drop_sent();
    waiting_bytes_ = 0;
  }
  account();
  co_return outcome;
}

}  // namespace adapter
