/*
 * Starts the real service as a child process and talks to it over loopback TCP, checking answers,
 * connection endings and what it writes to stderr. Tests on the shared fixture each get a process
 * of their own, while the descriptor and load tests start theirs directly. The usual path is to
 * send one or more request lines, read the answers back and match them by request id. Cases that
 * break a connection then open a second one or look at the process, to show that the damage stayed
 * with one client.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/service_process.hpp"
#include "support/tcp_counts.hpp"

namespace adapter {
namespace {

using testing::HasSubstr;
using testing_support::data_segments_received;
using testing_support::LoopbackClient;
using testing_support::request_line;
using testing_support::ServiceProcess;
using namespace std::chrono_literals;

// The closing quote is part of the match, so p-1 is not found inside p-10.
std::string id_of(std::string_view id) { return R"("request_id":")" + std::string(id) + "\""; }

class RunningService : public testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // service that did not start.
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }

  // The client's local port is the peer port the service sees, which ties a line on stderr to one
  // connection.
  std::string failure_line(const LoopbackClient& client, std::string_view description) {
    return "connection error from 127.0.0.1:" + std::to_string(client.local_port()) + ": " +
           std::string(description) + "\n";
  }

  ServiceProcess service_{ADAPTER_BINARY};
};

TEST_F(RunningService, AnswersPipelinedLinesInOrderOnOneConnection) {
  LoopbackClient client(service_.port());
  // Seven lines go out in one send: two requests, four blank ones and "hello". The blank ones
  // include U+3000 and U+0085, so blank covers Unicode white space and not just ASCII.
  ASSERT_TRUE(client.send(request_line("system.health", "null", "r-1") + "\n" +
                          request_line("system.health", "null", "r-2") + "\r\n" +
                          "\n \t\r\n\xE3\x80\x80\n\xC2\x85\n" +  // blank lines get no answer
                          "hello\n"));
  // An answer to a blank line would arrive where "unknown" is expected and fail the match. That id
  // belongs to "hello", which is no request and carries none of its own.
  for (const std::string_view id : {"r-1", "r-2", "unknown"}) {
    const std::optional<std::string> answer = client.read_line();
    ASSERT_TRUE(answer) << "no answer for " << id;
    EXPECT_THAT(*answer, HasSubstr(id_of(id)));
    EXPECT_THAT(*answer, testing::Not(HasSubstr("\r")));
  }
  // The connection stays open; a last line without a line feed counts once sending ends.
  ASSERT_TRUE(client.send(request_line("system.health", "null", "r-last")));
  // Closes only the sending direction, so the answer to the unfinished line can still be read.
  client.shutdown_write();
  const std::string rest = client.read_to_end();
  EXPECT_THAT(rest, HasSubstr(id_of("r-last")));
  EXPECT_TRUE(rest.ends_with("}\n")) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1);
}

TEST_F(RunningService, AnswersAPipelineSentInOneWriteInOrderAndAsEachAloneWouldBe) {
  LoopbackClient alone(service_.port());
  ASSERT_TRUE(alone.send(request_line("system.health", "null", "p-x") + "\n"));
  const std::optional<std::string> single = alone.read_line();
  ASSERT_TRUE(single);
  // The answer to p-x serves as a template. Its id must be found, since replace would throw on
  // npos.
  const std::size_t id_at = single->find(id_of("p-x"));
  ASSERT_NE(id_at, std::string::npos) << *single;
  // Several turns' worth: the answers leave in batches.
  constexpr int k_lines = 300;
  std::string pipeline;
  for (int i = 0; i < k_lines; ++i) {
    pipeline += request_line("system.health", "null", "p-" + std::to_string(i)) + "\n";
  }
  LoopbackClient client(service_.port());
  ASSERT_TRUE(client.send(pipeline));
  for (int i = 0; i < k_lines; ++i) {
    SCOPED_TRACE(i);
    std::string expected = *single;
    // Each round starts from a fresh copy, so id_at stays right although the ids differ in length:
    // for i = 12, p-x becomes p-12 and the rest of the line is untouched.
    expected.replace(id_at, id_of("p-x").size(), id_of("p-" + std::to_string(i)));
    const std::optional<std::string> answer = client.read_line();
    ASSERT_TRUE(answer) << service_.stderr_text();
    ASSERT_EQ(*answer, expected);
  }
  // They came in a few large writes, not one for each: a few segments for many answers.
  const std::optional<std::uint64_t> segments = data_segments_received(client.native_handle());
  ASSERT_TRUE(segments);
  // The bound is 300 / 10 = 30 segments, so on average more than ten answers must share one. A
  // separate segment for each answer would come to about 300.
  EXPECT_LT(*segments, std::uint64_t{k_lines / 10});
}

TEST_F(RunningService, AnswersHealthDiscoveryInHttp) {
  LoopbackClient client(service_.port());
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"));
  // The match is exact to the byte. Content-Length 92 is the size of the JSON body, so a change to
  // any of its values may need a new length too. The client never ends its own sending, so the
  // close comes from the service.
  EXPECT_EQ(client.read_to_end(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 92\r\nConnection: close\r\n\r\n"
            R"({"protocol_version":"v0","service":"mirevault-vexa-adapter","status":"ok",)"
            R"("warmed_up":false})");
}

TEST_F(RunningService, InvalidUtf8EndsOnlyThatConnection) {
  LoopbackClient bad(service_.port());
  ASSERT_TRUE(bad.send("\xFF\n" + request_line("system.health") + "\n"));
  // The byte 0xFF can't occur in UTF-8. The valid request behind it in the same send must stay
  // unanswered as well.
  EXPECT_EQ(bad.read_to_end(), "");
  EXPECT_TRUE(service_.wait_for_stderr(failure_line(bad, "stream did not contain valid UTF-8")))
      << service_.stderr_text();
  LoopbackClient good(service_.port());
  ASSERT_TRUE(good.send(request_line("system.health", "null", "r-good") + "\n"));
  EXPECT_THAT(good.read_line().value_or(""), HasSubstr(id_of("r-good")));
}

TEST_F(RunningService, RefusesAnHttpPostWithoutRunningItsBody) {
  // What a web page could make a browser send: the body would be a valid envelope line.
  const std::string body = request_line("system.health", "null", "r-from-a-page") + "\n";
  LoopbackClient client(service_.port());
  ASSERT_TRUE(
      client.send("POST /anything HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n"
                  "Content-Type: text/plain\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  // Nothing at all comes back, neither for the header lines nor for the body, although the body
  // alone would be a request with an answer.
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_TRUE(service_.wait_for_stderr(failure_line(client, "HTTP request refused")))
      << service_.stderr_text();
}

TEST_F(RunningService, APeerThatVanishesMidAnswerEndsOnlyItsConnection) {
  {
    LoopbackClient vanishing(service_.port());
    // Far more answers than the socket buffers hold, none of them read.
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "x\n";
    ASSERT_TRUE(vanishing.send(lines));
    vanishing.reset();
  }
  // The text stops before the port and the cause, so the check doesn't depend on which socket
  // error the service meets first.
  EXPECT_TRUE(service_.wait_for_stderr("connection error from 127.0.0.1:"))
      << service_.stderr_text();
  LoopbackClient next(service_.port());
  ASSERT_TRUE(next.send(request_line("system.health", "null", "r-next") + "\n"));
  EXPECT_THAT(next.read_line().value_or(""), HasSubstr(id_of("r-next")));
  // A zero wait without an exit status means the process is still running.
  EXPECT_EQ(service_.wait_for_exit(0ms), std::nullopt);
}

// What the socket tells of its peer beyond the bytes read: a FIN behind the last line, an
// urgent byte between two lines, a reset behind a line that needs no answer. Each comes while
// the connection waits between lines, after an answer, as most requests find it.
class WaitingConnection : public RunningService {
 protected:
  // A connection that has had one answer and now waits for its next line.
  std::unique_ptr<LoopbackClient> waiting(std::string_view id) {
    // The checks here are EXPECT because the ASSERT macros return without a value and can't be
    // used in a function that returns one. Reading the answer before returning is what leaves the
    // service between lines.
    auto client = std::make_unique<LoopbackClient>(service_.port());
    EXPECT_TRUE(client->send(request_line("system.health", "null", id) + "\n"));
    EXPECT_THAT(client->read_line().value_or(""), HasSubstr(id_of(id)));
    return client;
  }
};

TEST_F(WaitingConnection, ARequestWithTheClientsEndOfSendingIsAnsweredAndClosed) {
  // The end of sending may reach the service together with the last line or just after it, so the
  // case is repeated to meet both timings.
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    const std::unique_ptr<LoopbackClient> client = waiting("first");
    ASSERT_TRUE(client->send(request_line("system.health", "null", "last") + "\n"));
    client->shutdown_write();
    const std::string rest = client->read_to_end(5s);
    EXPECT_THAT(rest, HasSubstr(id_of("last")));
    ASSERT_TRUE(client->is_closed()) << "the connection stayed open after its last answer";
  }
}

TEST_F(WaitingConnection, ALineAfterAnUrgentByteIsAnswered) {
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::unique_ptr<LoopbackClient> client = waiting("first");
    ASSERT_TRUE(client->send(request_line("system.health", "null", "before") + "\n"));
    // By default TCP keeps an urgent byte out of the normal stream. Were it read as ordinary data,
    // "!" would stand in front of the next request and spoil that line.
    ASSERT_EQ(::send(client->native_handle(), "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(client->send(request_line("system.health", "null", "after") + "\n"));
    ASSERT_THAT(client->read_line(5s).value_or(""), HasSubstr(id_of("before")));
    ASSERT_THAT(client->read_line(5s).value_or(""), HasSubstr(id_of("after")));
  }
}

TEST_F(WaitingConnection, AResetBehindABlankLineEndsTheConnection) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::unique_ptr<LoopbackClient> client = waiting("first");
    // This is the Linux wording and number for ECONNRESET.
    const std::string line = failure_line(*client, "Connection reset by peer (os error 104)");
    // A blank line gets no answer, so the service can't learn of the reset from a failed write and
    // has to notice it while waiting to read.
    ASSERT_TRUE(client->send(" \n"));
    client->reset();
    ASSERT_TRUE(service_.wait_for_stderr(line, 5s)) << service_.stderr_text();
  }
}

// Descriptors of `pid` that are sockets.
std::size_t sockets_of(pid_t pid) {
  std::size_t sockets = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    // A descriptor may close between the listing and this call. The error code then leaves an
    // empty path, which isn't counted.
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) {
      ++sockets;
    }
  }
  return sockets;
}

TEST(HalfClosedConnections, EndWithTheirClientsAndLeaveRoomForNewOnes) {
  // Fewer descriptors than clients: any connection left open would use up the service.
  ServiceProcess service(ADAPTER_BINARY, {.open_files_limit = 256});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  // Taken before the first client connects, so it holds just the sockets the service keeps when
  // idle and serves as the level to return to.
  const std::size_t idle = sockets_of(service.pid());
  for (int c = 0; c < 300; ++c) {
    LoopbackClient client(service.port());
    ASSERT_TRUE(client.send(request_line("system.health", "null", "a") + "\n"));
    ASSERT_THAT(client.read_line().value_or(""), HasSubstr(id_of("a"))) << "client " << c;
    ASSERT_TRUE(client.send(request_line("system.health", "null", "b") + "\n"));
    client.shutdown_write();
    ASSERT_THAT(client.read_to_end(5s), HasSubstr(id_of("b"))) << "client " << c;
    ASSERT_TRUE(client.is_closed()) << "client " << c << ": the connection stayed open";
  }
  // The client can see the end of the stream slightly before the service's descriptor is gone from
  // /proc, so the count is polled for up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sockets_of(service.pid()) > idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sockets_of(service.pid()), idle);
  for (int c = 0; c < 10; ++c) {
    LoopbackClient client(service.port());
    ASSERT_TRUE(client.send(request_line("system.health", "null", "new") + "\n"));
    EXPECT_THAT(client.read_line().value_or(""), HasSubstr(id_of("new"))) << "new client " << c;
  }
}

TEST(ServiceLoad, ServesAThousandConcurrentConnectionsInOrder) {
  constexpr int k_connections = 1000;
  constexpr int k_lines = 10;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The test process holds a thousand client sockets itself. The raise comes before the service
  // starts because a child process inherits its parent's limits.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Needs at least 1200 descriptors: one for each connection and 200 to spare for everything else.
  if (limit.rlim_cur < k_connections + 200) {
    GTEST_SKIP() << "open-files limit " << limit.rlim_cur << " is too low";
  }
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();

  // Every connection is open and has all its lines in flight before any answer is read.
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int c = 0; c < k_connections; ++c) {
    clients.push_back(std::make_unique<LoopbackClient>(service.port()));
    ASSERT_TRUE(clients.back()->is_connected()) << "connection " << c;
  }
  for (int c = 0; c < k_connections; ++c) {
    std::string lines;
    for (int l = 0; l < k_lines; ++l) {
      lines +=
          request_line("system.health", "null", "c" + std::to_string(c) + "-" + std::to_string(l)) +
          "\n";
    }
    ASSERT_TRUE(clients[c]->send(lines)) << "connection " << c;
  }
  int answered = 0;
  for (int c = 0; c < k_connections; ++c) {
    for (int l = 0; l < k_lines; ++l) {
      // Clients are read one after another, so answers for the later ones have to wait while the
      // earlier ones are drained.
      const std::optional<std::string> answer = clients[c]->read_line();
      ASSERT_TRUE(answer) << "connection " << c << " line " << l;
      // An id such as c7-3 names both the connection and the place in it, so an answer that is out
      // of order or sent to the wrong client fails here.
      ASSERT_THAT(*answer, HasSubstr(id_of("c" + std::to_string(c) + "-" + std::to_string(l))));
      ++answered;
    }
  }
  EXPECT_EQ(answered, k_connections * k_lines);
  // Empty stderr shows that no connection error was reported under this load.
  EXPECT_EQ(service.stderr_text(), "");
}

}  // namespace
}  // namespace adapter
