/*
 * Runs the vexa_call program as a separate process and checks its exit status, stdout and stderr.
 * Status 0 stands for an "ok" answer, 1 for an "error" answer that is still printed, and 2 for a
 * call that got no usable answer or was refused before connecting. Tests on the fixture talk to a
 * real service; others use a local peer that records the request line or sends back a chosen bad
 * answer. The last test feeds JSON-RPC lines to the mcp mode through stdin and matches the answers
 * by id.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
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

// The arguments are taken by value so that the program's path can go in front; callers pass only
// what follows it.
CommandOutcome vexa_call(std::vector<std::string> args, CommandOptions options = {}) {
  args.insert(args.begin(), VEXA_CALL_BINARY);
  return run_command(args, options);
}

// The address travels in the environment, which leaves the command line free for a test to
// override it with --addr.
CommandOptions at_address(std::string address) {
  CommandOptions options;
  options.environment = {{"VEXA_ADAPTER_ADDR", std::move(address)}};
  return options;
}

class VexaCallService : public testing::Test {
 protected:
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
    // Only the one-argument command line gets the real address from the environment. The others
    // get "bad" there, so they succeed only if --addr wins over it.
    const CommandOutcome outcome =
        vexa_call(args, at_address(args.size() == 1 ? address_of(service_.port()) : "bad"));
    EXPECT_EQ(outcome.exit_status, 0) << outcome.stderr_text;
    EXPECT_EQ(outcome.stderr_text, "");
    EXPECT_THAT(outcome.stdout_text, StartsWith(R"({"version":"v0","request_id":"req-)"));
    EXPECT_THAT(outcome.stdout_text, HasSubstr(R"(,"status":"ok","data":{"methods":[)"));
    // The first line feed is also the last byte: the answer is one line, and it is terminated.
    EXPECT_EQ(outcome.stdout_text.find('\n'), outcome.stdout_text.size() - 1);
  }
}

TEST_F(VexaCallService, OnATerminalTheAnswerIsIndentedUnlessRaw) {
  CommandOptions options = service_address();
  options.stdout_is_terminal = true;
  // Without a warm-up graph.calls ends in an error answer, hence status 1; the layout is what this
  // test is after.
  const CommandOutcome indented = vexa_call({"graph.calls"}, options);
  EXPECT_EQ(indented.exit_status, 1);
  // The indented form lists members by name, "cost" first, while the raw form below starts with
  // "version".
  EXPECT_THAT(indented.stdout_text,
              StartsWith("{\n  \"cost\": {\n    \"duration_ms\": 0\n  },\n"
                         "  \"data\": null,\n  \"error\": {\n"
                         "    \"code\": \"COMMON_PRECONDITION_REQUIRED\",\n"));
  const CommandOutcome raw = vexa_call({"--raw", "graph.calls"}, options);
  EXPECT_EQ(raw.exit_status, 1);
  EXPECT_THAT(raw.stdout_text, StartsWith(R"({"version":"v0","request_id":"req-)"));
  EXPECT_EQ(raw.stdout_text.find('\n'), raw.stdout_text.size() - 1);
}

TEST_F(VexaCallService, AnErrorAnswerIsPrintedNamedOnStderrAndExitsOne) {
  ScratchDir dir;
  const std::string target = dir.write("Main.java", "class Main {}\n");
  const struct {
    std::vector<std::string> args;
    std::string_view code, stderr_line;
  } cases[] = {
      {{"no.such.action"},
       "ADAPTER_ROUTE_FAILED",
       "vexa_call: ADAPTER_ROUTE_FAILED: unsupported action\n"},
      {{"patch.apply", "target=" + target,
        R"(search_replace_blocks:=[{"search":"absent","replace":"x"}])"},
       "TESSMEND_SEARCH_MISS",
       "vexa_call: TESSMEND_SEARCH_MISS: search block not found in target file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const CommandOutcome outcome = vexa_call(c.args, service_address());
    EXPECT_EQ(outcome.exit_status, 1);
    // The whole error envelope still goes to stdout; stderr repeats just its code and message for
    // a person to read.
    EXPECT_THAT(outcome.stdout_text, HasSubstr(R"("status":"error","data":null,"error":{"code":")" +
                                               std::string(c.code)));
    EXPECT_EQ(outcome.stderr_text, c.stderr_line);
  }
  // A search block that is not found must leave the file as it was.
  EXPECT_EQ(dir.read("Main.java"), "class Main {}\n");
}

TEST(VexaCall, AServiceThatIsNotThereIsOneLineAndExitTwo) {
  // Nothing may be listening on this port when vexa_call connects; Linux then refuses the
  // connection with error 111.
  const std::string address = address_of(pick_free_port());
  const CommandOutcome outcome = vexa_call({"system.health"}, at_address(address));
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.stdout_text, "");
  EXPECT_EQ(outcome.stderr_text, "vexa_call: cannot connect to vexa_adapter at " + address +
                                     ": Connection refused (os error 111)\n");
}

// A stand-in for the service on a loopback port: takes one connection, keeps its request line
// and answers it as told, so that a test sees exactly what vexa_call sends and how it takes a
// bad answer.
class RecordingPeer {
 public:
  // Maps the request line to the bytes sent back before the connection is closed.
  using Answer = std::function<std::string(const std::string& request_line)>;

  // The kernel completes connections as soon as the socket listens, so vexa_call can connect
  // before serve_one's thread accepts, or with no such thread at all.
  RecordingPeer() {
    listener_ = testing_support::listen_on_loopback(4, port_);
  }
  // The worker is joined before the listener closes because it polls and accepts on that
  // descriptor, and because destroying a joinable std::thread ends the program.
  ~RecordingPeer() {
    if (worker_.joinable()) worker_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  // Call this at most once per peer: assigning to worker_ while it is joinable would end the
  // program. The thread uses this object's members, so the destructor waits for it.
  void serve_one(Answer answer) {
    worker_ = std::thread([this, answer = std::move(answer)] {
      pollfd entry{listener_, POLLIN, 0};
      // Giving up after ten seconds lets the joins return even if no one connects; request_line_
      // then stays empty.
      if (::poll(&entry, 1, 10000) != 1) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string received;
      char block[4096];
      ssize_t got = 0;
      // One recv may bring only part of the line, so reading goes on until a line feed, the end of
      // the stream or an error.
      while (received.find('\n') == std::string::npos &&
             (got = ::recv(connection, block, sizeof block, 0)) > 0) {
        received.append(block, static_cast<std::size_t>(got));
      }
      // Without a line feed, find gives npos and substr keeps all that was received.
      request_line_ = received.substr(0, received.find('\n'));
      const std::string reply = answer(request_line_);
      // MSG_NOSIGNAL keeps a vexa_call that has already gone from killing the test with SIGPIPE.
      // An empty reply sends nothing, so the caller just sees the connection close.
      [[maybe_unused]] const ssize_t sent =
          ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  // The request line once serve_one's connection has ended.
  std::string request_line() {
    // The join also makes the worker's write to request_line_ visible here, so no lock is needed.
    if (worker_.joinable()) worker_.join();
    return request_line_;
  }
  // Looks without accepting or waiting: a connection that was made stays in the backlog, and the
  // listener then polls as readable.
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
  // A line that does not decode, or has no request_id, is answered with a null identifier.
  const JsonValue* id = request ? request->find("request_id") : nullptr;
  return R"({"version":"v0","request_id":)" + (id ? to_compact_json(*id) : "null") +
         R"(,"trace_id":"t","status":"ok","data":{},"error":null,"fallback_used":false,)"
         R"("cost":{"duration_ms":1}})"
         "\n";
}

TEST(VexaCall, SendsOneEnvelopeWithTypedMembersAndFreshIdentifiers) {
  std::vector<std::string> ids;
  // Two runs put request, trace, request, trace into ids, so 0 is compared with 2 and 1 with 3:
  // each call must make new identifiers.
  for (int run = 0; run < 2; ++run) {
    RecordingPeer peer;
    peer.serve_one(ok_answer_to);
    const CommandOutcome outcome =
        vexa_call({"--addr", address_of(peer.port()), "graph.calls", "depth:=3", "symbol=Main",
                   "flag:=true", "path=2024", R"(x:="3")"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.stderr_text;
    Result<JsonValue> sent = decode_json(peer.request_line());
    ASSERT_TRUE(sent) << sent.error();
    // ":=" takes JSON and "=" takes text: depth:=3 gives the number 3, path=2024 the string
    // "2024", and x:="3" the string "3" because the quotes are JSON. Members appear here by name,
    // not in the order given.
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
  // serve_one is not called, so any connection would stay in the backlog for the check at the end.
  RecordingPeer peer;
  const CommandOutcome outcome =
      vexa_call({"--addr", address_of(peer.port()), "repo.map", "--payload", R"({"path":"src",})"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.stdout_text, "");
  // Column 15 is the closing brace right after the comma in column 14.
  EXPECT_EQ(outcome.stderr_text,
            "vexa_call: invalid --payload JSON: trailing comma at line 1 column 15\n");
  EXPECT_FALSE(peer.has_waiting_connection());
}

TEST(VexaCall, AnAnswerThatIsNotThisRequestsEnvelopeIsExitTwo) {
  const struct {
    std::string_view label;
    // A null answer means that nobody accepts the connection, which brings out the timeout.
    RecordingPeer::Answer answer;
    std::vector<std::string> extra_args;
    std::string problem;
  } cases[] = {
      {"not JSON",
       [](const std::string&) { return std::string("hello\n"); },
       {},
       "malformed answer from vexa_adapter at ADDR: expected value at line 1 column 1"},
      {"no status",
       [](const std::string&) {
         // The identifier is wrong here as well, so the expected message shows that the status is
         // checked first.
         return std::string(R"({"request_id":"x"})"
                            "\n");
       },
       {},
       R"(malformed answer from vexa_adapter at ADDR: no "status" of "ok" or "error")"},
      {"another request's answer",
       [](const std::string&) { return ok_answer_to(R"({"request_id":"other"})"); },
       {},
       R"(malformed answer from vexa_adapter at ADDR: "request_id" is not the request's)"},
      {"closed without answering",
       [](const std::string&) { return std::string(); },
       {},
       "vexa_adapter at ADDR closed the connection without an answer"},
      {"never answers",
       nullptr,
       {"--timeout", "0.3"},
       "no answer from vexa_adapter at ADDR: no answer within 0.3 s"},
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
    std::string problem = c.problem;
    // Each problem has to contain ADDR, which stands in for a port known only at run time; without
    // it, replace would throw on npos.
    problem.replace(problem.find("ADDR"), 4, address);
    EXPECT_EQ(outcome.stderr_text, "vexa_call: " + problem + "\n");
  }
}

TEST_F(VexaCallService, McpServesToolCallsUntilEndOfInput) {
  // Structured content is expected only under the later protocol version; the rest of the answers
  // must hold for both.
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
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"patch_apply",)"
        R"("arguments":{}}})";
    const CommandOutcome outcome = vexa_call({"mcp"}, options);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.stderr_text, "vexa_call mcp: forwarding tool calls to vexa_adapter at " +
                                       address_of(service_.port()) + "\n");
    // Calls are answered as they finish, so in any order: by id.
    std::map<std::uint64_t, JsonValue> answers;
    for (std::size_t start = 0, lf;
         (lf = outcome.stdout_text.find('\n', start)) != std::string::npos; start = lf + 1) {
      Result<JsonValue> answer = decode_json(outcome.stdout_text.substr(start, lf - start));
      ASSERT_TRUE(answer) << answer.error();
      // The identifier is read before anything moves: std::move is only a cast, and the assignment
      // runs after the key is looked up.
      answers[*answer->find("id")->if_unsigned()] = std::move(*answer);
    }
    // Five lines went in and four answers come out, since the notification gets none. A repeated
    // id would overwrite an entry and fail this count.
    ASSERT_EQ(answers.size(), 4u) << outcome.stdout_text;
    EXPECT_EQ(*answers[1].find("result")->find("protocolVersion")->if_string(), c.version);

    const JsonValue* health = answers[2].find("result");
    // A successful result leaves isError out instead of setting it to false.
    EXPECT_EQ(health->find("isError"), nullptr);
    EXPECT_THAT(*health->find("content")->if_array()->front().find("text")->if_string(),
                StartsWith("vexa_adapter at " + address_of(service_.port()) + " is up."));
    const JsonValue* structured = health->find("structuredContent");
    EXPECT_EQ(structured != nullptr, c.has_structured_content);
    if (structured != nullptr) {
      EXPECT_EQ(*structured->find("service")->if_string(), "mirevault-vexa-adapter");
    }

    // Call 3 reaches the service, which refuses it for want of a warm-up; call 4 is turned down by
    // the bridge, which sends nothing on.
    const struct {
      std::uint64_t answer;
      std::string_view text;
    } errors[] = {
        {3,
         "COMMON_PRECONDITION_REQUIRED: method requires warmup before use. The service answers "
         "symbol lookups only after a warm-up. Next: call system_warmup with project_root "
         "\"/nowhere\", then call this tool again."},
        {4,
         "missing argument `target`: Absolute path of the file to change. Nothing was sent to "
         "the service."},
    };
    for (const auto& e : errors) {
      const JsonValue* result = answers[e.answer].find("result");
      // Comparing the whole result also rules out structured content on errors under either
      // version. Encoding the text as JSON escapes the quotes around /nowhere just as the answer
      // does.
      EXPECT_EQ(to_compact_json(*result), R"({"content":[{"text":)" +
                                              to_compact_json(JsonValue(e.text)) +
                                              R"(,"type":"text"}],"isError":true})");
    }
  }
}

}  // namespace
}  // namespace adapter::testing_support
