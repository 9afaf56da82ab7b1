#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "envelope/request.hpp"
#include "support/command_runner.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

std::string address_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Takes the arguments by value because the binary's path is inserted in front of them. Callers
// therefore pass only what follows the program name, and a case table's own vector stays
// unchanged.
CommandOutcome vexa_call(std::vector<std::string> args, CommandOptions options = {}) {
  args.insert(args.begin(), VEXA_CALL_BINARY);
  return run_command(args, options);
}

// Gives the address through the environment only, so a test can set it apart from, or against, a
// --addr on the command line. The text is not checked here, which lets tests pass malformed
// addresses on purpose.
CommandOptions at_address(std::string address) {
  CommandOptions options;
  options.environment = {{"VEXA_ADAPTER_ADDR", std::move(address)}};
  return options;
}

// GoogleTest builds a new fixture object for each test, so no test sees the warm-up state of
// another. Within one test, every row of a case table shares the same service.
class VexaCallService : public testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use the
  // port of a service that did not start.
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }
  CommandOptions service_address() const { return at_address(address_of(service_.port())); }

  ServiceProcess service_{ADAPTER_BINARY};
};

TEST_F(VexaCallService, AnOkAnswerIsPrintedAndExitsZero) {
  const std::string port = std::to_string(service_.port());
  // The address from the environment, from --addr, and as a host name the way the service
  // takes it.
  const std::vector<std::vector<std::string>> command_lines = {
      {"system.health"},
      {"--addr", "127.0.0.1:" + port, "system.health"},
      {"--addr=localhost:" + port, "system.health", "--raw"},
  };
  for (const std::vector<std::string>& args : command_lines) {
    SCOPED_TRACE(args.back());
    // Only the one-argument command line gets a usable address from the environment. The other two
    // get "bad" there, so they can succeed only if --addr takes precedence over VEXA_ADAPTER_ADDR.
    const CommandOutcome outcome =
        vexa_call(args, at_address(args.size() == 1 ? address_of(service_.port()) : "bad"));
    EXPECT_EQ(outcome.exit_status, 0) << outcome.stderr_text;
    EXPECT_EQ(outcome.stderr_text, "");
    EXPECT_THAT(outcome.stdout_text, StartsWith(R"({"version":"v0","request_id":"req-)"));
    EXPECT_THAT(outcome.stdout_text, HasSubstr(R"(,"status":"ok","data":{"methods":[)"));
    // The first line feed must also be the last byte, so the answer is exactly one line. For empty
    // output both sides would be the largest size_t and compare equal; the prefix check above is
    // what rules that out.
    EXPECT_EQ(outcome.stdout_text.find('\n'), outcome.stdout_text.size() - 1);
  }
}

TEST_F(VexaCallService, OnATerminalTheAnswerIsIndentedUnlessRaw) {
  CommandOptions options = service_address();
  options.stdout_is_terminal = true;
  // The service has not been warmed up, so graph.calls is refused and the exit status is 1. Any
  // answer would do to compare layouts; the status must be the same in both.
  const CommandOutcome indented = vexa_call({"graph.calls"}, options);
  EXPECT_EQ(indented.exit_status, 1);
  // The indented form starts with cost, data and error in sorted order, while the raw form below
  // keeps the order of the service's line, with version first. A change to the order or the indent
  // width breaks this prefix.
  EXPECT_THAT(indented.stdout_text,
              StartsWith("{\n  \"cost\": {\n    \"duration_ms\": 0\n  },\n"
                         "  \"data\": null,\n  \"error\": {\n"
                         "    \"code\": \"COMMON_PRECONDITION_REQUIRED\",\n"));
  const CommandOutcome raw = vexa_call({"--raw", "graph.calls"}, options);
  EXPECT_EQ(raw.exit_status, 1);
  EXPECT_THAT(raw.stdout_text, StartsWith(R"({"version":"v0","request_id":"req-)"));
  EXPECT_EQ(raw.stdout_text.find('\n'), raw.stdout_text.size() - 1);
}

TEST_F(VexaCallService, AnErrorAnswerIsPrintedNamedOnStderrWithWhatToDoAndExitsOne) {
  ScratchDir dir;
  const std::string target = dir.write("Main.java", "class Main {}\n");
  // Each row expects two stderr lines: the code with the service's message, then advice suited to
  // that error. The rows share one service, and the symbol.lookup row relies on no earlier row
  // having warmed it up. Where the request named a path, as that row does, the advice repeats it
  // so that the command can be copied.
  const struct {
    std::vector<std::string> args;
    std::string_view code;
    std::string stderr_text;
  } cases[] = {
      {{"system.heath"},
       "ADAPTER_ROUTE_FAILED",
       "vexa_call: ADAPTER_ROUTE_FAILED: unsupported action\n"
       "vexa_call: did you mean system.health?\n"},
      {{"symbol"},
       "ADAPTER_ROUTE_FAILED",
       "vexa_call: ADAPTER_ROUTE_FAILED: unsupported action\n"
       "vexa_call: did you mean symbol.lookup, symbol.lookup.static or symbol.resolve?\n"},
      {{"patch.apply", "target=" + target,
        R"(search_replace_blocks:=[{"search":"absent","replace":"x"}])"},
       "TESSMEND_SEARCH_MISS",
       "vexa_call: TESSMEND_SEARCH_MISS: search block not found in target file\n"
       "vexa_call: next: the search text must occur in the file byte for byte (white space, "
       "line ends and letter case included); copy it from the file as it is now\n"},
      {{"symbol.lookup", "path=" + dir.path().string(), "symbol=Main"},
       "COMMON_PRECONDITION_REQUIRED",
       "vexa_call: COMMON_PRECONDITION_REQUIRED: method requires warmup before use\n"
       "vexa_call: next: warm the service up first (vexa_call system.warmup project_root=" +
           dir.path().string() + "), then send this again\n"},
      {{"system.warmup"},
       "COMMON_BAD_REQUEST",
       "vexa_call: COMMON_BAD_REQUEST: system.warmup requires explicit project_root/path\n"
       "vexa_call: next: name the root: vexa_call system.warmup project_root=DIR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const CommandOutcome outcome = vexa_call(c.args, service_address());
    EXPECT_EQ(outcome.exit_status, 1);
    // The envelope still goes to stdout when the answer is an error, so a script reading stdout
    // gets the code there; stderr only adds the explanation.
    EXPECT_THAT(outcome.stdout_text, HasSubstr(R"("status":"error","data":null,"error":{"code":")" +
                                               std::string(c.code)));
    EXPECT_EQ(outcome.stderr_text, c.stderr_text);
  }
  // Checked after all rows: the patch whose search text was absent must have left the file byte
  // for byte as it was written.
  EXPECT_EQ(dir.read("Main.java"), "class Main {}\n");
}

// What the service leaves unread is named after its answer, which is printed as it came.
TEST_F(VexaCallService, MembersTheActionDoesNotReadAreNamedAfterTheAnswer) {
  ScratchDir dir;
  dir.write("A.java", "class A {}\n");
  // An ignored member only adds a line to stderr: the exit status still follows the answer, 0 for
  // the first two rows and 1 for the refused one. In the last row depth=3 sends the text "3",
  // which graph.calls does not read as a number, and the note stands between the error and the
  // advice. With no path in that request, the advice falls back to the placeholder DIR.
  const struct {
    std::vector<std::string> args;
    int exit_status;
    std::string stderr_text;
  } cases[] = {
      {{"repo.map", "path=" + dir.path().string(), "root=src"},
       0,
       "vexa_call: ignored: root (repo.map reads path and project_root)\n"},
      {{"system.health", "verbose:=true"},
       0,
       "vexa_call: ignored: verbose (system.health reads no payload member)\n"},
      {{"graph.calls", "symbol=Main", "depth=3"},
       1,
       "vexa_call: COMMON_PRECONDITION_REQUIRED: method requires warmup before use\n"
       "vexa_call: ignored: depth (graph.calls reads it only as a whole number from 0, not as a "
       "text; depth:=3 sends it so)\n"
       "vexa_call: next: warm the service up first (vexa_call system.warmup project_root=DIR), "
       "then send this again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const CommandOutcome outcome = vexa_call(c.args, service_address());
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_THAT(outcome.stdout_text, StartsWith(R"({"version":"v0","request_id":"req-)"));
    EXPECT_EQ(outcome.stderr_text, c.stderr_text);
  }
}

TEST(VexaCall, AServiceThatIsNotThereIsNamedWithWhatToDoAndExitTwo) {
  // The first row holds only while nothing listens on the picked port, so that the connection is
  // refused at once.
  const std::string address = address_of(pick_free_port());
  const struct {
    std::string address;
    std::string stderr_text;
  } cases[] = {
      {address,
       "vexa_call: cannot connect to vexa_adapter at " + address +
           ": Connection refused (os error 111)\n"
           "vexa_call: next: start vexa_adapter, or give the address it listens on (its start "
           "line names it) with --addr HOST:PORT or VEXA_ADAPTER_ADDR\n"},
      // --addr is checked before anything is sent; the environment's address is not.
      {"localhost",
       "vexa_call: vexa_adapter's address localhost is not HOST:PORT: invalid socket address\n"
       "vexa_call: next: set VEXA_ADAPTER_ADDR, or give --addr, as HOST:PORT: the address "
       "vexa_adapter listens on, such as 127.0.0.1:8787\n"},
      {":8787",
       "vexa_call: vexa_adapter's address :8787 is not HOST:PORT: no host\n"
       "vexa_call: next: set VEXA_ADAPTER_ADDR, or give --addr, as HOST:PORT: the address "
       "vexa_adapter listens on, such as 127.0.0.1:8787\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The address goes through the environment in all three rows. Whether it is refused by the
    // system or is not HOST:PORT at all, the outcome is exit status 2 with nothing on stdout, so a
    // caller cannot take the failure for an answer.
    const CommandOutcome outcome = vexa_call({"system.health"}, at_address(c.address));
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.stdout_text, "");
    EXPECT_EQ(outcome.stderr_text, c.stderr_text);
  }
}

// The bridge's tool errors say what to do about an address that is not one, not to start the
// service; a malformed --addr does not let it start.
TEST(VexaCall, TheBridgeAdvisesOnAMalformedAddress) {
  CommandOptions options = at_address("localhost");
  // One request without a line feed or an initialize before it: end of input completes the line,
  // the bridge answers it and exits 0. The bad address shows up only inside the tool's result.
  options.stdin_text =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"system_health"}})";
  const CommandOutcome served = vexa_call({"mcp"}, options);
  EXPECT_EQ(served.exit_status, 0);
  Result<JsonValue> answer = decode_json(served.stdout_text);
  ASSERT_TRUE(answer) << answer.error() << served.stdout_text;
  EXPECT_EQ(*answer->find("result")->find("content")->if_array()->front().find("text")->if_string(),
            "vexa_adapter's address localhost is not HOST:PORT: invalid socket address. Next: the "
            "address must be HOST:PORT, such as 127.0.0.1:8787 or localhost:8787: set "
            "VEXA_ADAPTER_ADDR in the harness's entry for vexa_call mcp (or give it --addr) to "
            "the address that vexa_adapter listens on.");

  // Here the malformed address is on the command line, so the bridge stops before it serves
  // anything. Stdout must stay empty because a harness would read whatever appears there as
  // protocol messages.
  const CommandOutcome refused = vexa_call({"mcp", "--addr", "localhost"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.stdout_text, "");
  EXPECT_EQ(refused.stderr_text,
            "vexa_call: invalid --addr localhost: invalid socket address (give HOST:PORT, the "
            "address vexa_adapter listens on, such as 127.0.0.1:8787)\n");
}

// A stand-in for the service on a loopback port: takes one connection, keeps its request line
// and answers it as told, so that a test sees exactly what vexa_call sends and how it takes a
// bad answer.
class RecordingPeer {
 public:
  // Maps the request line to the bytes sent back before the connection is closed.
  using Answer = std::function<std::string(const std::string& request_line)>;

  // Listening starts here, not in serve_one, so a client that connects before the worker accepts
  // waits in the kernel's queue instead of being refused. The call also fills in port_, which
  // tests read through port().
  RecordingPeer() {
    listener_ = testing_support::listen_on_loopback(4, port_);
  }
  // The worker polls and accepts on listener_, so it is joined before the descriptor is closed.
  // Destroying a std::thread that is still joinable would end the process; the check covers a peer
  // that never served and one already joined by request_line().
  ~RecordingPeer() {
    if (worker_.joinable()) worker_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  // Call this at most once before a join: assigning to worker_ while it still holds a running
  // thread terminates the process. The thread captures this, which the join in the destructor
  // makes valid for as long as it runs.
  void serve_one(Answer answer) {
    worker_ = std::thread([this, answer = std::move(answer)] {
      pollfd entry{listener_, POLLIN, 0};
      // Ten seconds bound the wait for a client. If the command fails before it connects, the
      // worker ends, the joins return and request_line_ stays empty, so the test fails instead of
      // hanging.
      if (::poll(&entry, 1, 10000) != 1) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string received;
      char block[4096];
      ssize_t got = 0;
      // TCP may deliver the line in pieces, so blocks are appended until a line feed arrives. The
      // loop also ends when the client closes or recv fails, and the answer is then made from
      // whatever came.
      while (received.find('\n') == std::string::npos &&
             (got = ::recv(connection, block, sizeof block, 0)) > 0) {
        received.append(block, static_cast<std::size_t>(got));
      }
      // Without a line feed, find gives npos and substr keeps everything received, so an
      // unfinished line can still be looked at.
      request_line_ = received.substr(0, received.find('\n'));
      const std::string reply = answer(request_line_);
      // MSG_NOSIGNAL turns a write to a client that has already gone into an error return; SIGPIPE
      // would otherwise kill the whole test program. An empty reply sends no bytes, so the client
      // sees only the close that follows.
      [[maybe_unused]] const ssize_t sent =
          ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  // The request line once serve_one's connection has ended.
  std::string request_line() {
    // The join does two jobs: it waits for the exchange to end, and it makes the worker's write to
    // request_line_ visible here, which is why no mutex is needed.
    if (worker_.joinable()) worker_.join();
    return request_line_;
  }
  // A listening socket polls readable when a connection is queued, and the zero timeout makes this
  // a look without waiting or accepting. It tells something only if serve_one was not called,
  // since the worker would take the connection off the queue.
  bool has_waiting_connection() const {
    pollfd entry{listener_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread worker_;
  std::string request_line_;
};

// The answer the service would give, with the request's own identifier.
std::string ok_answer_to(const std::string& request_line) {
  Result<JsonValue> request = decode_json(request_line);
  // The identifier is copied back as JSON, quotes included, because vexa_call refuses an answer
  // whose request_id differs from the one it sent. A line that cannot be decoded, or that lacks
  // the member, gets null.
  const JsonValue* id = request ? request->find("request_id") : nullptr;
  return R"({"version":"v0","request_id":)" + (id ? to_compact_json(*id) : "null") +
         R"(,"trace_id":"t","status":"ok","data":{},"error":null,"fallback_used":false,)"
         R"("cost":{"duration_ms":1}})"
         "\n";
}

TEST(VexaCall, SendsOneEnvelopeWithTypedMembersAndFreshIdentifiers) {
  std::vector<std::string> ids;
  // Two separate processes are run so that their identifiers can be compared: ids holds request
  // and trace of the first run at 0 and 1, and of the second at 2 and 3.
  for (int run = 0; run < 2; ++run) {
    RecordingPeer peer;
    peer.serve_one(ok_answer_to);
    const CommandOutcome outcome =
        vexa_call({"--addr", address_of(peer.port()), "graph.calls", "depth:=3", "symbol=Main",
                   "flag:=true", "path=2024", R"(x:="3")"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.stderr_text;
    Result<JsonValue> sent = decode_json(peer.request_line());
    ASSERT_TRUE(sent) << sent.error();
    // With = the value is sent as text, so path=2024 becomes "2024"; with := it is taken as JSON,
    // so depth:=3 is a number and x:="3" a string. The expected members are in sorted order, not
    // in the order of the command line.
    EXPECT_EQ(to_compact_json(*sent->find("payload")),
              R"({"depth":3,"flag":true,"path":"2024","symbol":"Main","x":"3"})");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"version", "v0"},
                                                          {"source", "vexa_call"},
                                                          {"target", "repo"},
                                                          {"action", "graph.calls"}}) {
      EXPECT_EQ(*sent->find(key)->if_string(), value) << key;
    }
    ids.push_back(*sent->find("request_id")->if_string());
    ids.push_back(*sent->find("trace_id")->if_string());
  }
  EXPECT_THAT(ids[0], StartsWith("req-"));
  EXPECT_THAT(ids[1], StartsWith("trace-"));
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[3]);
}

TEST(VexaCall, AMalformedPayloadIsRefusedBeforeConnecting) {
  // serve_one is deliberately not called: a connection, if vexa_call made one, would stay queued
  // for the check at the end to find.
  RecordingPeer peer;
  const CommandOutcome outcome =
      vexa_call({"--addr", address_of(peer.port()), "repo.map", "--payload", R"({"path":"src",})"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.stdout_text, "");
  // Column 15 is the closing brace after the comma: the brace, "path", the colon and "src" take
  // columns 1 to 13 of {"path":"src",} and the comma is column 14.
  EXPECT_EQ(outcome.stderr_text,
            "vexa_call: invalid --payload JSON: trailing comma at line 1 column 15\n");
  EXPECT_FALSE(peer.has_waiting_connection());
}

TEST(VexaCall, AnAnswerThatIsNotThisRequestsEnvelopeIsExitTwo) {
  const std::string not_the_service_next =
      "vexa_call: next: give the address vexa_adapter listens on (its start line names it) with "
      "--addr HOST:PORT or VEXA_ADAPTER_ADDR\n";
  // ADDR in the expected text stands for the peer's address, which is known only once the row's
  // peer is listening. An empty answer function means that nobody accepts the connection, and
  // extra_args then sets a short timeout so that this row ends quickly.
  const struct {
    std::string_view label;
    RecordingPeer::Answer answer;
    std::vector<std::string> extra_args;
    std::string stderr_text;
  } cases[] = {
      // Other programs, which answer a line of JSON with their own protocol.
      {"an HTTP server",
       [](const std::string&) {
         // Only the first line of the reply is quoted in the message, without its carriage return;
         // the headers after it are left out.
         return std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
       },
       {},
       "vexa_call: the program at ADDR does not answer as vexa_adapter does; is another service "
       "on that port? It answered \"HTTP/1.1 400 Bad Request\"\n" +
           not_the_service_next},
      {"a key-value store",
       [](const std::string&) { return std::string("-ERR unknown command '{\"version\"'\r\n"); },
       {},
       "vexa_call: the program at ADDR does not answer as vexa_adapter does; is another service "
       "on that port? It answered \"-ERR unknown command '{\\\"version\\\"'\"\n" +
           not_the_service_next},
      {"a JSON service",
       [](const std::string&) {
         return std::string(R"({"jsonrpc":"2.0","error":{}})"
                            "\n");
       },
       {},
       "vexa_call: the program at ADDR does not answer as vexa_adapter does; is another service "
       "on that port? It answered \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"error\\\":{}}\"\n" +
           not_the_service_next},
      {"a banner, cut",
       [](const std::string&) {
         // The line has 70 equals signs, the two UTF-8 bytes of one accented letter and 10 more
         // signs. The message keeps the first 60 characters and adds an ellipsis, so the letter at
         // offset 70 falls in the part cut off.
         return std::string(70, '=') + "\xc3\xa9" + std::string(10, '=') + "\n";
       },
       {},
       "vexa_call: the program at ADDR does not answer as vexa_adapter does; is another service "
       "on that port? It answered \"" +
           std::string(60, '=') + "…\"\n" + not_the_service_next},
      // The service's own envelope, but not this request's.
      {"no status",
       [](const std::string&) {
         // This line carries version and request_id, which the JSON service's line above lacks, so
         // vexa_call reports a malformed answer from vexa_adapter and no longer suggests that
         // another service holds the port.
         return std::string(R"({"version":"v0","request_id":"x"})"
                            "\n");
       },
       {},
       R"(vexa_call: malformed answer from vexa_adapter at ADDR: no "status" of "ok" or "error")"
       "\n"},
      {"another request's answer",
       [](const std::string&) { return ok_answer_to(R"({"request_id":"other"})"); },
       {},
       R"(vexa_call: malformed answer from vexa_adapter at ADDR: "request_id" is not the )"
       "request's\n"},
      {"closed without answering",
       [](const std::string&) { return std::string(); },
       {},
       "vexa_call: vexa_adapter at ADDR closed the connection without an answer\n"
       "vexa_call: next: vexa_adapter's standard error says why it closed the connection (a "
       "request line over 64 MiB, or too many connections)\n"},
      {"never answers",
       nullptr,
       {"--timeout", "0.3"},
       "vexa_call: no answer from vexa_adapter at ADDR: no answer within 0.3 s\n"
       "vexa_call: next: a large tree takes long to read: give a longer --timeout SECONDS, or a "
       "smaller path\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingPeer peer;
    const std::string address = address_of(peer.port());
    // Without an answer the connection waits in the kernel's backlog, never read.
    if (c.answer) peer.serve_one(c.answer);
    std::vector<std::string> args = {"--addr", address, "system.health"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const CommandOutcome outcome = vexa_call(args);
    EXPECT_EQ(outcome.exit_status, 2);
    std::string expected = c.stderr_text;
    // Only the first ADDR is replaced. The advice at the end of several texts contains
    // VEXA_ADAPTER_ADDR, whose last four letters would match too, so the placeholder must come
    // first. A row without it would make replace throw std::out_of_range.
    expected.replace(expected.find("ADDR"), 4, address);
    EXPECT_EQ(outcome.stderr_text, expected);
  }
}

// A stand-in for the service that serves any number of connections, one after another: a
// discovery request is answered from its documents (404 for a target it lacks), an envelope
// line as told. It keeps the targets asked for.
class StandInService {
 public:
  struct Document {
    int status;
    std::string body;
  };

  StandInService(std::map<std::string, Document> documents, RecordingPeer::Answer answer)
      : documents_(std::move(documents)), answer_(std::move(answer)) {
    listener_ = testing_support::listen_on_loopback(8, port_);
    // The thread starts in the constructor's body, when every member exists. Started from the
    // initializer list at its place in the declaration order, it could run serve_all before mutex_
    // and targets_ were built.
    acceptor_ = std::thread([this] { serve_all(); });
  }
  ~StandInService() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown before this makes the blocked accept4 fail on Linux, which is how serve_all
    // leaves its endless loop. The descriptor is closed only after the join, so its number cannot
    // be reused while the thread may still accept on it.
    acceptor_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the acceptor thread is still running and may
  // append while the test compares.
  std::vector<std::string> targets() {
    const std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve_all() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string received;
      char block[4096];
      ssize_t got = 0;
      // The two kinds of request end differently: an HTTP request at its blank line, an envelope
      // at its first line feed. Stopping a GET at the first line feed would leave headers unread
      // when the connection is closed.
      const auto has_request = [&] {
        if (!received.starts_with("GET ")) return received.find('\n') != std::string::npos;
        return received.find("\r\n\r\n") != std::string::npos;
      };
      while (!has_request() && (got = ::recv(connection, block, sizeof block, 0)) > 0) {
        received.append(block, static_cast<std::size_t>(got));
      }
      std::string reply;
      if (received.starts_with("GET ")) {
        // For "GET /methods HTTP/1.1" the second space is at offset 12, so the target is the 12 -
        // 4 = 8 characters from offset 4: /methods.
        const std::string target = received.substr(4, received.find(' ', 4) - 4);
        {
          const std::lock_guard lock(mutex_);
          // Recorded before the reply is sent, so once vexa_call has its answer and exits, the
          // test is sure to see the target in targets().
          targets_.push_back(target);
        }
        const auto found = documents_.find(target);
        const Document document =
            found != documents_.end() ? found->second : Document{404, R"({"status":"error"})"};
        // Content-Length is computed from the body's bytes, and "Connection: close" matches the
        // close after each reply, so every discovery request arrives on a new connection. Any
        // status other than 200 gets the reason "Not Found".
        reply = "HTTP/1.1 " + std::to_string(document.status) +
                (document.status == 200 ? " OK" : " Not Found") +
                "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                std::to_string(document.body.size()) + "\r\nConnection: close\r\n\r\n" +
                document.body;
      } else {
        reply = answer_(received.substr(0, received.find('\n')));
      }
      [[maybe_unused]] const ssize_t sent =
          ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  // Both this map and answer_ are const and set before the thread starts, so the thread reads them
  // without a lock; mutex_ guards targets_ alone.
  const std::map<std::string, Document> documents_;
  const RecordingPeer::Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

std::string methods_document(std::vector<std::string_view> actions) {
  std::string entries;
  for (const std::string_view action : actions) {
    if (!entries.empty()) entries.push_back(',');
    entries += R"({"action":")" + std::string(action) + R"(","available":true})";
  }
  return R"({"methods":[)" + entries + R"(],"status":"ok"})";
}

// Repeats the request's identifier so that the refusal is accepted as this request's answer; its
// ADAPTER_ROUTE_FAILED code is what leads vexa_call to fetch the lists of actions.
std::string route_failed_answer_to(const std::string& request_line) {
  Result<JsonValue> request = decode_json(request_line);
  const JsonValue* id = request ? request->find("request_id") : nullptr;
  return R"({"version":"v0","request_id":)" + (id ? to_compact_json(*id) : "null") +
         R"(,"trace_id":"t","status":"error","data":null,"error":{"code":"ADAPTER_ROUTE_FAILED",)"
         R"("message":"unsupported action","retryable":true,"node":"Adapter","details":{}},)"
         R"("fallback_used":false,"cost":{"duration_ms":0}})"
         "\n";
}

// Names come from the service's own lists: /extensions as well as /methods, and /methods
// alone from a service older than /extensions.
TEST(VexaCall, AnUnknownActionIsMatchedAgainstTheServicesOwnLists) {
  const std::string methods = methods_document({"system.health", "patch.apply"});
  const std::string extensions = methods_document({"code.read", "code.edit"});
  // code.edt is one letter short of code.edit, so it gets a suggestion, but only where /extensions
  // lists that action. The third service answers 404 there, and the hint then lists the /methods
  // names alone. A full list gives the /methods names first, then the extensions, each in the
  // order served.
  const struct {
    std::string_view label;
    std::map<std::string, StandInService::Document> documents;
    std::string_view action;
    std::string_view hint;
  } cases[] = {
      {"with extensions",
       {{"/methods", {200, methods}}, {"/extensions", {200, extensions}}},
       "code.edt",
       "did you mean code.edit?"},
      {"with extensions, nothing near",
       {{"/methods", {200, methods}}, {"/extensions", {200, extensions}}},
       "repo.grep",
       "the service has no action repo.grep; its actions are system.health, patch.apply, "
       "code.read and code.edit"},
      {"an older service",
       {{"/methods", {200, methods}}},
       "code.edt",
       "the service has no action code.edt; its actions are system.health and patch.apply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StandInService service(c.documents, route_failed_answer_to);
    const CommandOutcome outcome =
        vexa_call({"--addr", address_of(service.port()), std::string(c.action)});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.stderr_text,
              "vexa_call: ADAPTER_ROUTE_FAILED: unsupported action\n"
              "vexa_call: " +
                  std::string(c.hint) + "\n");
    // Each list is asked for once, /methods first, and a 404 for the second neither stops the hint
    // nor causes a retry. The service is built inside the loop so that targets of an earlier row
    // are not counted.
    EXPECT_EQ(service.targets(), (std::vector<std::string>{"/methods", "/extensions"}));
  }
}

// patch.apply reads the first block only; the hint names code.edit where the service has it.
TEST(VexaCall, BlocksPastTheFirstAreNamedWithWhereToSendThem) {
  const std::string blocks =
      R"(search_replace_blocks:=[{"search":"a","replace":"b"},{"search":"c","replace":"d"}])";
  const struct {
    std::string_view label;
    std::vector<std::string_view> extensions;
    std::string_view hint;
  } cases[] = {
      {"with code.edit",
       {"code.read", "code.edit"},
       "only the first block is applied by patch.apply; code.edit takes several"},
      {"without",
       {"code.read"},
       "only the first block is applied by patch.apply; send each further block as a "
       "patch.apply of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only /extensions is served, and the envelope itself is answered ok. The hint is therefore
    // advice beside a success, and the exit status stays 0.
    StandInService service({{"/extensions", {200, methods_document(c.extensions)}}}, ok_answer_to);
    const CommandOutcome outcome = vexa_call(
        {"--addr", address_of(service.port()), "patch.apply", "target=/r/A.java", blocks});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.stderr_text, "vexa_call: " + std::string(c.hint) + "\n");
  }
}

// The real service lists code.edit, so the hint for blocks patch.apply leaves unread names it.
TEST_F(VexaCallService, BlocksPastTheFirstAreSentToCodeEditOfTheRealService) {
  ScratchDir dir;
  const std::string target = dir.write("A.java", "class A { int a; int b; }\n");
  const CommandOutcome outcome = vexa_call(
      {"patch.apply", "target=" + target,
       R"(search_replace_blocks:=[{"search":"int a","replace":"long a"},)"
       R"({"search":"int b","replace":"long b"}])"},
      service_address());
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.stderr_text,
            "vexa_call: only the first block is applied by patch.apply; code.edit takes several\n");
  // Shows on disk what the hint says: the first block turned int a into long a, while int b, named
  // by the second block, is unchanged.
  EXPECT_EQ(dir.read("A.java"), "class A { long a; int b; }\n");
}

TEST_F(VexaCallService, McpServesToolCallsUntilEndOfInput) {
  // The same session runs under two protocol versions. The answer to initialize must repeat the
  // version asked for, and structuredContent may appear only under the newer one.
  const struct {
    std::string_view version;
    bool has_structured_content;
  } cases[] = {{"2025-06-18", true}, {"2025-03-26", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    CommandOptions options = service_address();
    // The last line has no line feed: end of input ends it, and the calls still in flight are
    // answered before the bridge exits.
    options.stdin_text =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
        std::string(c.version) +
        R"(","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"system_health"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"find_symbol",)"
        R"("arguments":{"query":"Main","path":"/nowhere"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"undo_edit",)"
        R"("arguments":{}}})";
    const CommandOutcome outcome = vexa_call({"mcp"}, options);
    EXPECT_EQ(outcome.exit_status, 0);
    // Stderr holds the start line and nothing else, so the two failing tool calls below are
    // reported in their results alone.
    EXPECT_EQ(outcome.stderr_text, "vexa_call mcp: forwarding tool calls to vexa_adapter at " +
                                       address_of(service_.port()) + "\n");
    // Calls are answered as they finish, so in any order: by id.
    std::map<std::uint64_t, JsonValue> answers;
    // Takes one message per line feed. Output after the last line feed is not decoded, so an
    // unfinished message shows up as a missing answer in the count below.
    for (std::size_t start = 0, lf;
         (lf = outcome.stdout_text.find('\n', start)) != std::string::npos; start = lf + 1) {
      Result<JsonValue> answer = decode_json(outcome.stdout_text.substr(start, lf - start));
      ASSERT_TRUE(answer) << answer.error();
      // std::move is only a cast here: the id is read to find the slot before the assignment
      // empties the value.
      answers[*answer->find("id")->if_unsigned()] = std::move(*answer);
    }
    // Five messages are sent but four answers are due, since a notification has no id and gets
    // none. Two answers with the same id would share a slot and also make the count too small.
    ASSERT_EQ(answers.size(), 4u) << outcome.stdout_text;
    EXPECT_EQ(*answers[1].find("result")->find("protocolVersion")->if_string(), c.version);

    const JsonValue* health = answers[2].find("result");
    // A successful result leaves isError out altogether, so the check is for a missing member, not
    // for false.
    EXPECT_EQ(health->find("isError"), nullptr);
    EXPECT_THAT(*health->find("content")->if_array()->front().find("text")->if_string(),
                StartsWith("vexa_adapter at " + address_of(service_.port()) + " is up."));
    const JsonValue* structured = health->find("structuredContent");
    EXPECT_EQ(structured != nullptr, c.has_structured_content);
    if (structured != nullptr) {
      EXPECT_EQ(*structured->find("service")->if_string(), "mirevault-vexa-adapter");
    }

    // The two failures arise in different places: find_symbol reaches the service, which reports
    // the path, while undo_edit lacks its argument and is refused by the bridge without a request.
    const struct {
      std::uint64_t answer;
      std::string_view text;
    } errors[] = {
        {3,
         "ADAPTER_PATH_NOT_FOUND: path not found: /nowhere. Nothing was read. Next: check the "
         "path; repo_map of a directory above it lists the Java files there by their absolute "
         "paths."},
        {4,
         "missing argument `transaction`: The transaction id that edit_files answered. Nothing "
         "was sent to the service."},
    };
    for (const auto& e : errors) {
      const JsonValue* result = answers[e.answer].find("result");
      // The whole result is compared as text, so any further member fails the test. An error thus
      // carries no structuredContent under either version. The expected text is encoded as JSON
      // first, so that its characters are escaped as in the answer.
      EXPECT_EQ(to_compact_json(*result), R"({"content":[{"text":)" +
                                              to_compact_json(JsonValue(e.text)) +
                                              R"(,"type":"text"}],"isError":true})");
    }
  }
}

}  // namespace
}  // namespace adapter::testing_support
