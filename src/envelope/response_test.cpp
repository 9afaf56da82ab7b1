/*
 * Pins the JSON that response envelopes turn into. A request from one helper goes through
 * success_response or error_response, the envelope through encode_response, and the text is
 * compared with a literal, so key order, spacing and escapes count. One test joins the pieces of
 * encode_answer_line and compares them with the whole encoding; another starts from a decode
 * failure, which has no request behind it.
 */
#include "envelope/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "envelope/error_catalog.hpp"

namespace adapter {
namespace {

// Also fills fields an answer must not pick up: the expected texts say v0 although the request
// says v9, and its session, source, target and payload do not turn up in them.
RequestEnvelope request_with_ids(std::string request_id, std::string trace_id) {
  RequestEnvelope request;
  request.version = "v9";
  request.request_id = std::move(request_id);
  request.trace_id = std::move(trace_id);
  request.session_id = "s";
  request.source = "src";
  request.target = "dst";
  request.action = "repo.map";
  request.payload = JsonValue("ignored");
  return request;
}

std::string encoded(const ResponseEnvelope& envelope) {
  std::string out;
  encode_response(envelope, out);
  return out;
}

TEST(EncodeResponse, UnknownActionAnswerIsByteExact) {
  const ResponseEnvelope envelope =
      error_response(request_with_ids("r-1", "t-1"), errors::k_route_failed);
  EXPECT_EQ(encoded(envelope),
            R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error","data":null,)"
            R"("error":{"code":"ADAPTER_ROUTE_FAILED","message":"unsupported action",)"
            R"("retryable":true,"node":"Adapter","details":{}},"fallback_used":false,)"
            R"("cost":{"duration_ms":0}})");
}

TEST(EncodeResponse, SuccessCarriesDataAndCostOne) {
  JsonValue data;
  // Set in the order z, a, m and expected as a, m, z, so the object is written with sorted keys.
  // The double 3.0 keeps its fraction, while the integers 1 and -1 have none.
  data.set("z", 3.0);
  data.set("a", 2.5);
  data.set("m", JsonValue(JsonValue::Array{JsonValue(1), JsonValue(-1)}));
  const ResponseEnvelope envelope = success_response(request_with_ids("r-1", "t-1"), data);
  EXPECT_EQ(encoded(envelope),
            R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"ok",)"
            R"("data":{"a":2.5,"m":[1,-1],"z":3.0},"error":null,"fallback_used":false,)"
            R"("cost":{"duration_ms":1}})");
}

TEST(EncodeResponse, PreEncodedDataIsWrittenAsItIs) {
  // The key order b, a would change if this text were parsed and written again with sorted keys,
  // so the match shows that it is copied through.
  const ResponseEnvelope envelope = success_response(
      request_with_ids("r-1", "t-1"), EncodedJson{R"({"b":[1,2.5],"a":"\u00e9"})", {}});
  EXPECT_FALSE(envelope.data.has_value());
  EXPECT_EQ(encoded(envelope),
            R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"ok",)"
            R"("data":{"b":[1,2.5],"a":"\u00e9"},"error":null,"fallback_used":false,)"
            R"("cost":{"duration_ms":1}})");
}

// An answer line in pieces is the encoding of the whole envelope, line feed last, with the
// blocks handed over where they belong and the refill's blocks after them.
TEST(EncodeAnswerLine, PiecesJoinToTheWholeEncoding) {
  EncodedJson data;
  data.text = R"({"files":[)";
  data.blocks = {R"({"path":"a"},)", std::string(3000, ' ')};
  // Keeps no state and ignores the size it is given, so the whole encoding and the one in pieces
  // get the same block.
  const auto refill = [](std::vector<std::string>& blocks, std::size_t) -> Result<bool> {
    blocks.emplace_back(R"({"path":"b"}],"root":"."})");
    return true;
  };
  data.more = refill;
  // Works on a copy and has to come first, because the next call moves data away.
  const std::string whole =
      encoded(success_response(request_with_ids("r-1", "t-1"), EncodedJson(data)));
  EncodedAnswer line =
      encode_answer_line(success_response(request_with_ids("r-1", "t-1"), std::move(data)));
  ASSERT_TRUE(line.more);
  std::string joined = line.text;
  for (const std::string& block : line.blocks) joined += block;
  std::vector<std::string> made;
  ASSERT_TRUE(line.more(made, 1));
  for (const std::string& block : made) joined += block;
  // The tail goes after the refilled blocks because the envelope continues past data with error,
  // fallback_used and cost.
  joined += line.tail;
  EXPECT_EQ(joined, whole + "\n");
  const EncodedAnswer small = encode_answer_line(
      success_response(request_with_ids("r-1", "t-1"), EncodedJson{R"({"a":1})", {}}));
  EXPECT_TRUE(small.is_whole());
  EXPECT_EQ(small.text.back(), '\n');
}

TEST(EncodeResponse, IdentifiersComeBackEscapedOrRaw) {
  struct Case {
    std::string_view id;
    std::string_view written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"tab\tcr\rlf\n\x01", R"("tab\tcr\rlf\n\u0001")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string line =
        encoded(success_response(request_with_ids(std::string(c.id), "t"), JsonValue::object()));
    EXPECT_EQ(line.substr(0, line.find(R"(,"trace_id")")),
              R"({"version":"v0","request_id":)" + std::string(c.written));
    // A raw line break inside would split an answer sent as one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

TEST(ErrorResponse, ConstructorsFillTheirCatalogueRows) {
  struct Case {
    ResponseEnvelope envelope;
    std::string_view error;
  };
  JsonValue details;
  details.set("symbol", "Foo");
  // The third argument decides what is added to the catalogue row: text goes behind the message
  // after a colon, "boom" giving "repo.map failed: boom", while a JsonValue becomes details. The
  // last expected text needs the x delimiter because the )" after "os error 2" would end a plain
  // raw string.
  const Case cases[] = {
      {error_response(request_with_ids("r", "t"), errors::k_missing_symbol),
       R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.symbol","retryable":false,)"
       R"("node":"Adapter","details":{}})"},
      {error_response(request_with_ids("r", "t"), errors::k_repo_map_failed, "boom"),
       R"({"code":"COMMON_INTERNAL","message":"repo.map failed: boom","retryable":true,)"
       R"("node":"Adapter","details":{}})"},
      {error_response(request_with_ids("r", "t"), errors::k_symbol_not_found, details),
       R"({"code":"VEXA_SYMBOL_NOT_FOUND","message":"symbol not found","retryable":false,)"
       R"("node":"Analyze","details":{"symbol":"Foo"}})"},
      {error_response(request_with_ids("r", "t"), errors::k_patch_apply_failed,
                      std::string_view("No such file or directory (os error 2)")),
       R"x({"code":"TESSMEND_APPLY_FAILED","message":"patch apply failed: No such file or )x"
       R"x(directory (os error 2)","retryable":true,"node":"Execute","details":{}})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(c.envelope.status, "error");
    EXPECT_FALSE(c.envelope.data.has_value());
    EXPECT_EQ(encoded(c.envelope),
              R"({"version":"v0","request_id":"r","trace_id":"t","status":"error","data":null,)"
              R"("error":)" +
                  std::string(c.error) + R"(,"fallback_used":false,"cost":{"duration_ms":0}})");
  }
}

// The function gets the parser's text alone, so both identifiers read "unknown".
TEST(DecodeFailureResponse, HasUnknownIdentifiersAndThePrefixedText) {
  EXPECT_EQ(encoded(decode_failure_response("expected value at line 1 column 1")),
            R"({"version":"v0","request_id":"unknown","trace_id":"unknown","status":"error",)"
            R"("data":null,"error":{"code":"COMMON_BAD_REQUEST","message":"invalid json )"
            R"(request: expected value at line 1 column 1","retryable":false,"node":"Adapter",)"
            R"("details":{}},"fallback_used":false,"cost":{"duration_ms":0}})");
}

}  // namespace
}  // namespace adapter
