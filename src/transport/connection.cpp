#include "transport/connection.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <optional>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "transport/as_values.hpp"
#include "transport/line_reader.hpp"

namespace adapter {

namespace {

bool is_discovery_line(std::string_view line) { return line.starts_with("GET "); }

bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

char lower_ascii(char c) { return is_upper_ascii(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[i]) != lower_ascii(prefix[i])) return false;
  }
  return true;
}

std::string http_response(const HttpAnswer& response) {
  std::string text = "HTTP/1.1 ";
  text += std::to_string(response.status);
  text += response.status == 200 ? " OK" : " Not Found";
  text += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  text += std::to_string(response.body.size());
  text += "\r\nConnection: close\r\n\r\n";
  text += response.body;
  return text;
}

// Answers on one connection in a row before it lets the other connections of its loop run: a
// client that pipelines without pause must not hold its loop.
constexpr int k_lines_per_turn = 64;

// Writes all of `bytes`. What the socket takes at once is written at once; only the rest waits
// for the socket, in storage of its own, since `bytes` may be the loop's answer buffer.
asio::awaitable<Result<void>> write_all(asio::ip::tcp::socket& socket, std::string_view bytes) {
  std::error_code error;
  std::size_t written = socket.write_some(asio::buffer(bytes), error);
  if (!error && written == bytes.size()) co_return Result<void>{};
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    co_return fail(os_error_text(error));
  }
  if (error) written = 0;
  const std::string rest(bytes.substr(written));
  auto [wait_error, count] = co_await asio::async_write(socket, asio::buffer(rest), k_as_values);
  if (wait_error) co_return fail(os_error_text(wait_error));
  co_return Result<void>{};
}

// A large answer (a repository map runs to tens of megabytes) is sent from the blocks it was
// written in, between its text and its tail: no copy of it into one buffer, and none into a
// second when the socket cannot take it all at once.
asio::awaitable<Result<void>> write_in_blocks(asio::ip::tcp::socket& socket,
                                              const EncodedAnswer& answer) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(answer.blocks.size() + 2);
  buffers.push_back(asio::buffer(answer.text));
  for (const std::string& block : answer.blocks) buffers.push_back(asio::buffer(block));
  buffers.push_back(asio::buffer(answer.tail));
  auto [error, count] = co_await asio::async_write(socket, buffers, k_as_values);
  if (error) co_return fail(os_error_text(error));
  co_return Result<void>{};
}

// g++ 12 at -O2 takes the coroutine frame's own operator delete for a mismatch with its new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Runs `work` where blocking is fine and resumes on the connection's loop with its answer.
// The loop serves its other connections meanwhile; this connection reads its next line only
// after this answer is written, so answers keep request order.
asio::awaitable<Result<EncodedAnswer>> answer_off_loop(AnswerWork work,
                                                       const ConnectionServices& services) {
  if (!services.run_blocking) co_return work();
  // Untracked: the loop runs until it is stopped, and stopping waits for the connections.
  const auto loop = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(Result<EncodedAnswer>)>(
      [&services, loop](auto handler, AnswerWork task) {
        // std::function wants a copyable task; the handler can only be moved.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        services.run_blocking([resume, loop, task = std::move(task)] {
          Result<EncodedAnswer> answer = [&]() -> Result<EncodedAnswer> {
            try {
              return task();
            } catch (const std::exception& fault) {
              return fail(std::string("request failed: ") + fault.what());
            }
          }();
          asio::post(loop, [resume, answer = std::move(answer)]() mutable {
            std::move(*resume)(std::move(answer));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}
#pragma GCC diagnostic pop

// Discards the header lines of a discovery request, then answers it.
asio::awaitable<Result<void>> answer_discovery(asio::ip::tcp::socket& socket, LineReader& reader,
                                               std::string_view request_line, EventLoop& loop) {
  const std::vector<std::string_view> tokens = split_white_space(request_line);
  // Copied: reading the header lines reuses the buffer the request line sits in.
  const std::string target(tokens.size() > 1 ? tokens[1] : std::string_view("/"));
  std::size_t header_lines = 0;
  std::size_t header_bytes = 0;
  for (;;) {
    Result<NextLine> next = co_await reader.next_line(k_max_header_bytes - header_bytes);
    if (!next) co_return std::move(next).failure();
    if (next->end == LineEnd::end_of_stream) break;
    if (next->end == LineEnd::over_bound) {
      co_return fail("request headers exceed " + std::to_string(k_max_header_bytes) + " bytes");
    }
    if (is_blank(next->text)) break;
    if (++header_lines > k_max_header_lines) {
      co_return fail("request headers exceed " + std::to_string(k_max_header_lines) + " lines");
    }
    header_bytes += next->text.size();
  }
  const std::string response = http_response(loop.services().discovery(target));
  co_return co_await write_all(socket, response);
}

// Answers one request line. A coroutine of its own, so that the answer takes room only while
// the line is answered, not in the frame that waits for the next line.
asio::awaitable<Result<void>> answer_request(asio::ip::tcp::socket& socket, std::string_view line,
                                             EventLoop& loop) {
  EncodedAnswer& ready = loop.answer_buffer();
  ready.clear();
  std::optional<AnswerWork> work = loop.services().answer_line(line, ready);
  if (!work) co_return co_await write_all(socket, ready.text);
  Result<EncodedAnswer> answer = co_await answer_off_loop(std::move(*work), loop.services());
  if (!answer) co_return std::move(answer).failure();
  if (answer->blocks.empty() && answer->tail.empty()) {
    co_return co_await write_all(socket, answer->text);
  }
  co_return co_await write_in_blocks(socket, *answer);
}

}  // namespace

bool is_refused_http_line(std::string_view line) {
  if (starts_with_ignoring_ascii_case(line, "host:")) return true;
  std::size_t at = 0;
  while (at < line.size() && is_upper_ascii(line[at])) ++at;
  if (at == 0 || at == line.size() || line[at] != ' ') return false;
  const std::size_t target = at + 1;
  const std::size_t space = line.find(' ', target);
  if (space == std::string_view::npos || space == target) return false;
  const std::string_view version = line.substr(space + 1);
  return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' &&
         version[7] <= '9';
}

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text += ':';
  text += std::to_string(peer.port());
  return text;
}

asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        EventLoop& loop) {
  // Counted until the frame goes, even when the loop drops the connection.
  struct Counted {
    TransportState& state;
    explicit Counted(TransportState& counted) : state(counted) { state.connection_opened(); }
    ~Counted() { state.connection_closed(); }
  } counted(loop.state());
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Reads and writes are first tried at once; they must report "would block", not wait.
  socket.non_blocking(true, ignored);

  // The request loop, and its wait between lines, are written out here rather than in
  // coroutines of their own: an idle connection keeps every frame on its way to the wait, and
  // frames are most of what it holds.
  LineReader reader(socket, loop);
  Result<void> outcome;
  for (int lines_this_turn = 0;;) {
    Result<bool> must_wait = reader.must_wait_between_lines();
    if (!must_wait) {
      outcome = std::move(must_wait).failure();
      break;
    }
    if (*must_wait) {
      // A stopping loop closes connections that are between lines.
      if (loop.is_stopping()) break;
      const LineReader::IdleWait wait(reader);
      auto [error] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, k_as_values);
      if (loop.is_stopping()) break;
      if (error) {
        outcome = fail(os_error_text(error));
        break;
      }
      continue;
    }
    Result<NextLine> next = co_await reader.next_line(k_max_line_bytes);
    if (!next) {
      outcome = std::move(next).failure();
      break;
    }
    if (next->end == LineEnd::end_of_stream) break;
    if (next->end == LineEnd::over_bound) {
      outcome = fail("request line exceeds " + std::to_string(k_max_line_bytes) + " bytes");
      break;
    }
    const std::string_view line = next->text;
    if (is_blank(line)) continue;
    if (is_discovery_line(line)) {
      outcome = co_await answer_discovery(socket, reader, line, loop);
      break;
    }
    if (is_refused_http_line(line)) {
      outcome = fail("HTTP request refused");
      break;
    }
    outcome = co_await answer_request(socket, line, loop);
    if (!outcome) break;
    if (++lines_this_turn == k_lines_per_turn) {
      lines_this_turn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  if (!outcome) {
    const std::string failure =
        "connection error from " + peer_text(peer) + ": " + outcome.error() + "\n";
    if (loop.services().report_failure) {
      loop.services().report_failure(failure);
    } else {
      // One call per line: the stream's lock keeps lines of concurrent connections whole.
      std::fwrite(failure.data(), 1, failure.size(), stderr);
    }
  }
}

}  // namespace adapter
