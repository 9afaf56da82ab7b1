/*
 * Calls the graph.calls handler directly on hand-built requests and compares the whole encoded
 * answer byte for byte, so member order and escaping count as much as the values. The three tests
 * take the fallback of the depth, the echo of the symbol and the refusal of a payload without a
 * text symbol. Going straight to the handler leaves the router and its warm-up gate out of the
 * picture.
 */
#include "dispatch/graph_calls_action.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/envelope_fixtures.hpp"

namespace adapter {
namespace {

using testing_support::TestService;

using testing_support::encoded;
using testing_support::error_line;
using testing_support::make_request;
using testing_support::ok_line;

// Passing nullopt leaves "depth" out altogether, which is a different input from a depth that is
// present but null.
JsonValue query(JsonValue symbol, std::optional<JsonValue> depth) {
  JsonValue payload = JsonValue::object();
  payload.set("symbol", std::move(symbol));
  if (depth) payload.set("depth", std::move(*depth));
  return payload;
}

TEST(HandleGraphCalls, DepthCountsOnlyAsANonNegativeInteger) {
  struct Case {
    const char* label;
    std::optional<JsonValue> depth;
    std::string_view answered;
  };
  // Only a number held as an unsigned integer counts; the rest fall back to 1. So 2^64 - 1 is
  // echoed in full, while 2^64, one more, is a floating-point value here and gives 1, as does 3.0
  // although it is whole.
  const Case cases[] = {
      {"absent", std::nullopt, "1"},
      {"zero stays zero", JsonValue(0), "0"},
      {"no upper bound", JsonValue(1000000), "1000000"},
      {"largest unsigned", JsonValue(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"negative", JsonValue::signed_integer(-1), "1"},
      {"fraction", JsonValue(2.5), "1"},
      {"integral float", JsonValue(3.0), "1"},
      {"past 64 bits", JsonValue(18446744073709551616.0), "1"},
      {"digit text", JsonValue("3"), "1"},
      {"boolean", JsonValue(true), "1"},
      {"null", JsonValue(nullptr), "1"},
      {"array", JsonValue(JsonValue::Array{JsonValue(2)}), "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string expected =
        ok_line(std::string(R"({"calls":[],"depth":)") + std::string(c.answered) +
                R"(,"provider":"vexa.graph.calls.v0","symbol":"Main.run"})");
    EXPECT_EQ(encoded(handle_graph_calls(TestService().state(), make_request("graph.calls", query("Main.run", c.depth)))),
              expected);
  }
}

TEST(HandleGraphCalls, EchoesAnySymbolTextAndIgnoresTheRoot) {
  struct Case {
    std::string symbol;
    std::string_view written;
  };
  // An empty symbol is still a text, so it is echoed and not refused. Non-ASCII letters come back
  // unescaped; the quote, backslash and line feed of the last case come back as JSON escapes.
  const Case cases[] = {
      {"", R"("")"},
      {"Ünïcode.名前", R"("Ünïcode.名前")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    // A depth of 2 differs from the default of 1, so the answer also shows that the given value
    // was used.
    JsonValue payload = query(c.symbol, JsonValue(2));
    payload.set("path", "/no/such/root");
    const std::string expected =
        ok_line(std::string(R"({"calls":[],"depth":2,"provider":"vexa.graph.calls.v0","symbol":)") +
                std::string(c.written) + "}");
    EXPECT_EQ(encoded(handle_graph_calls(TestService().state(), make_request("graph.calls", std::move(payload)))),
              expected);
  }
}

TEST(HandleGraphCalls, RefusesAPayloadWithoutATextSymbol) {
  const std::string refusal = error_line(
      R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.symbol","retryable":false,)"
      R"("node":"Adapter","details":{}})");
  JsonValue numeric = JsonValue::object();
  numeric.set("symbol", 7);
  JsonValue misspelt = JsonValue::object();
  misspelt.set("Symbol", "Main");
  misspelt.set("depth", 3);
  // The key must match in case, so "Symbol" is as good as absent, and a payload that is no object
  // has no member to find.
  const JsonValue payloads[] = {
      JsonValue(nullptr), JsonValue::object(), JsonValue::array(), JsonValue("symbol"), numeric,
      misspelt,
  };
  for (const JsonValue& payload : payloads) {
    SCOPED_TRACE(to_compact_json(payload));
    EXPECT_EQ(encoded(handle_graph_calls(TestService().state(), make_request("graph.calls", payload))), refusal);
  }
}

}  // namespace
}  // namespace adapter
