#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace adapter {

enum class LineEnd {
  line,           // `text` holds the line
  end_of_stream,  // the peer closed its sending side and nothing is left
  over_bound,     // the line is longer than the caller allowed; the connection cannot go on
};

struct NextLine {
  LineEnd end = LineEnd::line;
  // Without its line feed and the one carriage return before it. Points into the reader's
  // buffer: valid until the next call of next_line.
  std::string_view text;
};

// Reads lines from a stream through a buffer that keeps what was read past the current line,
// so that pipelined lines come from memory. Not thread-safe; one per connection. Puts the
// socket in non-blocking mode.
class LineReader {
 public:
  explicit LineReader(asio::ip::tcp::socket& socket);

  // The next line, at most `max_bytes` long. Fails with the socket's error text, or with
  // "stream did not contain valid UTF-8". A final line without a line feed is still a line.
  // Never holds much more than `max_bytes` of one line in memory.
  asio::awaitable<Result<NextLine>> next_line(std::size_t max_bytes);

 private:
  // Makes room for a read at the end of the unread bytes, within what `max_bytes` needs.
  void make_room(std::size_t max_bytes);

  asio::ip::tcp::socket& socket_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // first unread byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  bool at_end_ = false;
  int immediate_reads_ = 0;  // reads in a row that did not suspend
};

}  // namespace adapter
