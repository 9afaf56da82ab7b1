#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "transport/event_loop.hpp"

namespace adapter {

enum class LineEnd {
  line,           // `text` holds the line
  end_of_stream,  // the peer closed its sending side and nothing is left, or the loop stops
  over_bound,     // the line is longer than the caller allowed; the connection cannot go on
};

struct NextLine {
  LineEnd end = LineEnd::line;
  // Without its line feed and the one carriage return before it. Valid until the next call of
  // next_line or the caller's next suspension, whichever comes first.
  std::string_view text;
};

// Reads lines from a stream. Between lines it holds no buffer: it waits until the socket is
// readable and reads into its loop's buffer; only bytes still unread when another connection
// needs that buffer, and the start of an unfinished line, are kept in storage of its own,
// counted against the memory budget. One per connection, used on its loop's thread only.
class LineReader final : private LoopMember {
 public:
  // How much storage a resize may take: at least what it asks for (the loop's spare may be
  // larger), or exactly that, when the point is to hold less.
  enum class Fit { at_least, exact };

  LineReader(asio::ip::tcp::socket& socket, EventLoop& loop);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, at most `max_bytes` long. Fails with the socket's error text, with
  // "stream did not contain valid UTF-8", or with "request line timed out" when an unfinished
  // line got no byte for the loop's line timeout. A final line without a line feed is still a
  // line. Never holds much more than `max_bytes` of one line in memory.
  asio::awaitable<Result<NextLine>> next_line(std::size_t max_bytes);

  // The next line when it is already in memory, with no read and no wait: as next_line would
  // return it, or nothing when next_line would have to read or wait for more. A line longer
  // than `checked_up_to` comes without its UTF-8 check, which the caller makes: a long line
  // is checked off the loop, where its length holds up no other connection.
  Result<std::optional<NextLine>> line_in_memory(std::size_t max_bytes,
                                                 std::size_t checked_up_to = SIZE_MAX);

  // When line_in_memory found only the start of a line: reads more of it, at most
  // k_most_read_bytes, waiting for bytes as needed. The bytes read (0 at the end of the
  // stream), or nothing when the loop stops first, which drops the partial line.
  asio::awaitable<Result<std::optional<std::size_t>>> read_more(std::size_t max_bytes);

  // The most that one read of an unfinished line takes: the bytes of one read are copied and
  // scanned on the loop, where the other connections wait for them.
  static constexpr std::size_t k_most_read_bytes = std::size_t{256} << 10;

  // True when `text` (a line this returned) lies in storage of the reader's own, where it stays
  // until the next call of next_line or release_line, whatever happens on the loop meanwhile.
  bool holds(std::string_view text) const;
  // `line`, the one last returned, where it stays until the next call of next_line or
  // release_line, whatever happens on the loop meanwhile: in storage of the reader's own, to
  // which it is moved, with the bytes read after it, from the loop's buffer.
  std::string_view keep_line(std::string_view line);
  // The caller is done with the line last returned: storage that only it needed goes back now
  // rather than at the next line, which may be long in coming when the answer is.
  void release_line();

  // Whether the caller writes to the socket before it waits: a reset that came with the bytes
  // read is reported by no read that returned them, only by the next read or by a write.
  enum class Write { follows, none };

  // For a caller that waits between lines itself, so that no frame of next_line is kept while
  // the connection is idle: reads whatever has arrived. True when nothing has, and the caller
  // should wait, inside an IdleWait, until the socket is readable before it asks for the line.
  //
  // A read that the kernel says emptied the socket needs no read before the wait that follows
  // it: whatever comes after it is an event of its own, which either ends a wait in the
  // reactor's queue or marks the socket for the next wait to end at once, however long the
  // connection suspends in between. That holds because every wait that ends is followed by a
  // read, so no event is spent on a wait that learns nothing; and only with a write before the
  // wait, which reports a reset that the read did not.
  Result<bool> must_wait_between_lines(Write write);

  // Marks a wait for readability between lines, which the loop's stop ends.
  class IdleWait {
   public:
    explicit IdleWait(LineReader& reader) : reader_(reader) { reader_.waiting_ = true; }
    ~IdleWait() { reader_.waiting_ = false; }
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

   private:
    LineReader& reader_;
  };

 private:
  // The loop's sweep: ends a wait that has held an unfinished line too long.
  void on_sweep(std::uint64_t tick) override;
  // The loop's stop: ends a wait for bytes.
  void on_stop() override { cancel_wait(); }
  // Another connection needs the loop's read buffer: copies the unread bytes out of it.
  void keep_shared() override { keep_unread(); }

  // The line in memory, if any; the previous one stays held.
  Result<std::optional<NextLine>> find_line(std::size_t max_bytes,
                                            std::size_t checked_up_to = SIZE_MAX);
  // Reads more of an unfinished line into own storage, waiting for bytes and for room.
  asio::awaitable<Result<void>> read_rest_of_line(std::size_t max_bytes);
  // Waits until the socket is readable; the sweep may cancel the wait.
  asio::awaitable<Result<void>> wait_readable();
  // Makes room for `more` bytes after the unread ones in own storage, as the budget allows.
  asio::awaitable<bool> make_room(std::size_t more, std::size_t max_bytes);
  void keep_unread();
  // Moves the unread bytes to storage of `capacity`, or of more when `fit` allows (the loop's
  // spare), and counts what it gets beyond `capacity` against the budget.
  void resize_own(std::size_t capacity, Fit fit = Fit::at_least);
  // Grows mapped own storage to `capacity` with its bytes where they are, or moved with no
  // copy; false when the system has no room for that.
  bool grow_mapped(std::size_t capacity);
  // Moves the unread bytes to mapped storage of `capacity` made on the pool, which faults its
  // pages in, while the loop goes on: see mapped_storage.hpp. False, with nothing changed, for
  // storage smaller than the loop's buffer or that the loop's spare has room for, and when the
  // pool cannot make it.
  asio::awaitable<bool> resize_off_loop(std::size_t capacity);
  void release_storage();
  bool is_in_own_storage() const;
  // The unread bytes wait in aside_ (see keep_unread), until they go to own storage.
  bool is_aside() const;
  void cancel_wait();

  asio::ip::tcp::socket& socket_;
  EventLoop& loop_;
  std::string_view unread_;  // in the loop's buffer or in own_
  std::size_t scanned_ = 0;  // bytes of unread_ known to hold no line feed
  char* own_ = nullptr;            // see allocate_storage in the .cpp
  std::size_t own_capacity_ = 0;   // counted against the budget, in storage_hold_
  BudgetHold storage_hold_;
  // While resize_off_loop waits for storage: unread bytes copied out of the loop's buffer for
  // another connection, until the storage is there.
  std::string aside_;
  bool resizing_ = false;
  std::uint64_t last_byte_tick_ = 0;
  bool at_end_ = false;
  // The last read left nothing in the socket, in the kernel's own word (see
  // must_wait_between_lines).
  bool drained_ = false;
  // The kernel gives that word with every read (TCP_INQ).
  bool inq_hints_ = false;
  bool stopped_ = false;
  bool waiting_ = false;
  bool timed_out_ = false;
};

}  // namespace adapter
