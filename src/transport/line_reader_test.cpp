/*
 * Each test sends bytes over a real loopback connection and compares what a LineReader makes of
 * them, rendered as text, with an expected list. Most go through read_lines, where a thread sends
 * while a coroutine on the loop reads. The last test sets up two connections on one loop itself,
 * to interleave their readers. A reader that hangs is stopped by a 20 second timer, so it shows up
 * as missing outcomes.
 */
#include "transport/line_reader.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace adapter {
namespace {

using asio::ip::tcp;
using Lines = std::vector<std::string>;

// Both timeouts are far longer than the 20 second deadline of a test, so neither can be what ends
// a read here.
constexpr ConnectionLimits k_test_limits{.line_timeout = std::chrono::minutes(5),
                                         .write_timeout = std::chrono::minutes(5),
                                         .answer_window = std::size_t{4} << 20};

enum class AfterSending { close_sending_side, stay_open };

// Sends `bytes` over a loopback connection and reads lines from the other end with `max_bytes`
// until the reader reports anything but a line. Each outcome is rendered as text.
Lines read_lines(const std::string& bytes, std::size_t max_bytes,
                 AfterSending after = AfterSending::close_sending_side) {
  const ConnectionServices services;
  MemoryBudget budget(std::size_t{1} << 30);
  TransportState state(budget);
  EventLoop loop(services, state, k_test_limits);
  asio::io_context& context = loop.context();
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  // The system completes the connection from the acceptor's backlog, so one thread can connect
  // first and accept afterwards.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  // A separate writer, so that sends larger than the socket buffers do not wait for the reader.
  std::thread writer([&] {
    // A failed write is expected when the reader stops early and closes its end.
    std::error_code ignored;
    asio::write(client, asio::buffer(bytes), ignored);
    if (after == AfterSending::close_sending_side)
      client.shutdown(tcp::socket::shutdown_send, ignored);
  });
  Lines outcomes;
  // The coroutine makes progress only inside loop.run(), and the locals it captures by reference
  // outlive that call.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        LineReader reader(server, loop);
        for (;;) {
          Result<NextLine> next = co_await reader.next_line(max_bytes);
          if (!next) {
            outcomes.push_back("error: " + next.error());
            break;
          }
          if (next->end == LineEnd::end_of_stream) {
            outcomes.push_back("end");
            break;
          }
          if (next->end == LineEnd::over_bound) {
            outcomes.push_back("over bound");
            break;
          }
          outcomes.emplace_back(next->text);
        }
        std::error_code ignored;
        server.close(ignored);  // ends a writer that is still sending
        // Without this the loop would go on until the deadline.
        loop.stop();
      },
      asio::detached);
  asio::steady_timer deadline(context, std::chrono::seconds(20));
  deadline.async_wait([&](const std::error_code&) { loop.stop(); });
  loop.run();
  std::error_code ignored;
  // After a deadline the coroutine has not closed the socket, and a writer blocked on full buffers
  // would never be joined. Closing it a second time does no harm.
  server.close(ignored);
  writer.join();
  return outcomes;
}

TEST(LineReader, RemovesTheLineFeedAndOneCarriageReturnBeforeIt) {
  // "c\r\r\n" loses one carriage return and keeps the other, and "last" still counts as a line
  // though the stream ends without a line feed.
  EXPECT_EQ(read_lines("a\nb\r\n\nc\r\r\n\r\nlast", 100),
            (Lines{"a", "b", "", "c\r", "", "last", "end"}));
  // Without a line feed there is no line ending to remove.
  EXPECT_EQ(read_lines("x\r", 100), (Lines{"x\r", "end"}));
  // An empty stream holds no line at all, not one empty line; likewise a final line feed starts no
  // further line.
  EXPECT_EQ(read_lines("", 100), (Lines{"end"}));
  EXPECT_EQ(read_lines("only\n", 100), (Lines{"only", "end"}));
}

TEST(LineReader, JoinsLinesLongerThanOneReadAndKeepsWhatFollows) {
  std::string bytes;
  Lines expected;
  // Lengths around the read size and several reads long, so lines straddle every boundary.
  for (const std::size_t length : {8191u, 1u, 8192u, 8193u, 3000u, 40000u, 5u}) {
    const std::string line(length, static_cast<char>('a' + expected.size()));
    // The first line's 8191 letters and its carriage return make 8192 bytes, which leaves the line
    // feed as the first byte after them.
    bytes += line + "\r\n";
    expected.push_back(line);
  }
  // These short lines come to 8890 bytes, so many arrive together and must be handed out one by
  // one.
  for (int i = 0; i < 2000; ++i) {
    bytes += std::to_string(i) + "\n";
    expected.push_back(std::to_string(i));
  }
  expected.push_back("end");
  EXPECT_EQ(read_lines(bytes, 1 << 20), expected);
}

TEST(LineReader, RejectsInvalidUtf8ButNotMultiByteCharacters) {
  EXPECT_EQ(read_lines("caf\xC3\xA9\n\xE3\x80\x80\n", 100),
            (Lines{"caf\xC3\xA9", "\xE3\x80\x80", "end"}));
  // Lines before the bad one are still delivered, and nothing after it is.
  EXPECT_EQ(read_lines("ok\nbad \xFF\nnever\n", 100),
            (Lines{"ok", "error: stream did not contain valid UTF-8"}));
  // A three-byte character cut short by the end of the stream is an error too.
  EXPECT_EQ(read_lines("cut \xE2\x82", 100), (Lines{"error: stream did not contain valid UTF-8"}));
}

TEST(LineReader, HandlesLinesUpToTheBoundAndStopsPastIt) {
  const std::string at_bound(16, 'x');
  // The bound counts the text alone: 16 letters with "\r\n" are 18 bytes and still pass.
  EXPECT_EQ(read_lines(at_bound + "\n" + at_bound + "\r\n" + at_bound, 16),
            (Lines{at_bound, at_bound, at_bound, "end"}));
  EXPECT_EQ(read_lines(at_bound + "y\n", 16), (Lines{"over bound"}));
  // Only one carriage return belongs to the line ending, so 17 bytes of text remain.
  EXPECT_EQ(read_lines(at_bound + "\r\r\n", 16), (Lines{"over bound"}));
  EXPECT_EQ(read_lines(at_bound + "y", 16), (Lines{"over bound"}));
}

TEST(LineReader, GivesUpAtTheBoundWithoutWaitingForTheLineToEnd) {
  // The sender never ends the line nor the stream: only the bound can end the read.
  EXPECT_EQ(read_lines(std::string(4 << 20, 'x'), 1 << 20, AfterSending::stay_open),
            (Lines{"over bound"}));
}

TEST(LineReader, KeepsItsUnreadBytesWhenAnotherConnectionTakesTheLoopBuffer) {
  const ConnectionServices services;
  MemoryBudget budget(std::size_t{1} << 30);
  TransportState state(budget);
  EventLoop loop(services, state, k_test_limits);
  tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket first_client(loop.context());
  first_client.connect(acceptor.local_endpoint());
  // Accepted before the second client connects, so each server socket is sure to pair with its own
  // client.
  tcp::socket first(acceptor.accept());
  tcp::socket second_client(loop.context());
  second_client.connect(acceptor.local_endpoint());
  tcp::socket second(acceptor.accept());
  // So few bytes fit in the socket buffers, so these writes need no thread of their own.
  asio::write(first_client, asio::buffer(std::string_view("a1\na2\npartial")));
  asio::write(second_client, asio::buffer(std::string_view("b1\nb2\n")));
  first_client.shutdown(tcp::socket::shutdown_send);
  second_client.shutdown(tcp::socket::shutdown_send);

  Lines outcomes;
  asio::co_spawn(
      loop.context(),
      [&]() -> asio::awaitable<void> {
        LineReader a(first, loop);
        LineReader b(second, loop);
        // Each reader's first read lands in the one loop buffer, the second over the first.
        for (LineReader* reader : {&a, &b, &a, &a, &b, &a, &b}) {
          Result<NextLine> next = co_await reader->next_line(100);
          if (!next) {
            outcomes.push_back("error: " + next.error());
          } else {
            outcomes.emplace_back(next->end == LineEnd::line ? next->text : "end");
          }
        }
        loop.stop();
      },
      asio::detached);
  asio::steady_timer deadline(loop.context(), std::chrono::seconds(20));
  deadline.async_wait([&](const std::error_code&) { loop.stop(); });
  loop.run();
  // After "a1", reader a still has "a2\npartial" unread when b's first read takes the buffer; both
  // must come out intact afterwards.
  EXPECT_EQ(outcomes, (Lines{"a1", "b1", "a2", "partial", "b2", "end", "end"}));
}

}  // namespace
}  // namespace adapter
