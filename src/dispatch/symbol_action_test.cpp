/*
 * Runs handle_symbol_action on a scratch directory and mostly compares the complete encoded
 * response, so a changed message or member order fails too. The fixture writes one Java file,
 * builds payloads and sends them through the handler. The tests cover hits and misses, the
 * simulated time-out, and which check answers when several would fail.
 */
#include "dispatch/symbol_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/envelope_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::TestService;

using testing_support::encoded;
using testing_support::error_line;
using testing_support::make_request;
using testing_support::ok_line;
using testing_support::ScratchDir;

constexpr const char* k_actions[] = {"symbol.lookup", "symbol.lookup.static", "symbol.resolve"};

// The first argument starts at the code's value and stops before the details, which are added
// here: k_not_found with "main" ends in "node":"Analyze","details":{"symbol":"main"}}. The symbol
// is not escaped, so pass only text that needs no escaping in JSON.
std::string symbol_error(std::string_view code_message_retryable_node, std::string_view symbol) {
  return error_line(R"({"code":)" + std::string(code_message_retryable_node) +
                    R"(,"details":{"symbol":")" + std::string(symbol) + R"("}})");
}
const std::string k_missing_symbol = error_line(
    R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.symbol","retryable":false,)"
    R"("node":"Adapter","details":{}})");
constexpr std::string_view k_not_found =
    R"("VEXA_SYMBOL_NOT_FOUND","message":"symbol not found","retryable":false,"node":"Analyze")";
constexpr std::string_view k_timeout =
    R"("VEXA_LSP_TIMEOUT","message":"simulated lsp timeout","retryable":true,"node":"Analyze")";

// GoogleTest builds a new fixture object for each test, so each one starts from its own dir_ and
// service_.
class HandleSymbolAction : public testing::Test {
 protected:
  void SetUp() override {
    // A constructor shares its class's name; the class is what a lookup reports.
    dir_.write("Main.java",
               "public class Main {\n"
               "    public Main() {\n"
               "    }\n"
               "    public void run() {\n"
               "    }\n"
               "}\n");
  }
  // An empty optional leaves the member out, which is not the same payload as a member holding
  // JSON null.
  JsonValue payload(std::optional<JsonValue> symbol, std::optional<JsonValue> timeout = {}) {
    JsonValue payload = JsonValue::object();
    payload.set("path", dir_.path().string());
    if (symbol) payload.set("symbol", std::move(*symbol));
    if (timeout) payload.set("force_lsp_timeout", std::move(*timeout));
    return payload;
  }
  // The action goes in twice, but the handler decides by its argument and not by the request's own
  // field.
  std::string ask(const char* action, JsonValue payload) {
    return encoded(
        handle_symbol_action(service_.state(), make_request(action, std::move(payload)), action));
  }
  ScratchDir dir_;
  const TestService service_;
};

TEST_F(HandleSymbolAction, AnswersTheSameHitForAllThreeActions) {
  for (const char* action : k_actions) {
    SCOPED_TRACE(action);
    EXPECT_EQ(ask(action, payload("Main")),
              ok_line(R"({"file":"Main.java","kind":"class","line":1,)"
                      R"("signature":"public class Main {","symbol":"Main"})"));
    // An explicit false behaves like an absent flag.
    EXPECT_EQ(ask(action, payload("run", JsonValue(false))),
              ok_line(R"({"file":"Main.java","kind":"method","line":4,)"
                      R"("signature":"public void run() {","symbol":"run"})"));
    // Only the case differs from the class Main, so this pins down that names match
    // case-sensitively.
    EXPECT_EQ(ask(action, payload("main")), symbol_error(k_not_found, "main"));
    // Empty text is still a text: it passes the missing-symbol check and fails only in the search.
    EXPECT_EQ(ask(action, payload("")), symbol_error(k_not_found, ""));
  }
}

TEST_F(HandleSymbolAction, OnlyLookupHonoursTheTimeOutAndOnlyAsABoolean) {
  EXPECT_EQ(ask("symbol.lookup", payload("Main", JsonValue(true))), symbol_error(k_timeout, "Main"));
  // A symbol that does not exist gets the time-out as well, since that check answers before any
  // search.
  EXPECT_EQ(ask("symbol.lookup", payload("Nowhere", JsonValue(true))),
            symbol_error(k_timeout, "Nowhere"));
  for (const char* action : {"symbol.lookup.static", "symbol.resolve"}) {
    EXPECT_NE(ask(action, payload("Main", JsonValue(true))).find(R"("status":"ok")"),
              std::string::npos);
  }
  // payload_bool coerces nothing, so these three values count as absent and the lookup goes ahead.
  for (JsonValue not_boolean : {JsonValue("true"), JsonValue(1), JsonValue(nullptr)}) {
    EXPECT_NE(ask("symbol.lookup", payload("Main", not_boolean)).find(R"("status":"ok")"),
              std::string::npos)
        << to_compact_json(not_boolean);
  }
}

TEST_F(HandleSymbolAction, ChecksTheSymbolFirstThenTheTimeOutThenTheIndex) {
  for (const char* action : k_actions) {
    SCOPED_TRACE(action);
    // The missing symbol wins even though the time-out is asked for.
    EXPECT_EQ(ask(action, payload(std::nullopt, JsonValue(true))), k_missing_symbol);
    // A number is not a text, so 7 is treated as no symbol at all.
    EXPECT_EQ(ask(action, payload(JsonValue(7))), k_missing_symbol);
  }
  // The byte 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF next; 0x28 is
  // outside that range, so the file is not valid UTF-8.
  dir_.write("sub/Broken.java", "class Broken \xc3\x28 {}\n");
  const std::string failed = error_line(
      R"({"code":"COMMON_INTERNAL","message":"symbol.lookup failed: stream did not contain )"
      R"(valid UTF-8","retryable":true,"node":"Adapter","details":{}})");
  for (const char* action : k_actions) {
    SCOPED_TRACE(action);
    EXPECT_EQ(ask(action, payload("Main")), failed);  // the hit is in another, valid file
  }
  // The time-out answers before any file is read, so the broken one goes unnoticed.
  EXPECT_EQ(ask("symbol.lookup", payload("Main", JsonValue(true))), symbol_error(k_timeout, "Main"));
}

}  // namespace
}  // namespace adapter
