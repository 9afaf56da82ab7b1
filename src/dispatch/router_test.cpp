/*
 * Checks how a request finds its action and what comes back: refusal of unknown names, the warm-up
 * gate, the hand-over to a handler, the answer to a handler that throws, and which actions are
 * left as blocking work. Most tests send a made-up request through routed_answer and compare the
 * encoded line; the last two call run_handler and route_action themselves. The service is built
 * with the warm-up flag a test needs, since the flag alone decides whether gated actions pass.
 */
#include "dispatch/router.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "dispatch/actions.hpp"
#include "dispatch/method_catalog.hpp"
#include "support/answer_lines.hpp"
#include "support/envelope_fixtures.hpp"

namespace adapter {
namespace {

using testing_support::encoded;
using testing_support::error_line;
using testing_support::k_methods_json;
using testing_support::k_summary_json;
using testing_support::make_request;
using testing_support::ok_line;
using testing_support::precondition_line;
using testing_support::routed_answer;
using testing_support::TestService;
using testing_support::unsupported_line;

const std::string k_unsupported = unsupported_line();

// A response without an error gives a text that equals no real code, so comparisons stay
// meaningful for successful answers too.
std::string error_code_of(const ResponseEnvelope& response) {
  return response.error ? std::string(response.error->code) : std::string("<none>");
}

TEST(RouteAction, MatchesOnlyTheWholeNameByteForByte) {
  // Each name is a near miss: other case, added blanks, a cut or lengthened name, another
  // separator. The explicit length 14 keeps the NUL after the 13 characters of system.health,
  // which a plain literal would lose.
  const std::string names[] = {
      "",
      "SYSTEM.HEALTH",
      "System.health",
      "system.health ",
      " system.health",
      "system.health\n",
      std::string("system.health\0", 14),
      "system",
      "system.",
      "system.healthy",
      "repo.ma",
      "symbol.lookup.",
      "symbol.lookup.static.x",
      "graph.calls\t",
      "patch-apply",
      "system.health,repo.map",
  };
  TestService service(true);  // an unknown name is refused even with the gate open
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::Message() << "action='" << name << "'");
    EXPECT_EQ(encoded(routed_answer(service.state(), make_request(name))), k_unsupported);
  }
}

TEST(RouteAction, ClosedGateRefusesTheFourGatedActionsWhateverThePayload) {
  // This payload lacks the symbol and has a text for its depth, so a handler that read it would
  // have something to refuse.
  JsonValue no_symbol = JsonValue::object();
  no_symbol.set("depth", "x");
  JsonValue complete = JsonValue::object();
  complete.set("symbol", "Main");
  complete.set("path", ".");
  // The payloads run from null to a complete one. All must give the same refusal, which holds only
  // while the gate is checked before any payload member is read.
  const JsonValue payloads[] = {JsonValue(nullptr),  JsonValue::array(), JsonValue("symbol"),
                                JsonValue::object(), no_symbol,          complete};
  TestService service(false);
  for (const char* action :
       {"symbol.lookup", "symbol.lookup.static", "symbol.resolve", "graph.calls"}) {
    for (const JsonValue& payload : payloads) {
      SCOPED_TRACE(testing::Message() << action << " " << to_compact_json(payload));
      EXPECT_EQ(encoded(routed_answer(service.state(), make_request(action, payload))),
                precondition_line(action));
    }
  }
}

// The catalogue tells clients which actions need a warm-up; the router must agree with it.
TEST(RouteAction, GatesExactlyTheActionsTheCatalogueMarks) {
  // One service with a closed gate serves the whole loop, so no action called on the way may open
  // it, or the gated entries after it would pass.
  TestService service(false);
  const JsonValue catalog = build_method_catalog(service.warmed_up());
  const JsonValue* methods = catalog.find("methods");
  // The assertions stop the test before a missing or mistyped member is dereferenced below.
  ASSERT_TRUE(methods != nullptr && methods->is_array());
  for (const JsonValue& entry : *methods->if_array()) {
    const JsonValue* action_member = entry.find("action");
    const JsonValue* gated = entry.find("requires_warmup");
    ASSERT_TRUE(action_member != nullptr && action_member->is_string());
    ASSERT_TRUE(gated != nullptr && gated->is_bool());
    const std::string action = *action_member->if_string();
    SCOPED_TRACE(action);
    // A null payload names no root, so system.warmup is refused before its engine runs and the
    // flag stays false for the remaining entries.
    const ResponseEnvelope response =
        routed_answer(service.state(), make_request(action, JsonValue(nullptr)));
    if (*gated == JsonValue(true)) {
      EXPECT_EQ(encoded(response), precondition_line(action));
    } else {
      // An ungated action may succeed or fail for reasons of its own here; it must only not fail
      // for want of a warm-up.
      EXPECT_NE(error_code_of(response), "COMMON_PRECONDITION_REQUIRED");
    }
  }
}

TEST(RouteAction, HealthAnswersTheCatalogueWithTheFlagAsItStands) {
  for (const bool warmed_up : {false, true}) {
    SCOPED_TRACE(warmed_up);
    TestService service(warmed_up);
    // The members stand in sorted key order, and only the last one, warmed_up, changes between the
    // two passes.
    const std::string expected = ok_line(
        std::string(R"({"methods":)") + std::string(k_methods_json) +
        R"(,"protocol_version":"v0","service":"mirevault-vexa-adapter","status":"ok","summary":)" +
        std::string(k_summary_json) + R"(,"warmed_up":)" + (warmed_up ? "true" : "false") + "}");
    // The payload plays no part, whatever it holds.
    EXPECT_EQ(
        encoded(routed_answer(service.state(), make_request("system.health", JsonValue("x")))),
        expected);
  }
}

TEST(RouteAction, OpenGateHandsGraphCallsToItsHandler) {
  TestService service(true);
  JsonValue payload = JsonValue::object();
  // No depth is given, and the expected answer shows the 1 used in its place.
  payload.set("symbol", "Main.run");
  EXPECT_EQ(encoded(routed_answer(service.state(), make_request("graph.calls", payload))),
            ok_line(R"({"calls":[],"depth":1,"provider":"vexa.graph.calls.v0",)"
                    R"("symbol":"Main.run"})"));
  // Past the gate the payload matters again.
  EXPECT_EQ(
      encoded(routed_answer(service.state(), make_request("graph.calls", JsonValue(nullptr)))),
      error_line(R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.symbol",)"
                 R"("retryable":false,"node":"Adapter","details":{}})"));
}

// The handlers throw without moving from the request, which they hold only by reference, so
// run_handler can still build its error response from it.
TEST(RunHandler, AnswersAHandlerThatThrowsAndNamesTheFailure) {
  struct Case {
    RequestHandler handler;
    std::string_view message;
  };
  // There is one case for each catch clause of current_failure_text: a failed allocation gets
  // fixed words, another standard exception its own what() text, and a thrown int, which has no
  // text, the general words.
  const Case cases[] = {
      {[](const ServiceState&, RequestEnvelope&&) -> ResponseEnvelope { throw std::bad_alloc(); },
       "out of memory"},
      {[](const ServiceState&, RequestEnvelope&&) -> ResponseEnvelope {
         throw std::length_error("vector too long");
       },
       "vector too long"},
      {[](const ServiceState&, RequestEnvelope&&) -> ResponseEnvelope { throw 7; },
       "unknown failure"},
  };
  const TestService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The action is put together by hand, so run_handler is tested without the action table or the
    // gate.
    const Action action{"x.throws", Gate::open, "system", "throws", Work::in_memory, c.handler};
    EXPECT_EQ(encoded(run_handler(service.state(), action, make_request("x.throws"))),
              error_line(R"({"code":"COMMON_INTERNAL","message":")" + std::string(c.message) +
                         R"(","retryable":true,"node":"Adapter","details":{}})"));
  }
}

TEST(RouteAction, LeavesOnlyFileSystemWorkForLater) {
  TestService service(false);
  struct Case {
    std::string_view action;
    bool deferred;
  };
  const Case cases[] = {
      {"system.health", false}, {"graph.calls", false},   // in memory; a closed gate answers at once
      {"no.such.action", false}, {"system.warmup", true}, {"patch.apply", true},
      {"repo.map", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The work is only planned and then dropped without being run, so no file is read or patched.
    const RoutedRequest routed = route_action(service.state(), make_request(std::string(c.action)));
    // Large trees are not held back by default, so whatever is not BlockingWork here is a finished
    // answer.
    EXPECT_EQ(std::holds_alternative<BlockingWork>(routed), c.deferred);
  }
}

}  // namespace
}  // namespace adapter
