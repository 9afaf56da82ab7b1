/*
 * Checks how the service routes requests, comparing whole answers byte for byte. Expected answers
 * are assembled by the small builders at the top, then paired with requests and replayed by the
 * fixture, either as JSON lines on one shared connection or as HTTP requests on separate ones. The
 * state that matters is the warm-up gate: some actions are refused until a warm-up has run, and
 * the discovery documents report it as warmed_up. The order of exchanges within a test is
 * therefore part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

// One request line and the one answer line it must get, byte for byte.
struct Exchange {
  // Holds no line ending: expect_answers adds a newline, while expect_discovery adds a Host header
  // and the blank line that ends an HTTP request.
  std::string request;
  std::string answer;
};

// One constant serves for every unknown name because the answer does not repeat the name that was
// asked for.
const std::string k_unsupported = unsupported_line();

const std::string k_warmup_root_required = error_line(
    R"({"code":"COMMON_BAD_REQUEST","message":"system.warmup requires explicit project_root/path",)"
    R"("retryable":false,"node":"Adapter","details":{"example":{"action":"system.warmup",)"
    R"("payload":{"project_root":"<project-root>"}},"required":["project_root|path"]}})");

const std::string k_missing_target = error_line(
    R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.target","retryable":false,)"
    R"("node":"Adapter","details":{}})");

const std::string k_missing_symbol = error_line(
    R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.symbol","retryable":false,)"
    R"("node":"Adapter","details":{}})");

std::string warmup_failed(std::string_view root) {
  // The pieces join into one message, such as "system.warmup failed: read_dir failed for
  // /dev/null: Not a directory (os error 20)". The raw string that holds the error number needs
  // the delimiter j, because its text contains a parenthesis followed by a quote, which would end
  // a plain raw string early.
  return error_line(std::string(R"({"code":"COMMON_INTERNAL","message":"system.warmup failed: )") +
                    R"(read_dir failed for )" + std::string(root) +
                    R"j(: Not a directory (os error 20)","retryable":true,"node":"Adapter",)j"
                    R"("details":{}})");
}

// Depth is passed as text and pasted in unquoted, so a value as large as 18446744073709551615 is
// compared digit by digit with no conversion in the test.
std::string graph_calls(std::string_view depth) {
  return ok_line(std::string(R"({"calls":[],"depth":)") + std::string(depth) +
                 R"(,"provider":"vexa.graph.calls.v0","symbol":"Main.run"})");
}

// The argument must be the bare word true or false, since it becomes a JSON boolean. Keys stand in
// alphabetical order, and because answers are compared as text, a change of order would fail just
// as a change of value would.
std::string catalog(std::string_view warmed_up) {
  return std::string(R"({"methods":)") + std::string(k_methods_json) +
         R"(,"protocol_version":"v0","service":"mirevault-vexa-adapter","status":"ok","summary":)" +
         std::string(k_summary_json) + R"(,"warmed_up":)" + std::string(warmed_up) + "}";
}

std::string health_body(std::string_view warmed_up) {
  return std::string(
             R"({"protocol_version":"v0","service":"mirevault-vexa-adapter","status":"ok",)") +
         R"("warmed_up":)" + std::string(warmed_up) + "}";
}

std::string methods_body(std::string_view warmed_up) {
  return std::string(R"({"methods":)") + std::string(k_methods_json) +
         R"(,"status":"ok","summary":)" + std::string(k_summary_json) + R"(,"warmed_up":)" +
         std::string(warmed_up) + "}";
}

const std::string k_not_found_body =
    R"({"available":["/health","/methods"],"error_code":"HTTP_NOT_FOUND",)"
    R"("message":"endpoint not found","status":"error"})";

// Content-Length is counted from the body given, so it follows any change to a document;
// k_not_found_body, for instance, yields 114. The header order and spelling are fixed here and
// must match exactly.
std::string http_answer(std::string_view status_line, const std::string& body) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// GoogleTest builds a new fixture for each test, so each one starts its own service with the gate
// closed.
class DispatchService : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }

  // Sends every request on one connection, in order; each must get exactly its answer.
  void expect_answers(const std::vector<Exchange>& exchanges) {
    LoopbackClient client(service_.port());
    ASSERT_TRUE(client.is_connected());
    for (const Exchange& exchange : exchanges) {
      SCOPED_TRACE(exchange.request);
      // A failed ASSERT leaves this helper but not the test that called it, so a later
      // expect_discovery still runs.
      ASSERT_TRUE(client.send(exchange.request + "\n"));
      const std::optional<std::string> answer = client.read_line();
      ASSERT_TRUE(answer.has_value()) << service_.stderr_text();
      EXPECT_EQ(*answer, exchange.answer);
    }
  }

  // Each discovery request on a connection of its own, since the answer closes it.
  void expect_discovery(const std::vector<Exchange>& exchanges) {
    for (const Exchange& exchange : exchanges) {
      SCOPED_TRACE(exchange.request);
      LoopbackClient client(service_.port());
      ASSERT_TRUE(client.is_connected());
      ASSERT_TRUE(client.send(exchange.request + "\r\nHost: 127.0.0.1\r\n\r\n"));
      // The status line, headers and body are all compared, since the whole response is read
      // rather than one line.
      EXPECT_EQ(client.read_to_end(), exchange.answer);
    }
  }

  // An empty working directory, so that the root "." maps to nothing whatever the test runs in.
  ScratchDir work_;
  // work_ has to be declared before service_, because its path is read here while the fixture is
  // being constructed.
  ServiceProcess service_{ADAPTER_BINARY, ServiceOptions{.working_directory = work_.path()}};
};

TEST_F(DispatchService, UnknownActionNamesAreUnsupported) {
  // Names must match whole and exactly: changed case, added spaces, a shortened name such as
  // graph.call and a lengthened one such as symbol.lookup.static.x all miss. The doubled
  // backslashes send JSON escapes, so the newline and the NUL belong to the decoded name; a raw
  // newline would end the request line instead.
  expect_answers({
      {request_line("SYSTEM.HEALTH"), k_unsupported},
      {request_line("System.health"), k_unsupported},
      {request_line("system.health "), k_unsupported},
      {request_line(" system.health"), k_unsupported},
      {request_line("system.health\\n"), k_unsupported},
      {request_line("system.health\\u0000"), k_unsupported},
      {request_line(""), k_unsupported},
      {request_line("system"), k_unsupported},
      {request_line("symbol.lookup.static.x"), k_unsupported},
      {request_line("graph.call"), k_unsupported},
      {request_line("Graph.calls", R"({"symbol":"Main"})"), k_unsupported},
  });
}

TEST_F(DispatchService, GateRefusesEachGatedActionByNameUntilAWarmupRuns) {
  std::vector<Exchange> exchanges;
  for (const char* action :
       {"symbol.lookup", "symbol.lookup.static", "symbol.resolve", "graph.calls"}) {
    // Four actions with six payloads give 24 exchanges. Most of the payloads are malformed or lack
    // a symbol, yet each gets the precondition error, which shows that the gate is checked before
    // the payload.
    for (const char* payload : {"null", "[]", R"("symbol")", "{}", R"({"symbol":"Main.run"})",
                                R"({"symbol":7,"depth":-1,"force_lsp_timeout":true})"}) {
      exchanges.push_back({request_line(action, payload), precondition_line(action)});
    }
  }
  expect_answers(exchanges);
}

TEST_F(DispatchService, UngatedActionsAnswerBeforeAnyWarmup) {
  // A payload of the wrong shape, be it null, an array or a string, is answered like an object
  // without the needed key. The last two exchanges must stay behind the refused warm-ups, as they
  // check that none of those changed the gate or warmed_up.
  expect_answers({
      {request_line("system.health"), ok_line(catalog("false"))},
      {request_line("system.health", R"([1,2])"), ok_line(catalog("false"))},
      // The repository map has no index behind it yet.
      // The service's working directory holds no Java file.
      {request_line("repo.map", "null"), ok_line(R"({"files":[],"language":"java","root":"."})")},
      {request_line("repo.map", R"({"path":"."})"),
       ok_line(R"({"files":[],"language":"java","root":"."})")},
      {request_line("patch.apply", "null"), k_missing_target},
      {request_line("patch.apply", "[]"), k_missing_target},
      {request_line("patch.apply", R"("target")"), k_missing_target},
      {request_line("system.warmup", "null"), k_warmup_root_required},
      {request_line("system.warmup", R"(["/dev/null"])"), k_warmup_root_required},
      {request_line("system.warmup", R"("/dev/null")"), k_warmup_root_required},
      {request_line("system.warmup", R"({"path":7,"project_root":null})"), k_warmup_root_required},
      // A warm-up without a root is refused before it runs, so the gate stays closed.
      {request_line("graph.calls", R"({"symbol":"Main.run"})"), precondition_line("graph.calls")},
      {request_line("system.health"), ok_line(catalog("false"))},
  });
}

TEST_F(DispatchService, DiscoveryDocumentsBeforeAnyWarmup) {
  // The query is dropped before the path is matched, even an empty one after a bare question mark.
  // The path itself is taken literally: a trailing slash, other case or an encoded letter gives
  // 404, so /%68ealth is not decoded to /health.
  expect_discovery({
      {"GET /health HTTP/1.1", http_answer("200 OK", health_body("false"))},
      {"GET /health?verbose=1 HTTP/1.1", http_answer("200 OK", health_body("false"))},
      {"GET /methods HTTP/1.1", http_answer("200 OK", methods_body("false"))},
      {"GET /methods? HTTP/1.1", http_answer("200 OK", methods_body("false"))},
      {"GET / HTTP/1.1", http_answer("404 Not Found", k_not_found_body)},
      {"GET /health/ HTTP/1.1", http_answer("404 Not Found", k_not_found_body)},
      {"GET /HEALTH HTTP/1.1", http_answer("404 Not Found", k_not_found_body)},
      {"GET /%68ealth HTTP/1.1", http_answer("404 Not Found", k_not_found_body)},
      {"GET /methods/x HTTP/1.1", http_answer("404 Not Found", k_not_found_body)},
  });
}

// Warm-ups of a plain file fail in a way that names the root they took, which shows the root
// rule; a failed warm-up still opens the gate.
TEST_F(DispatchService, AFailedWarmupNamesItsRootAndOpensTheGate) {
  // A string in path wins over project_root; with a number or an object there, project_root is
  // used. Once the gate is open, depth is kept if it is an unsigned 64-bit integer: 0 stays 0, and
  // 18446744073709551615, the largest such value, comes back unchanged. One more than that, -1,
  // 2.5, 1e2 and the string "3" all fall back to 1. A missing symbol now gets its own error, where
  // the closed gate would have answered first.
  expect_answers({
      {request_line("graph.calls", R"({"symbol":"Main.run"})"), precondition_line("graph.calls")},
      {request_line("system.warmup", R"({"path":"/dev/null","project_root":"/dev/zero"})"),
       warmup_failed("/dev/null")},
      {request_line("system.warmup", R"({"path":7,"project_root":"/dev/zero"})"),
       warmup_failed("/dev/zero")},
      {request_line("system.warmup", R"({"path":{"x":1},"project_root":"/dev/null"})"),
       warmup_failed("/dev/null")},
      {request_line("graph.calls", R"({"symbol":"Main.run"})"), graph_calls("1")},
      {request_line("graph.calls", R"({"symbol":"Main.run","depth":0})"), graph_calls("0")},
      {request_line("graph.calls", R"({"symbol":"Main.run","depth":1000000})"),
       graph_calls("1000000")},
      {request_line("graph.calls", R"({"symbol":"Main.run","depth":-1})"), graph_calls("1")},
      {request_line("graph.calls", R"({"symbol":"Main.run","depth":2.5})"), graph_calls("1")},
      {request_line("graph.calls", R"({"symbol":"Main.run","depth":1e2})"), graph_calls("1")},
      {request_line("graph.calls", R"({"symbol":"Main.run","depth":"3"})"), graph_calls("1")},
      {request_line("graph.calls", R"({"symbol":"Main.run","depth":18446744073709551615})"),
       graph_calls("18446744073709551615")},
      {request_line("graph.calls", R"({"symbol":"Main.run","depth":18446744073709551616})"),
       graph_calls("1")},
      {request_line("graph.calls", R"({"depth":3})"), k_missing_symbol},
      {request_line("graph.calls", "null"), k_missing_symbol},
      {request_line("system.health"), ok_line(catalog("true"))},
  });
  // Has to follow the exchanges above, whose warm-ups opened the gate. These requests use new
  // connections, so a true here shows that the state belongs to the service and not to one
  // connection.
  expect_discovery({
      {"GET /health HTTP/1.1", http_answer("200 OK", health_body("true"))},
      {"GET /methods HTTP/1.1", http_answer("200 OK", methods_body("true"))},
  });
}

}  // namespace
}  // namespace adapter::testing_support
