/*
 * Sends request lines through process_request_line and checks the answers, many of them byte for
 * byte. The early tests follow the order of the stages: decoding, then the version check, then
 * routing, each with its own error and identifiers. The last two cover requests that are not
 * answered at once: blocking work that is run later, and a payload that must first be granted
 * memory and is then planned again from the same line.
 */
#include "dispatch/pipeline.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/answer_lines.hpp"
#include "support/envelope_fixtures.hpp"

namespace adapter {
namespace {

using testing_support::TestService;

// Each call gets a service of its own, which lives until the answer is complete, since pending
// work refers to it.
std::string answer_to(std::string_view line) {
  const TestService service;
  return testing_support::answer_line_of(service.state(), line);
}

// The version is pasted between the quotes unescaped, so a caller can pass JSON escapes and must
// keep the text valid inside a JSON string. The default action matches no route, so a line that
// passes the version check ends in a routing error.
std::string envelope_line(std::string_view version, std::string_view action = "no.such.action") {
  return R"({"version":")" + std::string(version) +
         R"(","request_id":"r-1","trace_id":"t-1","source":"agent","target":"repo","action":")" +
         std::string(action) + R"(","payload":null})";
}

TEST(ProcessRequestLine, UndecodableLineGetsUnknownIdentifiers) {
  EXPECT_EQ(answer_to("hello"),
            R"({"version":"v0","request_id":"unknown","trace_id":"unknown","status":"error",)"
            R"("data":null,"error":{"code":"COMMON_BAD_REQUEST","message":"invalid json )"
            R"(request: expected value at line 1 column 1","retryable":false,"node":"Adapter",)"
            R"("details":{}},"fallback_used":false,"cost":{"duration_ms":0}})");
}

TEST(ProcessRequestLine, OtherVersionsAreRefusedWithTheRequestsIdentifiers) {
  // Decoding has succeeded here, so the refusal carries r-1 and t-1. The answer's own version
  // stays v0 whatever the request said.
  EXPECT_EQ(answer_to(envelope_line("v1")),
            R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error","data":null,)"
            R"("error":{"code":"COMMON_BAD_REQUEST","message":"unsupported version: v1",)"
            R"("retryable":false,"node":"Adapter","details":{"supported_version":"v0"}},)"
            R"("fallback_used":false,"cost":{"duration_ms":0}})");
  // Compared byte for byte: case, trailing space and extra characters all count; the message
  // echoes the text as received.
  for (const std::string_view version : {"V0", "v0 ", "v00", ""}) {
    SCOPED_TRACE(version);
    const std::string answer = answer_to(envelope_line(version));
    EXPECT_NE(answer.find(R"("request_id":"r-1","trace_id":"t-1")"), std::string::npos);
    // The closing quote in the pattern pins the end of the echo: "v0 " must keep its space, and an
    // empty version leaves nothing after the colon and space.
    EXPECT_NE(answer.find(R"("message":"unsupported version: )" + std::string(version) + R"(")"),
              std::string::npos)
        << answer;
  }
}

TEST(ProcessRequestLine, DecodingComesBeforeTheVersionCheck) {
  // This line has two faults, version v1 and no action. The missing field is reported and the
  // identifiers stay unknown, because the version is compared only after a successful decode.
  // Column 93 is the closing brace, the last of the line's 93 characters.
  const std::string line =
      R"({"version":"v1","request_id":"r-1","trace_id":"t-1","source":"a","target":"b",)"
      R"("payload":null})";
  EXPECT_EQ(answer_to(line),
            R"({"version":"v0","request_id":"unknown","trace_id":"unknown","status":"error",)"
            R"("data":null,"error":{"code":"COMMON_BAD_REQUEST","message":"invalid json )"
            R"(request: missing field `action` at line 1 column 93","retryable":false,)"
            R"("node":"Adapter","details":{}},"fallback_used":false,"cost":{"duration_ms":0}})");
}

TEST(ProcessRequestLine, TrailingTextIsADecodeFailure) {
  // The first object is complete and holds usable identifiers, yet the text after it makes the
  // whole line undecodable, so they are not used.
  const std::string answer = answer_to(envelope_line("v0") + " {}");
  EXPECT_NE(answer.find(R"("request_id":"unknown")"), std::string::npos);
  EXPECT_NE(answer.find("invalid json request: trailing characters at line 1 column "),
            std::string::npos)
      << answer;
}

TEST(ProcessRequestLine, AcceptedVersionReachesTheRouter) {
  // The version is compared after unescaping, so an escaped "v0" is "v0".
  for (const std::string_view version : {"v0", "\\u0076\\u0030"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(answer_to(envelope_line(version)),
              R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error",)"
              R"("data":null,"error":{"code":"ADAPTER_ROUTE_FAILED","message":"unsupported )"
              R"(action","retryable":true,"node":"Adapter","details":{}},"fallback_used":false,)"
              R"("cost":{"duration_ms":0}})");
  }
}

TEST(ProcessRequestLine, FormattedMessagesAreEscapedAsOneText) {
  EXPECT_NE(answer_to(envelope_line(R"(v\"1\\)")).find(R"("message":"unsupported version: v\"1\\",)"),
            std::string::npos);
}

TEST(ProcessRequestLine, BlockingWorkOutlivesItsLine) {
  // The work runs on another thread after the connection has moved on to its next line, so the
  // payload it reads must no longer point into this one.
  auto line = std::make_unique<std::string>(
      R"({"version":"v0","request_id":"r-1","trace_id":"t-1","source":"agent","target":"repo",)"
      R"("action":"patch.apply","payload":{"target":"a.txt","search_replace_blocks":)"
      R"([{"search":"needle"}],"force_patch_conflict":true},"meta":{"m":1}})");
  // Declared before the work so that it outlives it; the closure keeps a reference to the service.
  const TestService service;
  std::string ready;
  std::optional<PendingAnswer> work = process_request_line(service.state(), *line, ready);
  ASSERT_TRUE(work.has_value());
  ASSERT_TRUE(work->work);
  EXPECT_EQ(work->weight, TaskWeight::light);
  EXPECT_EQ(ready, "");
  // Overwriting before freeing matters: a view still pointing into the line would otherwise find
  // the old bytes in place and the test could pass by luck.
  line->assign(line->size(), 'x');
  line.reset();
  // The forced conflict is answered before any path is resolved, so a.txt need not exist. Its
  // details repeat the target and the search text, which shows that both survived the loss of the
  // line.
  const EncodedAnswer answer = work->work(0);
  const std::string out = answer.text;
  EXPECT_NE(out.find(R"("code":"TESSMEND_CONFLICT")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("a.txt")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("needle")"), std::string::npos) << out;
}

TEST(ProcessRequestLine, APayloadWithLargeTreesWaitsForTheirMemoryFirst) {
  const TestService service(true);
  // The pad holds 1 + 2^20 = 1,048,577 zeros. At eight bytes an element that is just over 8 MiB,
  // the lower bound checked below; the upper bound of 64 MiB allows about 64 bytes each.
  std::string pad = "[0";
  for (int i = 0; i < (1 << 20); ++i) pad += ",0";
  pad += "]";
  const std::string line =
      R"({"version":"v0","request_id":"r-9","trace_id":"t-9","source":"a","target":"r",)"
      R"("action":"graph.calls","payload":{"symbol":"Main","pad":)" + pad + "}}";
  std::string ready;
  std::optional<PendingAnswer> pending = process_request_line(service.state(), line, ready);
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->plan);
  EXPECT_EQ(ready, "");
  EXPECT_GE(pending->memory, std::size_t{8} << 20);  // a word for each element at least
  EXPECT_LE(pending->memory, std::size_t{64} << 20);

  std::string refused;
  // Without the grant the plan decodes the line again, only to get the identifiers for the
  // refusal. The pending answer doesn't hold the line, so the caller has to keep it and pass it
  // back in.
  EXPECT_FALSE(pending->plan(line, refused, false).has_value());
  EXPECT_EQ(refused,
            R"({"version":"v0","request_id":"r-9","trace_id":"t-9","status":"error","data":null,)"
            R"("error":{"code":"COMMON_INTERNAL","message":"out of memory: the payload needs )"
            R"(more than the whole memory budget","retryable":true,"node":"Adapter",)"
            R"("details":{}},"fallback_used":false,"cost":{"duration_ms":0}})"
            "\n");
  std::string answered;
  // With the grant the trees are built whatever their size, so the request isn't held back a
  // second time and the answer is ready at once.
  EXPECT_FALSE(pending->plan(line, answered, true).has_value());
  EXPECT_NE(answered.find(R"("request_id":"r-9","trace_id":"t-9","status":"ok")"),
            std::string::npos)
      << answered.substr(0, 300);

  // The same request with a small payload, and a large payload that no handler reads, are
  // planned at once.
  for (const std::string& other :
       {std::string(R"({"version":"v0","request_id":"r-8","trace_id":"t","source":"a",)"
                    R"("target":"r","action":"graph.calls","payload":{"symbol":"Main"}})"),
        R"({"version":"v0","request_id":"r-7","trace_id":"t","source":"a","target":"r",)"
        R"("action":"system.health","payload":)" + pad + "}"}) {
    std::string at_once;
    EXPECT_FALSE(process_request_line(service.state(), other, at_once).has_value());
    EXPECT_NE(at_once.find(R"("status":"ok")"), std::string::npos) << at_once.substr(0, 300);
  }
}

}  // namespace
}  // namespace adapter
