#include "transport/line_reader.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <tuple>

#include "base/os_error.hpp"
#include "base/text.hpp"

namespace adapter {

namespace {

constexpr auto k_as_values = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t k_read_size = 8192;
constexpr int k_immediate_reads = 32;
// A buffer grown by one long line goes back to the usual size once that line is consumed, so
// that an idle connection does not keep megabytes.
constexpr std::size_t k_shrink_above = std::size_t{1} << 20;

Result<NextLine> checked_line(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return NextLine{LineEnd::over_bound, {}};
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return NextLine{LineEnd::line, text};
}

}  // namespace

LineReader::LineReader(asio::ip::tcp::socket& socket)
    : socket_(socket),
      buffer_(std::make_unique_for_overwrite<char[]>(k_read_size)),
      capacity_(k_read_size) {
  // Reads made at once must report "would block" rather than wait.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

void LineReader::make_room(std::size_t max_bytes) {
  if (capacity_ - end_ >= k_read_size / 2) return;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (capacity_ - end_ >= k_read_size / 2) return;
  }
  // The bound decides once max_bytes + 2 bytes (line, CR, LF) are held, so no more is needed.
  const std::size_t needed = max_bytes > SIZE_MAX - 2 ? SIZE_MAX : max_bytes + 2;
  const std::size_t wanted = std::min(std::max(capacity_ * 2, end_ + k_read_size), needed);
  if (wanted <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(wanted);
  std::memcpy(grown.get(), buffer_.get(), end_);
  buffer_ = std::move(grown);
  capacity_ = wanted;
}

asio::awaitable<Result<NextLine>> LineReader::next_line(std::size_t max_bytes) {
  if (begin_ == end_) {
    begin_ = end_ = scanned_ = 0;
    if (capacity_ > k_shrink_above) {
      buffer_ = std::make_unique_for_overwrite<char[]>(k_read_size);
      capacity_ = k_read_size;
    }
  }
  for (;;) {
    char* const start = buffer_.get() + begin_;
    const std::size_t held = end_ - begin_;
    const auto* feed =
        static_cast<const char*>(std::memchr(start + scanned_, '\n', held - scanned_));
    if (feed != nullptr) {
      std::string_view text(start, static_cast<std::size_t>(feed - start));
      begin_ += text.size() + 1;
      scanned_ = 0;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      co_return checked_line(text, max_bytes);
    }
    scanned_ = held;
    // One byte more than the bound may still be the carriage return before the line feed.
    if (held > max_bytes + 1 && max_bytes < SIZE_MAX) co_return NextLine{LineEnd::over_bound, {}};
    if (at_end_) {
      if (held == 0) co_return NextLine{LineEnd::end_of_stream, {}};
      // The last line ended with the stream: no line feed, so no carriage return is removed.
      begin_ = end_;
      scanned_ = 0;
      co_return checked_line(std::string_view(start, held), max_bytes);
    }
    make_room(max_bytes);
    const asio::mutable_buffer space(buffer_.get() + end_, capacity_ - end_);
    // Bytes that are already there are taken at once: an asynchronous read that completes at
    // once still passes the coroutine to another worker thread, which costs more than the read.
    // Every so often the asynchronous path is taken anyway, so that a peer that never stops
    // sending cannot keep its worker thread from other connections.
    std::error_code error;
    std::size_t count = 0;
    if (++immediate_reads_ < k_immediate_reads) {
      count = socket_.read_some(space, error);
    } else {
      error = asio::error::would_block;
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      immediate_reads_ = 0;
      std::tie(error, count) = co_await socket_.async_read_some(space, k_as_values);
    }
    if (error == asio::error::eof) {
      at_end_ = true;
      continue;
    }
    if (error) co_return fail(os_error_text(error));
    end_ += count;
  }
}

}  // namespace adapter
