/*
 * These tests run the real service binary, send it request lines over a loopback connection and
 * compare each answer with an exact expected string. The fixture starts one service for each test.
 * Helpers at the top build the request line and the two answers that recur, one for an unknown
 * action and one for a line that cannot be decoded. Several lines share one connection, so the
 * tests also show that an error answer does not close it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/loopback_client.hpp"
#include "support/service_process.hpp"

namespace adapter {
namespace {

using testing_support::LoopbackClient;
using testing_support::ServiceProcess;

constexpr std::string_view k_unknown_action_answer =
    R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error","data":null,)"
    R"("error":{"code":"ADAPTER_ROUTE_FAILED","message":"unsupported action","retryable":true,)"
    R"("node":"Adapter","details":{}},"fallback_used":false,"cost":{"duration_ms":0}})";

// Inserted into the JSON text unescaped, so `failure` must hold no quotes or backslashes. Both ids
// read "unknown" because nothing could be taken from the request.
std::string decode_failure_answer(std::string_view failure) {
  return R"({"version":"v0","request_id":"unknown","trace_id":"unknown","status":"error",)"
         R"("data":null,"error":{"code":"COMMON_BAD_REQUEST","message":"invalid json request: )" +
         std::string(failure) +
         R"(","retryable":false,"node":"Adapter","details":{}},"fallback_used":false,)"
         R"("cost":{"duration_ms":0}})";
}

std::string envelope_line(std::string_view version, std::string_view action) {
  return R"({"version":")" + std::string(version) +
         R"(","request_id":"r-1","trace_id":"t-1","source":"agent","target":"repo","action":")" +
         std::string(action) + R"(","payload":{"path":"src"}})";
}

class EnvelopeOverLoopback : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }

  ServiceProcess service_{ADAPTER_BINARY};
};

TEST_F(EnvelopeOverLoopback, WorkedExamplesComeBackByteForByte) {
  struct Case {
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {envelope_line("v0", "no.such.action"), std::string(k_unknown_action_answer)},
      {"hello", decode_failure_answer("expected value at line 1 column 1")},
      {envelope_line("v1", "repo.map"),
       R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error","data":null,)"
       R"("error":{"code":"COMMON_BAD_REQUEST","message":"unsupported version: v1",)"
       R"("retryable":false,"node":"Adapter","details":{"supported_version":"v0"}},)"
       R"("fallback_used":false,"cost":{"duration_ms":0}})"},
  };
  LoopbackClient client(service_.port());
  ASSERT_TRUE(client.is_connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(client.send(c.line + "\n"));
    EXPECT_EQ(client.read_line(), std::optional<std::string>(c.answer));
  }
}

TEST_F(EnvelopeOverLoopback, ARequestMustFitOnOneLine) {
  LoopbackClient client(service_.port());
  // Each newline ends a request, so the object split over two lines becomes two failures: "{" ends
  // too early and "}" starts no value. The third line still decodes with its carriage return,
  // which JSON counts as whitespace.
  ASSERT_TRUE(client.send("{\n}\n" + envelope_line("v0", "no.such.action") + "\r\n"));
  EXPECT_EQ(client.read_line(), decode_failure_answer("EOF while parsing an object at line 1 "
                                                      "column 1"));
  EXPECT_EQ(client.read_line(), decode_failure_answer("expected value at line 1 column 1"));
  EXPECT_EQ(client.read_line(), std::string(k_unknown_action_answer));
}

TEST_F(EnvelopeOverLoopback, MalformedLinesLeaveTheConnectionOpen) {
  LoopbackClient client(service_.port());
  const std::string lines[] = {
      envelope_line("v0", "no.such.action") + R"( {"second":true})",
      R"({"version":"v0","request_id":"r-1","trace_id":"t-1","source":"a","target":"b",)"
      R"("action":"x","payload":[[[[1,]]]]})",
      R"(["v0","r-1","t-1",null,"agent","repo","no.such.action",null])",
  };
  // Matched to `lines` by index. The first envelope is 136 bytes long, so after the space the
  // second object opens at column 138. In the second line the comma is at column 107 and the
  // bracket that makes it trailing at 108. The third is an array of 60 bytes, found short at its
  // closing bracket.
  const std::string failures[] = {
      "trailing characters at line 1 column 138",
      "trailing comma at line 1 column 108",
      "invalid length 8, expected struct RequestEnvelope with 9 elements at line 1 column 60",
  };
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_TRUE(client.send(lines[i] + "\n"));
    EXPECT_EQ(client.read_line(), decode_failure_answer(failures[i]));
  }
  // With a ninth element the array form decodes by position, and the request gets as far as the
  // unknown action.
  ASSERT_TRUE(client.send(R"(["v0","r-1","t-1",null,"agent","repo","no.such.action",null,null])"
                          "\n"));
  EXPECT_EQ(client.read_line(), std::string(k_unknown_action_answer));
}

}  // namespace
}  // namespace adapter
