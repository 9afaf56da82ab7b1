#include "transport/connection.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "transport/answer_writer.hpp"
#include "transport/as_values.hpp"
#include "transport/line_reader.hpp"
#include "transport/off_loop.hpp"
#include "transport/readable_wait.hpp"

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

// Lines longer than this are checked, decoded and planned on the pool instead of on their loop:
// a line of many small blocks takes some 20 ms a MiB to decode, which every other connection of
// the loop would wait out (a 60 MiB line, 1.2 s). The bound is low because a client may send
// one line after another: seven clients sending lines just under 1 MiB gave a neighbour a
// median of 100 ms, lines just under 64 KiB still 14 ms, lines of 16 KB 2.7 ms.
constexpr std::size_t k_long_line_bytes = std::size_t{16} << 10;
// Long lines past this go to the pool's heavy share, and the others to its light one, so that
// they do not wait behind walks of whole trees.
constexpr std::size_t k_heavy_line_bytes = std::size_t{1} << 20;

TaskWeight weight_of_line(std::string_view line) {
  return line.size() > k_heavy_line_bytes ? TaskWeight::heavy : TaskWeight::light;
}

// Discards the header lines of a discovery request, then answers it.
asio::awaitable<Result<void>> answer_discovery(AnswerWriter& writer, LineReader& reader,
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
  co_return co_await writer.write(response);
}

// Gathered answers go out once they reach this much, even within a turn: a client that sends
// without reading holds no more than this beyond its socket's buffers.
constexpr std::size_t k_gathered_bytes = std::size_t{64} << 10;

// Asks for the answer to `line`; one ready at once is made straight after the answers already
// gathered, with no copy of its own. Whatever a throw left half made is cut off again. What the
// answer needs when it is not ready at once is kept on the heap, where it takes room only while
// the line is answered, rather than in the frame of every connection.
std::unique_ptr<PendingAnswer> answer_into_gathered(AnswerWriter& writer, std::string_view line,
                                                    EventLoop& loop) {
  std::string& gathered = writer.gathering();
  const std::size_t whole = gathered.size();
  std::optional<PendingAnswer> pending;
  try {
    pending = loop.services().answer_line(line, gathered);
  } catch (...) {
    gathered.resize(whole);
    throw;
  }
  if (!pending) return nullptr;
  return std::make_unique<PendingAnswer>(std::move(*pending));
}

// Why answer_lines_in_memory stopped, and the line it stopped at.
struct TurnStop {
  enum class Kind {
    wait_for_bytes,  // every line read is answered
    read_more,       // only the start of the next line is here
    flush,           // the gathered answers are at their bound
    yield,           // the connection has had its share of the loop
    pending,         // `line` needs `pending` before it has its answer
    long_line,       // `line` is to be checked, sorted and planned off the loop
    discovery,       // `line` is a discovery GET
    end,             // the stream ended
    failed,          // the connection ends with `outcome`
  };
  Kind kind;
  std::string_view line = {};
  std::unique_ptr<PendingAnswer> pending = {};
};

// Answers the lines already read as far as that can go without waiting. Not a coroutine, so
// that what it holds is not kept in the frame of every waiting connection.
TurnStop answer_lines_in_memory(LineReader& reader, AnswerWriter& writer, EventLoop& loop,
                                int& lines_this_turn, Result<void>& outcome) {
  using Kind = TurnStop::Kind;
  for (;;) {
    // A reset that came with the bytes read shows only on the next read or on a write: with
    // nothing to write before the next wait, the wait may not do without a read.
    Result<bool> must_wait = reader.must_wait_between_lines(
        writer.gathered() > 0 || writer.has_unsent() ? LineReader::Write::follows
                                                     : LineReader::Write::none);
    if (!must_wait) {
      outcome = std::move(must_wait).failure();
      return {Kind::failed};
    }
    if (*must_wait) return {Kind::wait_for_bytes};
    Result<std::optional<NextLine>> in_memory =
        reader.line_in_memory(k_max_line_bytes, k_long_line_bytes);
    if (!in_memory) {
      outcome = std::move(in_memory).failure();
      return {Kind::failed};
    }
    if (!*in_memory) return {Kind::read_more};
    const NextLine next = **in_memory;
    if (next.end == LineEnd::end_of_stream) return {Kind::end};
    if (next.end == LineEnd::over_bound) {
      outcome = fail("request line exceeds " + std::to_string(k_max_line_bytes) + " bytes");
      return {Kind::failed};
    }
    if (next.text.size() > k_long_line_bytes) return {Kind::long_line, next.text};
    if (is_blank(next.text)) continue;
    if (is_discovery_line(next.text)) return {Kind::discovery, next.text};
    if (is_refused_http_line(next.text)) {
      outcome = fail("HTTP request refused");
      return {Kind::failed};
    }
    if (std::unique_ptr<PendingAnswer> pending = answer_into_gathered(writer, next.text, loop)) {
      return {Kind::pending, next.text, std::move(pending)};
    }
    reader.release_line();
    if (++lines_this_turn == k_lines_per_turn) return {Kind::yield};
    if (writer.gathered() >= k_gathered_bytes) return {Kind::flush};
  }
}

// Sets aside the first window of a heavy answer, with `more` bytes besides: the whole window
// when the budget has it now, otherwise a small one, waited for in turn among small grants. An
// answer that turns out to need little (a small map, a warm-up) is then never queued behind
// large answers held by clients that read slowly; a large one goes on in small windows, and in
// larger ones once memory is back. False when the loop stops first.
asio::awaitable<bool> set_aside_first_window(EventLoop& loop, BudgetHold& hold, std::size_t more) {
  if (hold.try_grow(more + loop.answer_window())) co_return true;
  co_return co_await set_aside(loop, hold,
                               more + std::min(loop.answer_window(), MemoryBudget::k_small_grant));
}

// `line`, where it stays while the connection waits: the loop's buffer, where a short line may
// sit, is another connection's as soon as this one waits, so such a line is copied to `copy`.
std::string_view kept_line(const LineReader& reader, std::string_view line, std::string& copy) {
  if (reader.holds(line)) return line;
  copy.assign(line);
  return copy;
}

// Where a line is decoded and planned: on its loop, or for a long line on the pool.
enum class Planning { on_loop, off_loop };

// What planning made of a line off the loop: a ready answer, or what the answer still needs.
struct PlannedOffLoop {
  std::string ready;
  std::optional<PendingAnswer> pending;
};

// g++ 12 at -O2 takes the coroutine frame's own operator delete for a mismatch with its new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Answers a request line whose answer was not ready at once. A coroutine of its own, so that
// the answer takes room only while the line is answered, not in the frame that waits for the
// next line. A request that is still waiting for memory when the loop stops goes unanswered;
// the connection then ends.
asio::awaitable<Result<void>> answer_later(AnswerWriter& writer, LineReader& reader,
                                           std::string_view line,
                                           std::unique_ptr<PendingAnswer> pending,
                                           EventLoop& loop,
                                           Planning planning = Planning::on_loop) {
  const ConnectionServices& services = loop.services();
  MemoryBudget& budget = loop.state().budget();
  BudgetHold trees(budget);
  BudgetHold window(budget);
  bool window_set_aside = false;
  // A ready answer that planning off the loop made; otherwise the loop's buffer holds it.
  std::string ready_off_loop;
  std::string* ready = &loop.answer_buffer();
  if (pending && pending->plan) {
    std::string copy;
    const std::string_view kept = kept_line(reader, line, copy);
    // The window too, now: a request waits for memory once, holding no other grant.
    const bool fits = pending->memory <= budget.limit();
    if (fits) {
      const bool heavy = pending->weight == TaskWeight::heavy;
      const bool set = heavy ? co_await set_aside_first_window(loop, trees, pending->memory)
                             : co_await set_aside(loop, trees, pending->memory);
      if (!set) co_return Result<void>{};
      window = trees.split(trees.size() - std::min(trees.size(), pending->memory));
      // A grant is at most what one can be: what that left out of the window is taken past the
      // limit, for a heavy answer must have a first window to be made in.
      if (heavy && window.size() == 0) {
        window.resize(std::min(loop.answer_window(), MemoryBudget::k_small_grant));
      }
      window_set_aside = heavy;
    }
    std::function plan = std::move(pending->plan);
    pending.reset();
    std::optional<PendingAnswer> planned;
    if (planning == Planning::off_loop) {
      // The trees are built from the line where it is: nothing on the loop moves the reader's
      // own storage until the line is released.
      std::function<PlannedOffLoop()> task = [plan = std::move(plan), kept, fits] {
        PlannedOffLoop made;
        made.pending = plan(kept, made.ready, fits);
        return made;
      };
      Result<PlannedOffLoop> made =
          co_await run_off_loop<PlannedOffLoop>(std::move(task), services, weight_of_line(kept));
      if (!made) co_return std::move(made).failure();
      ready_off_loop = std::move(made->ready);
      ready = &ready_off_loop;
      planned = std::move(made->pending);
    } else {
      ready->clear();
      planned = plan(kept, *ready, fits);
    }
    if (planned) pending = std::make_unique<PendingAnswer>(std::move(*planned));
  }
  reader.release_line();
  if (!pending) co_return co_await writer.write(*ready);
  if (pending->weight == TaskWeight::heavy && !window_set_aside &&
      !co_await set_aside_first_window(loop, window, 0)) {
    co_return Result<void>{};
  }
  // The work may itself wait for memory, in the same line (a walk's file list): a forced grant
  // held meanwhile would keep every waiter from being forced, this request's own included, and
  // all would wait on one another for ever. The bytes stay held; neither hold grows until then.
  trees.give_up_forced();
  window.give_up_forced();
  std::function<EncodedAnswer()> work = [work = std::move(pending->work),
                                         first_window = window.size()]() mutable {
    return work(first_window);
  };
  Result<EncodedAnswer> answer = co_await run_off_loop<EncodedAnswer>(
      std::move(work), services, pending->weight, std::move(pending->exclusive_keys));
  // The work has consumed the request, and its trees with it.
  trees.release();
  if (!answer) co_return std::move(answer).failure();
  co_return co_await writer.write(std::move(*answer), std::move(window), pending->weight);
}

// What a long line comes to once checked and decoded off the loop.
struct LongLine {
  enum class Kind { invalid, blank, discovery, refused_http, planned };
  Kind kind = Kind::planned;
  PlannedOffLoop planned;
};

// Answers a line longer than k_long_line_bytes, whose UTF-8 is not checked yet. It is checked,
// sorted and decoded on the pool while the loop serves its other connections, and so are the
// trees it waits for memory for; only the waiting is the loop's. The line stays in the reader's
// own storage meanwhile, counted with it. Nothing for a blank line; a discovery GET is the
// caller's to answer, and comes back, where it stays until the next line.
asio::awaitable<Result<std::optional<std::string_view>>> answer_long_line(AnswerWriter& writer,
                                                                         LineReader& reader,
                                                                         std::string_view line,
                                                                         EventLoop& loop) {
  using Kind = LongLine::Kind;
  const ConnectionServices& services = loop.services();
  const std::string_view kept = reader.keep_line(line);
  std::function<LongLine()> task = [kept, &services] {
    LongLine made;
    if (!is_valid_utf8(kept)) {
      made.kind = Kind::invalid;
    } else if (is_blank(kept)) {
      made.kind = Kind::blank;
    } else if (is_discovery_line(kept)) {
      made.kind = Kind::discovery;
    } else if (is_refused_http_line(kept)) {
      made.kind = Kind::refused_http;
    } else {
      made.planned.pending = services.answer_line(kept, made.planned.ready);
    }
    return made;
  };
  Result<LongLine> made =
      co_await run_off_loop<LongLine>(std::move(task), services, weight_of_line(kept));
  if (!made) co_return std::move(made).failure();
  switch (made->kind) {
    case Kind::invalid:
      co_return fail("stream did not contain valid UTF-8");
    case Kind::refused_http:
      co_return fail("HTTP request refused");
    case Kind::discovery:
      co_return kept;
    case Kind::blank:
      reader.release_line();
      co_return std::nullopt;
    case Kind::planned:
      break;
  }
  std::optional<PendingAnswer>& pending = made->planned.pending;
  Result<void> answered;
  if (!pending) {
    reader.release_line();
    answered = co_await writer.write(made->planned.ready);
  } else {
    answered = co_await answer_later(writer, reader, kept,
                                     std::make_unique<PendingAnswer>(std::move(*pending)), loop,
                                     Planning::off_loop);
  }
  if (!answered) co_return std::move(answered).failure();
  co_return std::nullopt;
}

#pragma GCC diagnostic pop

// Reports the end of a connection. Made to work when memory is short: the line is then cut to
// what fits a buffer on the stack.
void report_connection_error(EventLoop& loop, const asio::ip::tcp::endpoint& peer,
                             std::string_view error) noexcept {
  try {
    const std::string line = "connection error from " + peer_text(peer) + ": " + std::string(error) + "\n";
    loop.report(line);
    return;
  } catch (...) {
  }
  char address[INET6_ADDRSTRLEN] = "?";
  const bool v6 = peer.address().is_v6();
  if (v6) {
    const auto bytes = peer.address().to_v6().to_bytes();
    ::inet_ntop(AF_INET6, bytes.data(), address, sizeof address);
  } else {
    const auto bytes = peer.address().to_v4().to_bytes();
    ::inet_ntop(AF_INET, bytes.data(), address, sizeof address);
  }
  char line[512];
  const int length = std::snprintf(line, sizeof line, "connection error from %s%s%s:%u: %.*s\n",
                                   v6 ? "[" : "", address, v6 ? "]" : "",
                                   static_cast<unsigned>(peer.port()),
                                   static_cast<int>(std::min<std::size_t>(error.size(), 400)),
                                   error.data());
  if (length > 0) {
    loop.report(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(length),
                                                             sizeof line - 1)));
  }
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

// g++ 12 at -O2 takes the coroutine frame's own operator delete for a mismatch with its new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
  AnswerWriter writer(socket, loop);
  Result<void> outcome;
  bool thrown = false;
  try {
    using Kind = TurnStop::Kind;
    std::size_t read_this_turn = 0;  // of unfinished lines, since the connection last yielded
    for (int lines_this_turn = 0;;) {
      TurnStop stop = answer_lines_in_memory(reader, writer, loop, lines_this_turn, outcome);
      if (stop.kind == Kind::discovery) {
        // Reading the header lines may wait.
        outcome = writer.flush_now();
        if (outcome) outcome = co_await answer_discovery(writer, reader, stop.line, loop);
        break;
      }
      if (stop.kind == Kind::pending || stop.kind == Kind::long_line) {
        // The answers before it go now rather than after its work.
        outcome = writer.flush_now();
        if (!outcome) break;
        if (stop.kind == Kind::pending) {
          outcome = co_await answer_later(writer, reader, stop.line, std::move(stop.pending), loop);
        } else {
          Result<std::optional<std::string_view>> discovery =
              co_await answer_long_line(writer, reader, stop.line, loop);
          if (discovery && *discovery) {
            outcome = co_await answer_discovery(writer, reader, **discovery, loop);
            break;
          }
          if (!discovery) outcome = std::move(discovery).failure();
        }
        if (!outcome) break;
        lines_this_turn = 0;
        continue;
      }
      // The turn's answers go out in one write before the connection waits, yields or ends,
      // and the next line is read only once they are all written. Answers made before a
      // failure go too, as they would have had each been written on its own.
      bool suspended = false;
      if (!writer.is_broken()) {
        Result<void> sent = writer.flush_now();
        if (sent && writer.has_unsent()) {
          suspended = true;
          sent = co_await writer.finish();
        }
        if (!sent) {
          if (outcome) outcome = std::move(sent);
          break;
        }
      }
      if (stop.kind == Kind::end || stop.kind == Kind::failed) break;
      if (suspended) {
        // The loop ran meanwhile: bytes that came are read before any wait.
        lines_this_turn = 0;
        if (stop.kind != Kind::read_more) continue;
      }
      if (stop.kind == Kind::flush) continue;
      if (stop.kind == Kind::yield) {
        lines_this_turn = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      if (stop.kind == Kind::read_more) {
        Result<std::optional<std::size_t>> more = co_await reader.read_more(k_max_line_bytes);
        if (!more) {
          outcome = std::move(more).failure();
          break;
        }
        if (!*more) break;
        // A client that sends a long line as fast as it is read must not hold its loop for
        // the whole line: after a read's worth the others have their turn.
        read_this_turn += **more;
        if (read_this_turn >= LineReader::k_most_read_bytes) {
          lines_this_turn = 0;
          read_this_turn = 0;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        continue;
      }
      lines_this_turn = 0;
      // A stopping loop closes connections that are between lines.
      if (loop.is_stopping()) break;
      const LineReader::IdleWait wait(reader);
      auto [error] = co_await async_wait_readable(socket, k_as_values);
      if (loop.is_stopping()) break;
      if (error) {
        outcome = fail(os_error_text(error));
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // Short enough to need no memory of its own.
    outcome = fail("out of memory");
    thrown = true;
  } catch (const std::exception&) {
    outcome = fail("internal failure");
    thrown = true;
  }
  // After a throw, only the gathered answers, which are whole, and not what waits, which may be
  // part of one; and without waiting.
  if (thrown && !writer.is_broken() && writer.gathered() > 0 && !writer.has_unsent()) {
    try {
      (void)writer.flush_now();
    } catch (const std::bad_alloc&) {
    }
  }

  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  if (!outcome) report_connection_error(loop, peer, outcome.error());
}
#pragma GCC diagnostic pop

}  // namespace adapter
