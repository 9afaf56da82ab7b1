#include "transport/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/failing_allocations.hpp"
#include "support/loopback_client.hpp"
#include "support/tcp_counts.hpp"

namespace adapter {
namespace {

using asio::ip::tcp;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::LoopbackClient;
using namespace std::chrono_literals;

// The service's default limits under a budget of 1 GiB, where a quarter is more than the window.
constexpr ConnectionLimits k_test_limits{
    .line_timeout = 5min, .write_timeout = 5min, .answer_window = std::size_t{4} << 20};

// Echoes the line as the request id of an answer shaped like the service's, so that each answer
// shows which line it belongs to.
std::string answer_to(std::string_view line) {
  std::string bytes = R"({"version":"v0","request_id":)";
  write_json_string(line.size() > 64 ? "long:" + std::to_string(line.size()) : std::string(line),
                    bytes);
  bytes += R"(,"trace_id":"t","status":"ok","data":null,"error":null,"fallback_used":false,)";
  bytes += R"("cost":{}})";
  return bytes + "\n";
}

// The echo answer sent in pieces: the text up to the request id, the id in blocks of at most
// three bytes, the rest as the tail.
EncodedAnswer answer_in_blocks(std::string_view line) {
  const std::string whole = answer_to(line);
  const std::size_t id_at = whole.find(R"("request_id":)") + 13;
  const std::size_t id_end = whole.find(R"(,"trace_id")");
  EncodedAnswer answer{whole.substr(0, id_at), {}, whole.substr(id_end)};
  for (std::size_t at = id_at; at < id_end; at += 3) {
    answer.blocks.push_back(whole.substr(at, std::min<std::size_t>(3, id_end - at)));
  }
  return answer;
}

// handle_connection behind a loopback listener, with collaborators that record their calls.
class Connection : public testing::Test {
 protected:
  Connection() {
    services_.answer_line = [this](std::string_view line,
                                   std::string& answer) -> std::optional<PendingAnswer> {
      // A failure asked for by the line before ends where this line begins.
      if (testing_support::allocation_failed()) ++failed_allocations_;
      testing_support::fail_allocation(0);
      if (line.starts_with("held")) return answer_when_released(line, answer);
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      if (line.starts_with("fail ")) return failing_after(line, answer);
      if (line.starts_with("blocks")) {
        return PendingAnswer{
            .work = [text = std::string(line)](std::size_t) { return answer_in_blocks(text); }};
      }
      if (line.starts_with("stream")) return streamed_answer(line);
      if (line.starts_with("trees")) return answer_after_memory(line);
      if (line.starts_with("hash")) {
        answer += answer_to(hash_id(line));
        return std::nullopt;
      }
      if (!line.starts_with("slow")) {
        answer += answer_to(line);
        return std::nullopt;
      }
      return PendingAnswer{.work = [this, text = std::string(line)](std::size_t) {
        on_loop_thread_ = std::this_thread::get_id() == runner_.get_id();
        release_.wait();
        return EncodedAnswer{answer_to(text), {}, {}};
      }};
    };
    services_.run_blocking = [this](std::function<void()> task, TaskWeight,
                                    std::vector<std::string>) {
      std::lock_guard lock(mutex_);
      workers_.emplace_back([task = std::move(task), open = pool_held_ ? pool_open_ : std::shared_future<void>()] {
        if (open.valid()) open.wait();
        task();
      });
      ++handed_over_;
    };
    services_.discovery = [](std::string_view target) {
      return HttpAnswer{target == "/health" ? std::uint16_t{200} : std::uint16_t{404},
                        "{\"t\":\"" + std::string(target) + "\",\"x\":\"\xC3\xA9\"}"};
    };
    services_.report_failure = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      failures_ += line;
      failure_reported_.notify_all();
    };
    asio::co_spawn(loop_.context(), accept_forever(), asio::detached);
    runner_ = std::thread([this] { loop_.run(); });
  }

  ~Connection() override {
    release_slow_work();
    open_pool();
    join_workers();
    loop_.stop();
    runner_.join();
  }

  // Joins the blocking work's threads, also those that start meanwhile; without the lock, which
  // the work may need.
  void join_workers() {
    for (;;) {
      std::vector<std::thread> started;
      {
        std::lock_guard lock(mutex_);
        started.swap(workers_);
      }
      if (started.empty()) return;
      for (std::thread& worker : started) worker.join();
    }
  }

  void release_slow_work() {
    if (!released_) release_promise_.set_value();
    released_ = true;
  }

  // Work handed over from now on waits until open_pool().
  void hold_pool() { pool_held_ = true; }
  void open_pool() {
    if (pool_held_.exchange(false)) pool_promise_.set_value();
  }

  // Goes on through a failed allocation, which tests make on the loop's thread on purpose.
  asio::awaitable<void> accept_forever() {
    for (;;) {
      try {
        tcp::endpoint peer;
        auto [error, socket] = co_await acceptor_.async_accept(
            peer, asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;
        last_socket_fd_ = socket.native_handle();
        asio::co_spawn(loop_.context(), handle_connection(std::move(socket), peer, loop_),
                       asio::detached);
      } catch (const std::bad_alloc&) {
      }
    }
  }

  // "fail N" and "fail N work": answered at once or by work, and from there on the Nth
  // allocation on the loop's thread fails, until the next line.
  std::optional<PendingAnswer> failing_after(std::string_view line, std::string& answer) {
    const std::size_t nth = std::stoull(std::string(line.substr(5)));
    if (!line.ends_with("work")) {
      answer += answer_to(line);
      testing_support::fail_allocation(nth);
      return std::nullopt;
    }
    PendingAnswer pending{.work = [text = std::string(line)](std::size_t) {
      return EncodedAnswer{answer_to(text), {}, {}};
    }};
    testing_support::fail_allocation(nth);
    return pending;
  }

  // "stream N [B]" (or "stream-fail N", "stream-held N"): an answer of a head, N bytes made a
  // room at a time as the client takes them in blocks of B bytes (1000 unless given), and a
  // tail; "stream-fail" fails after half of them, and "stream-held" makes its second room only
  // once slow work is released.
  PendingAnswer streamed_answer(std::string_view line) {
    const bool fails = line.starts_with("stream-fail");
    const bool held = line.starts_with("stream-held");
    std::istringstream words{std::string(line.substr(line.find(' ') + 1))};
    std::size_t total = 0;
    std::size_t block = 1000;
    words >> total >> block;
    auto made = std::make_shared<std::size_t>(0);
    AnswerRefill more = [this, made, total, block, fails, held](std::vector<std::string>& blocks,
                                                                std::size_t room) -> Result<bool> {
      refill_rooms_.push_back(room);
      if (held && refill_rooms_.size() > 1) release_.wait();
      most_held_ = std::max(most_held_.load(), state_.budget().in_use());
      if (fails && *made >= total / 2) return fail("the tree changed");
      const std::size_t bytes = std::min(room, total - *made);
      for (std::size_t at = 0; at < bytes; at += block) {
        blocks.emplace_back(std::min(block, bytes - at), 'x');
      }
      *made += bytes;
      produced_ = *made;
      return *made == total;
    };
    return PendingAnswer{.work =
                             [more](std::size_t) {
                               return EncodedAnswer{"head", {std::string(10, 'b')}, "tail\n", more};
                             },
                         .weight = TaskWeight::heavy};
  }

  // "trees N": an answer that needs N bytes set aside first; it names the line it was planned
  // with again, and whether the memory was granted.
  PendingAnswer answer_after_memory(std::string_view line) {
    return PendingAnswer{.memory = std::stoull(std::string(line.substr(line.find(' ') + 1))),
                         .plan = [this](std::string_view again, std::string& ready,
                                        bool granted) -> std::optional<PendingAnswer> {
                           ready =
                               answer_to(std::string(again) + (granted ? " granted" : " refused"));
                           held_while_planned_ = state_.budget().in_use();
                           planned_on_loop_ = std::this_thread::get_id() == runner_.get_id();
                           return std::nullopt;
                         }};
  }

  // "held...": answered at once, but only once slow work is released, with an id that tells its
  // bytes as they are then; notes whether it was answered on the loop's thread. Without the
  // lock, which others need meanwhile.
  std::optional<PendingAnswer> answer_when_released(std::string_view line, std::string& answer) {
    answered_on_loop_ = std::this_thread::get_id() == runner_.get_id();
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    {
      std::lock_guard lock(held_mutex_);
      held_ = true;
    }
    held_changed_.notify_all();
    release_.wait();
    answer += answer_to(held_id(line));
    return std::nullopt;
  }

  static std::string held_id(std::string_view line) {
    return "held:" + std::to_string(std::hash<std::string_view>{}(line));
  }
  static std::string hash_id(std::string_view line) {
    return "hash:" + std::to_string(std::hash<std::string_view>{}(line));
  }

  // Until a "held" line waits in answer_line, or time is up.
  bool wait_until_held() {
    std::unique_lock lock(held_mutex_);
    return held_changed_.wait_for(lock, 10s, [&] { return held_; });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The failure lines reported so far, once `count` line feeds have arrived or time is up.
  std::string failures(std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    failure_reported_.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count(failures_.begin(), failures_.end(), '\n')) >=
             count;
    });
    return failures_;
  }

  std::string failure_of(const LoopbackClient& client, std::string_view description) {
    return "connection error from 127.0.0.1:" + std::to_string(client.local_port()) + ": " +
           std::string(description) + "\n";
  }

  std::mutex mutex_;
  std::condition_variable failure_reported_;
  std::vector<std::string> lines_;
  std::string failures_;
  std::atomic<int> last_socket_fd_{-1};
  std::vector<std::thread> workers_;  // the blocking work's threads
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  bool released_ = false;
  std::promise<void> pool_promise_;
  std::shared_future<void> pool_open_ = pool_promise_.get_future().share();
  std::atomic<bool> pool_held_{false};
  std::atomic<int> handed_over_{0};  // tasks given to run_blocking
  std::atomic<bool> on_loop_thread_{false};
  // The refills of streamed answers, on the worker threads one at a time.
  std::vector<std::size_t> refill_rooms_;
  std::atomic<std::size_t> most_held_{0};
  std::atomic<std::size_t> produced_{0};
  std::atomic<std::size_t> held_while_planned_{0};
  std::atomic<bool> planned_on_loop_{true};
  std::atomic<bool> answered_on_loop_{true};
  std::mutex held_mutex_;  // guards held_
  std::condition_variable held_changed_;
  bool held_ = false;
  std::atomic<int> failed_allocations_{0};
  // Before the loop: its connections refer to them.
  ConnectionServices services_;
  MemoryBudget budget_{std::size_t{1} << 30};
  TransportState state_{budget_};
  // Joins the work that connections hand over as the loop drops them (storage given back as
  // they end), once the loop is gone and while the budget is still there.
  struct LateWorkers {
    Connection& fixture;
    ~LateWorkers() { fixture.join_workers(); }
  } late_workers_{*this};
  EventLoop loop_{services_, state_, k_test_limits};
  tcp::acceptor acceptor_{loop_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread runner_;
};

TEST_F(Connection, AnswersPipelinedLinesInOrderAndSkipsBlankOnes) {
  LoopbackClient client(port());
  ASSERT_TRUE(client.send(
      "a\r\n\n \t\n\xE3\x80\x80\n\xC2\x85\xC2\xA0\r\nb\nget /health HTTP/1.1\nGET\t/health\n"));
  for (const std::string_view line : {"a", "b", "get /health HTTP/1.1", "GET\t/health"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(client.read_line().value_or("<none>") + "\n", answer_to(line));
  }
  // Still open: a last line without a line feed is answered once the client stops sending.
  ASSERT_TRUE(client.send("c"));
  client.shutdown_write();
  EXPECT_EQ(client.read_to_end(), answer_to("c"));
  EXPECT_THAT(lines(), ElementsAre("a", "b", "get /health HTTP/1.1", "GET\t/health", "c"));
  EXPECT_EQ(failures(0), "");
}

TEST_F(Connection, AnswersLinesThatArriveTogetherInOneWrite) {
  LoopbackClient client(port());
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(client.send(lines));
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(client.read_line().value_or("<none>") + "\n", answer_to("line " + std::to_string(i)));
  }
  EXPECT_EQ(testing_support::data_segments_sent(last_socket_fd_), 1u);
  // The next turn's answers go in a write of their own, after the work that came between.
  ASSERT_TRUE(client.send("before\nblocks\nafter\n"));
  for (const std::string_view line : {"before", "blocks", "after"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(client.read_line().value_or("<none>") + "\n", answer_to(line));
  }
}

TEST_F(Connection, AClientThatNeverReadsHoldsOneBatchOfAnswersAndLosesNone) {
  // A raw socket with small buffers, so that its sends stop at "would block" soon.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  const int small = 16 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
              errno == EINPROGRESS);
  pollfd writable{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&writable, 1, 10000), 1);
  // Until the service stops reading, because its answers fill the socket, and ours fills up.
  std::string sent;
  std::string line;
  for (int i = 0, stalls = 0; stalls < 20;) {
    if (line.empty()) line = "n " + std::to_string(i++) + std::string(50, '.') + "\n";
    const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent.append(line, 0, static_cast<std::size_t>(n));
      line.erase(0, static_cast<std::size_t>(n));
      stalls = 0;
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      ++stalls;
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_LT(sent.size(), std::size_t{64} << 20) << "the service never stopped reading";
  // What the service made and the kernel does not hold waits in the service: one batch of
  // gathered answers at most, with the one answer that took it past its size.
  std::size_t made = 0;
  for (const std::string& answered : lines()) made += answer_to(answered).size();
  const std::optional<std::size_t> in_kernel_out =
      testing_support::unacknowledged_bytes(last_socket_fd_);
  const std::optional<std::size_t> in_kernel_in = testing_support::unread_bytes(fd);
  ASSERT_TRUE(in_kernel_out && in_kernel_in);
  ASSERT_GE(made, *in_kernel_out + *in_kernel_in);
  EXPECT_LE(made - *in_kernel_out - *in_kernel_in,
            (std::size_t{64} << 10) + answer_to(sent).size());
  // A line cut short by the stall is answered as the last one, once sending ends.
  std::string expected;
  for (std::size_t at = 0; at < sent.size();) {
    const std::size_t feed = std::min(sent.find('\n', at), sent.size());
    expected += answer_to(std::string_view(sent).substr(at, feed - at));
    at = feed + 1;
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  for (char buffer[65536];;) {
    pollfd readable{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "answers stopped after " << received.size();
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "answers out of order or cut";
}

TEST_F(Connection, RunsBlockingWorkOffTheLoopAndKeepsRequestOrder) {
  LoopbackClient waiting(port());
  ASSERT_TRUE(waiting.send("slow 1\nafter\n"));
  // The loop serves another connection while the first one's work blocks.
  LoopbackClient other(port());
  ASSERT_TRUE(other.send("other\n"));
  EXPECT_EQ(other.read_line().value_or("<none>") + "\n", answer_to("other"));
  release_slow_work();
  EXPECT_EQ(waiting.read_line().value_or("<none>") + "\n", answer_to("slow 1"));
  EXPECT_EQ(waiting.read_line().value_or("<none>") + "\n", answer_to("after"));
  EXPECT_FALSE(on_loop_thread_);
  EXPECT_EQ(failures(0), "");
}

// A long line would hold its loop for as long as it takes to decode (a second for 60 MiB): its
// decoding is work like any other, and the loop serves its other connections meanwhile.
TEST_F(Connection, DecodesALongLineOffTheLoopWhileItsNeighboursAreAnswered) {
  // Short enough to arrive in the loop's buffer, which the neighbours' lines then pass through.
  std::string long_line = "held";
  for (int i = 0; long_line.size() < 30000; ++i) long_line += std::to_string(i);
  LoopbackClient heavy(port());
  ASSERT_TRUE(heavy.send("short\n"));
  EXPECT_EQ(heavy.read_line().value_or("<none>") + "\n", answer_to("short"));
  ASSERT_TRUE(heavy.send(long_line + "\nafter\n"));
  ASSERT_TRUE(wait_until_held());
  LoopbackClient light(port());
  for (const std::string_view line : {"a", "b"}) {
    ASSERT_TRUE(light.send(std::string(line) + "\n"));
    EXPECT_EQ(light.read_line().value_or("<none>") + "\n", answer_to(line));
  }
  release_slow_work();
  for (const std::string& line : {held_id(long_line), std::string("after")}) {
    EXPECT_EQ(heavy.read_line().value_or("<none>") + "\n", answer_to(line));
  }
  EXPECT_FALSE(answered_on_loop_);
  EXPECT_EQ(failures(0), "");
}

std::string varied_line(std::string_view head, std::size_t size) {
  std::string line(head);
  for (std::size_t i = 0; line.size() < size; ++i) line += std::to_string(i * 7919 % 100003);
  return line;
}

// The storage of a line that fills the loop's buffer is made on the pool. Meanwhile the loop
// goes on, and another connection that takes the buffer has the line's bytes copied out first.
TEST_F(Connection, KeepsALongLinesBytesWhileItsStorageIsMade) {
  const std::string line = varied_line("hash", 200000);
  LoopbackClient heavy(port());
  LoopbackClient light(port());
  hold_pool();
  ASSERT_TRUE(heavy.send(line + "\nafter\n"));
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       handed_over_ == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(handed_over_, 1);
  ASSERT_TRUE(light.send("between\n"));
  EXPECT_EQ(light.read_line().value_or("<none>") + "\n", answer_to("between"));
  open_pool();
  EXPECT_EQ(heavy.read_line().value_or("<none>") + "\n", answer_to(hash_id(line)));
  EXPECT_EQ(heavy.read_line().value_or("<none>") + "\n", answer_to("after"));
}

// A long line's storage grows on the pool while its bytes keep coming and other connections
// take the loop's buffer: every byte must arrive where it belongs.
TEST_F(Connection, ALongLineArrivesWholeHoweverItIsSent) {
  for (const std::size_t size : {std::size_t{70000}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    const std::string line = varied_line("hash", size);
    LoopbackClient heavy(port());
    LoopbackClient light(port());
    std::size_t sent = 0;
    for (std::size_t piece = 1; sent < line.size(); piece = piece * 3 + 1) {
      const std::size_t now = std::min(piece, line.size() - sent);
      ASSERT_TRUE(heavy.send(std::string_view(line).substr(sent, now)));
      sent += now;
      ASSERT_TRUE(light.send("between\n"));
      ASSERT_EQ(light.read_line().value_or("<none>") + "\n", answer_to("between"));
    }
    ASSERT_TRUE(heavy.send("\nafter\n"));
    EXPECT_EQ(heavy.read_line(30s).value_or("<none>") + "\n", answer_to(hash_id(line)));
    EXPECT_EQ(heavy.read_line().value_or("<none>") + "\n", answer_to("after"));
  }
  EXPECT_EQ(failures(0), "");
}

TEST_F(Connection, PlansALongLineThatWaitsForMemoryOffTheLoop) {
  const std::string padded = "trees 5000 " + std::string(100000, 'p');
  LoopbackClient client(port());
  ASSERT_TRUE(client.send(padded + "\n"));
  EXPECT_EQ(client.read_line().value_or("<none>") + "\n", answer_to(padded + " granted"));
  EXPECT_FALSE(planned_on_loop_);
  // The trees' memory, and the line in the reader's own storage.
  EXPECT_GE(held_while_planned_, 5000u + padded.size());
}

// What the loop checks of a short line, the pool checks of a long one, to the same effect.
TEST_F(Connection, ChecksALongLineAsItDoesAShortOne) {
  const std::string pad(20000, 'x');
  struct Case {
    std::string sent;
    std::string received;
    std::string failure;  // empty: none
  };
  const Case cases[] = {
      {"ok\n" + pad + "\xFF\nnever\n", answer_to("ok"), "stream did not contain valid UTF-8"},
      {std::string(20000, ' ') + "\t\xE3\x80\x80\nb\n", answer_to("b"), ""},
      {"POST /" + pad + " HTTP/1.1\r\nnever\n", "", "HTTP request refused"},
  };
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    LoopbackClient client(port());
    ASSERT_TRUE(client.send(c.sent));
    if (c.failure.empty()) {
      EXPECT_EQ(client.read_line().value_or("<none>") + "\n", c.received);
    } else {
      EXPECT_EQ(client.read_to_end(), c.received);
      EXPECT_THAT(failures(++reported), testing::EndsWith(failure_of(client, c.failure)));
    }
  }
  // A discovery GET, however long, is answered in HTTP.
  LoopbackClient discovery(port());
  ASSERT_TRUE(discovery.send("GET /" + pad + " HTTP/1.1\r\n\r\nnever\n"));
  EXPECT_THAT(discovery.read_to_end(), testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(lines(), ElementsAre("ok", "b"));
}

TEST_F(Connection, SendsAnAnswerInBlocksWholeAndInOrder) {
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("blocks of an answer\nafter\nblocks\n"));
  for (const std::string_view line : {"blocks of an answer", "after", "blocks"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(client.read_line().value_or("<none>") + "\n", answer_to(line));
  }
}

TEST_F(Connection, AClientGoneDuringBlockingWorkEndsOnlyItsConnection) {
  {
    LoopbackClient gone(port());
    ASSERT_TRUE(gone.send("slow gone\n"));
    ASSERT_TRUE(gone.send(std::string(100000, 'x')));  // an unfinished line behind it
    gone.reset();
  }
  LoopbackClient other(port());
  ASSERT_TRUE(other.send("other\n"));
  EXPECT_EQ(other.read_line().value_or("<none>") + "\n", answer_to("other"));
  release_slow_work();
  LoopbackClient next(port());
  ASSERT_TRUE(next.send("slow next\n"));
  EXPECT_EQ(next.read_line().value_or("<none>") + "\n", answer_to("slow next"));
}

TEST_F(Connection, MakesALargeAnswerAWindowAtATimeAsTheClientTakesIt) {
  constexpr std::size_t k_total = std::size_t{64} << 20;
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("stream " + std::to_string(k_total) + "\nafter\n"));
  // Not read yet: what is made stops at what the window and the sockets hold.
  std::size_t seen = 0;
  for (int settled = 0; settled < 5;) {
    std::this_thread::sleep_for(100ms);
    settled = produced_ == seen ? settled + 1 : 0;
    seen = produced_;
  }
  EXPECT_LT(seen, std::size_t{32} << 20);
  const std::string answer = client.read_line(60s).value_or("<none>");
  ASSERT_EQ(answer.size(), 4 + 10 + k_total + 4);
  EXPECT_EQ(answer.substr(0, 14), "headbbbbbbbbbb");
  EXPECT_EQ(answer.substr(answer.size() - 4), "tail");
  EXPECT_EQ(answer.find_first_not_of('x', 14), answer.size() - 4);
  EXPECT_EQ(client.read_line().value_or("<none>") + "\n", answer_to("after"));
  const std::size_t window = loop_.answer_window();
  // Each refill had at least half the window, and what waited never passed the window by
  // more than a refill's last piece.
  for (const std::size_t room : refill_rooms_) EXPECT_GE(room, window / 2);
  EXPECT_GT(refill_rooms_.size(), k_total / window);
  EXPECT_LE(most_held_, window + 1000);
  EXPECT_EQ(failures(0), "");
}

TEST_F(Connection, WritesWhatWaitsWhileTheNextWindowIsMade) {
  // A small send buffer, so that what the client gets is what the writer let go of.
  acceptor_.set_option(asio::socket_base::send_buffer_size(16384));
  constexpr std::size_t k_total = std::size_t{64} << 20;
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("stream-held " + std::to_string(k_total) + "\n"));
  // Bytes until `quiet` passes without any, or the answer's line feed.
  std::size_t received = 0;
  const auto receive = [&](int quiet_ms) {
    char buffer[65536];
    for (;;) {
      pollfd ready{client.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, quiet_ms) <= 0) return;
      const ssize_t got = ::recv(client.native_handle(), buffer, sizeof buffer, 0);
      if (got <= 0) return;
      received += static_cast<std::size_t>(got);
      if (buffer[got - 1] == '\n') return;
    }
  };
  // While the second window is being made (it waits here), the first reaches the client whole.
  receive(1000);
  EXPECT_EQ(received, 4 + 10 + produced_);
  EXPECT_GE(produced_, loop_.answer_window() / 2);
  release_slow_work();
  receive(10000);
  EXPECT_EQ(received, 4 + 10 + k_total + 5);
  EXPECT_EQ(failures(0), "");
}

TEST_F(Connection, ALargeAnswerItsClientDoesNotReadHoldsAWindowNotWhatTheSocketsTook) {
  // Large blocks are mapped on their own and counted apart.
  const auto in_use = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const std::size_t before = in_use();
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("stream 268435456 1048576\n"));
  std::size_t seen = 0;
  for (int settled = 0; settled < 5;) {
    std::this_thread::sleep_for(100ms);
    settled = produced_ == seen ? settled + 1 : 0;
    seen = produced_;
  }
  // The sockets took megabytes of it; their blocks must be gone, not kept behind the front.
  ASSERT_GT(seen, loop_.answer_window());
  const std::size_t held = in_use() - before;
  EXPECT_LT(held, loop_.answer_window() + (std::size_t{2} << 20)) << seen << " bytes made";
}

TEST_F(Connection, ARefillThatFailsEndsTheConnectionMidAnswer) {
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("stream-fail 50000000\nnever\n"));
  const std::string received = client.read_to_end(60s);
  EXPECT_TRUE(received.starts_with("headbbbbbbbbbbxxx"));
  // What was made before the failure, but what still waited then is dropped.
  EXPECT_GE(received.size(), 25000000u - loop_.answer_window());
  EXPECT_EQ(received.find('\n'), std::string::npos);  // no line end: the answer is cut short
  EXPECT_EQ(failures(), failure_of(client, "the tree changed"));
  EXPECT_THAT(lines(), ElementsAre("stream-fail 50000000"));
}

TEST_F(Connection, ALineWaitsForTheMemoryItsAnswerNeeds) {
  const std::size_t limit = state_.budget().limit();
  state_.budget().take(limit - 1000);
  LoopbackClient waiting(port());
  ASSERT_TRUE(waiting.send("trees 5000 of a short line\n"));
  // Meanwhile the loop serves others, whose lines pass through the buffer the short line sat in.
  LoopbackClient other(port());
  ASSERT_TRUE(other.send("other line that takes the buffer\n"));
  EXPECT_EQ(other.read_line().value_or("<none>") + "\n", answer_to("other line that takes the buffer"));
  EXPECT_EQ(waiting.read_line(300ms), std::nullopt);
  state_.budget().give_back(limit - 1000);
  EXPECT_EQ(waiting.read_line().value_or("<none>") + "\n",
            answer_to("trees 5000 of a short line granted"));
  EXPECT_GE(held_while_planned_, 5000u);
  // More than the whole budget is never granted; the line is still answered.
  ASSERT_TRUE(waiting.send("trees " + std::to_string(limit + 1) + "\n"));
  EXPECT_EQ(waiting.read_line().value_or("<none>") + "\n",
            answer_to("trees " + std::to_string(limit + 1) + " refused"));
  EXPECT_EQ(failures(0), "");
}

TEST_F(Connection, AFailedAllocationEndsOnlyTheWorkAtHand) {
  // Every allocation on the loop's thread between one line and the next, in turn: the line is
  // answered, or its connection ends; the loop goes on, and so does every other connection.
  LoopbackClient bystander(port());
  for (const std::string_view kind : {"", " work"}) {
    for (std::size_t nth = 1; nth <= 80; ++nth) {
      SCOPED_TRACE(testing::Message() << "fail " << nth << kind);
      {
        LoopbackClient client(port());
        const std::string line = "fail " + std::to_string(nth) + std::string(kind);
        ASSERT_TRUE(client.send(line + "\nafter\n"));
        const std::optional<std::string> first = client.read_line();
        if (first) {
          EXPECT_EQ(*first + "\n", answer_to(line));
          const std::optional<std::string> second = client.read_line();
          if (second) {
            EXPECT_EQ(*second + "\n", answer_to("after"));
          }
        }
        if (!first || client.is_closed()) {
          EXPECT_TRUE(client.wait_for_close()) << "a hang";
        }
      }
      ASSERT_TRUE(bystander.send("check\n"));
      ASSERT_EQ(bystander.read_line().value_or("<none>") + "\n", answer_to("check"));
    }
  }
  // The sweep reached allocations that failed, not only lines that made too few.
  EXPECT_GE(failed_allocations_, 8);
}

TEST_F(Connection, AnswersDiscoveryInHttpAndCloses) {
  constexpr std::string_view health =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\n\r\n{\"t\":\"/health\",\"x\":\"\xC3\xA9\"}";
  struct Case {
    std::string_view request;
    std::string expected;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", std::string(health)},
      {"GET /health\n\n", std::string(health)},
      {"GET /nothing HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Content-Length: 25\r\nConnection: close\r\n\r\n{\"t\":\"/nothing\",\"x\":\"\xC3\xA9\"}"},
      {"GET  /methods  HTTP/1.1\r\n \t\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Content-Length: 25\r\nConnection: close\r\n\r\n{\"t\":\"/methods\",\"x\":\"\xC3\xA9\"}"},
      {"GET \r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Content-Length: 18\r\nConnection: close\r\n\r\n{\"t\":\"/\",\"x\":\"\xC3\xA9\"}"},
      // Headers are not interpreted: a Host header is fine here, a body is not read.
      {"GET /health HTTP/1.1\r\nContent-Length: 6\r\nHost: a\r\n\r\n", std::string(health)},
      {"x\nGET /health HTTP/1.1\r\n\r\n", answer_to("x") + std::string(health)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.request)));
    LoopbackClient client(port());
    ASSERT_TRUE(client.send(c.request));
    EXPECT_EQ(client.read_to_end(), c.expected);
  }
  EXPECT_THAT(lines(), ElementsAre("x"));
  EXPECT_EQ(failures(0), "");
}

TEST_F(Connection, DiscoveryHeadersMayEndWithTheStream) {
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: y"));
  client.shutdown_write();
  EXPECT_THAT(client.read_to_end(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Connection, LinesAfterADiscoveryRequestAreNotRead) {
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\nnext\n"));
  EXPECT_THAT(client.read_to_end(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(Connection, RefusesHttpRequestsOtherThanDiscovery) {
  const std::string_view refused[] = {"POST / HTTP/1.1",      "PUT /x HTTP/1.0",
                                      "OPTIONS * HTTP/1.1",   "DELETE /a?b=c HTTP/1.9",
                                      "Host: 127.0.0.1:8787", "hOsT:x"};
  std::size_t reported = 0;
  for (const std::string_view line : refused) {
    SCOPED_TRACE(line);
    LoopbackClient client(port());
    ASSERT_TRUE(client.send("first\n" + std::string(line) + "\r\n{\"body\":1}\n"));
    EXPECT_EQ(client.read_to_end(), answer_to("first"));
    EXPECT_THAT(failures(++reported),
                testing::EndsWith(failure_of(client, "HTTP request refused")));
  }
  EXPECT_EQ(lines(), std::vector<std::string>(std::size(refused), "first"));
}

TEST(IsRefusedHttpLine, MatchesOnlyTheExactRequestLineShapeOrAHostHeader) {
  for (const std::string_view line : {"POST / HTTP/1.1", "PATCH /a/b HTTP/1.0", "X * HTTP/1.7",
                                      "HOST:", "host: example.org", "Host:x"}) {
    EXPECT_TRUE(is_refused_http_line(line)) << line;
  }
  for (const std::string_view line :
       {"post / HTTP/1.1", "Post / HTTP/1.1", "POST  / HTTP/1.1", "POST / HTTP/1.1 ",
        "POST / HTTP/1.", "POST / HTTP/1.x", "POST / HTTP/2", "POST / HTTP/1.10", "POST /",
        "POST  HTTP/1.1", "POST\t/ HTTP/1.1", "P0ST / HTTP/1.1", " Host: x", "Hostname: x", "Host",
        "{\"version\":\"v0\"}", ""}) {
    EXPECT_FALSE(is_refused_http_line(line)) << line;
  }
}

TEST_F(Connection, EndsOnInvalidUtf8WithoutAnswering) {
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("ok\nbad\xFF\nnever\n"));
  EXPECT_EQ(client.read_to_end(), answer_to("ok"));
  EXPECT_EQ(failures(), failure_of(client, "stream did not contain valid UTF-8"));
  EXPECT_THAT(lines(), ElementsAre("ok"));
}

TEST_F(Connection, BoundsDiscoveryHeaders) {
  const std::string request = "GET /health HTTP/1.1\r\n";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "H: v\r\n";
  struct Case {
    std::string headers;
    std::string_view failure;  // empty: answered
  };
  const Case cases[] = {
      {hundred, ""},
      {hundred + "H: v\r\n", "request headers exceed 100 lines"},
      {std::string(65536, 'h') + "\r\n", ""},
      {std::string(40000, 'h') + "\r\n" + std::string(25537, 'h') + "\r\n",
       "request headers exceed 65536 bytes"},
      {std::string(1 << 20, 'h'), "request headers exceed 65536 bytes"},
  };
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    LoopbackClient client(port());
    // The bound must end the connection by itself: the client neither ends the line nor leaves.
    ASSERT_TRUE(client.send(request + c.headers + (c.failure.empty() ? "\r\n" : "")));
    if (c.failure.empty()) {
      EXPECT_THAT(client.read_to_end(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    } else {
      EXPECT_EQ(client.read_to_end(), "");
      EXPECT_THAT(failures(++reported), testing::EndsWith(failure_of(client, c.failure)));
    }
  }
}

TEST_F(Connection, BoundsTheRequestLineAt64MiB) {
  const std::string at_bound(k_max_line_bytes, 'x');
  LoopbackClient within(port());
  ASSERT_TRUE(within.send(at_bound + "\r\nnext\n"));
  EXPECT_EQ(within.read_line(30s),
            "{\"version\":\"v0\",\"request_id\":\"long:67108864\","
            "\"trace_id\":\"t\",\"status\":\"ok\",\"data\":null,"
            "\"error\":null,\"fallback_used\":false,\"cost\":{}}");
  EXPECT_EQ(within.read_line().value_or("") + "\n", answer_to("next"));

  LoopbackClient beyond(port());
  ASSERT_TRUE(beyond.send(at_bound + "xy"));  // no line feed: the bound alone ends it
  EXPECT_EQ(beyond.read_to_end(30s), "");
  EXPECT_EQ(failures(), failure_of(beyond, "request line exceeds 67108864 bytes"));
}

TEST_F(Connection, TurnsOffNagleOnAcceptedSockets) {
  LoopbackClient client(port());
  ASSERT_TRUE(client.send("a\n"));
  ASSERT_TRUE(client.read_line());  // the connection is set up and still open
  int on = 0;
  socklen_t length = sizeof on;
  ASSERT_EQ(::getsockopt(last_socket_fd_, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  EXPECT_EQ(on, 1);
}

TEST(PeerText, PutsIpv6AddressesInBrackets) {
  using asio::ip::make_address;
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("127.0.0.1"), 40000)), "127.0.0.1:40000");
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("::1"), 5)), "[::1]:5");
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("::ffff:10.0.0.1"), 80)), "[::ffff:10.0.0.1]:80");
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("fe80::1"), 65535)), "[fe80::1]:65535");
}

}  // namespace
}  // namespace adapter
