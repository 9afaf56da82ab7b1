#include "envelope/request.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "support/case_table.hpp"

namespace adapter {
namespace {

using testing_support::read_table_lines;


// What a row of the table expects: "OK" and the envelope written back, or "ERR" and the text.
// A deferred decode has its trees built before it is written, so both ways must agree.
std::string outcome_of(std::string_view line, Trees trees = Trees::built) {
  if (!is_valid_utf8(line)) return "ERR\tstream did not contain valid UTF-8";
  Result<RequestEnvelope> envelope = decode_request(line, trees);
  if (!envelope) return "ERR\t" + envelope.error();
  build_deferred_trees(*envelope);
  std::string out = "OK\t";
  write_compact(*envelope, out);
  return out;
}

std::string error_of(std::string_view line, Trees trees = Trees::built) {
  Result<RequestEnvelope> envelope = decode_request(line, trees);
  return envelope ? "(decoded)" : envelope.error();
}

constexpr std::string_view k_fields_but_payload =
    R"({"version":"v0","request_id":"r-1","trace_id":"t-1","source":"agent","target":"repo",)"
    R"("action":"repo.map",)";

std::string with_payload(std::string_view payload) {
  return std::string(k_fields_but_payload) + R"("payload":)" + std::string(payload) + "}";
}

TEST(DecodeRequest, EveryRowOfTheCaseTable) {
  const std::vector<std::string> lines = read_table_lines("request_lines.txt");
  const std::vector<std::string> expected = read_table_lines("request_lines.expected");
  const std::vector<std::string> labels = read_table_lines("request_lines.labels");
  ASSERT_EQ(lines.size(), 351U);
  ASSERT_EQ(expected.size(), lines.size());
  ASSERT_EQ(labels.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i + 1 << ": " << labels[i]);
    EXPECT_EQ(outcome_of(lines[i]), expected[i]);
    EXPECT_EQ(outcome_of(lines[i], Trees::deferred), expected[i]) << "deferred";
  }
}

TEST(DecodeRequest, DeferredTreesKeepTheirTextUntilBuilt) {
  const std::string line = std::string(k_fields_but_payload) +
                           R"("payload": {"b":[1, 2.5],"a":"\u00e9"} ,"meta":{"m":null}})";
  Result<RequestEnvelope> envelope = decode_request(line, Trees::deferred);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->payload_json, R"({"b":[1, 2.5],"a":"\u00e9"})");
  EXPECT_EQ(envelope->meta_json, R"({"m":null})");
  EXPECT_TRUE(envelope->payload.is_null());
  EXPECT_FALSE(envelope->meta);
  build_deferred_trees(*envelope);
  EXPECT_EQ(to_compact_json(envelope->payload), "{\"a\":\"\xC3\xA9\",\"b\":[1,2.5]}");
  ASSERT_TRUE(envelope->meta);
  EXPECT_EQ(to_compact_json(*envelope->meta), R"({"m":null})");
  EXPECT_TRUE(envelope->payload_json.empty());
  EXPECT_TRUE(envelope->meta_json.empty());
}

TEST(DecodeRequest, ReadsTheFieldsByTheirRules) {
  struct Case {
    std::string_view line;
    std::string_view outcome;
  };
  const Case cases[] = {
      // The first required field that is absent is the one reported, at the closing brace.
      {R"({"action":"a","payload":null})", "ERR\tmissing field `version` at line 1 column 29"},
      {R"({"version":"v0","request_id":"r","trace_id":"t","source":"s","target":"t","action":"a"})",
       "ERR\tmissing field `payload` at line 1 column 87"},
      // Optional fields: null and absent are alike; a string is kept.
      {R"({"version":"v0","request_id":"r","trace_id":"t","source":"s","target":"t","action":"a",)"
       R"("payload":null,"session_id":null,"meta":null})",
       "OK\t"
       R"({"version":"v0","request_id":"r","trace_id":"t","session_id":null,"source":"s",)"
       R"("target":"t","action":"a","payload":null,"meta":null})"},
      {R"({"version":"v0","request_id":"r","trace_id":"t","source":"s","target":"t","action":"a",)"
       R"("payload":null,"session_id":"s-1","meta":{"b":2,"a":1}})",
       "OK\t"
       R"({"version":"v0","request_id":"r","trace_id":"t","session_id":"s-1","source":"s",)"
       R"("target":"t","action":"a","payload":null,"meta":{"a":1,"b":2}})"},
      // Required strings refuse null and other kinds.
      {R"({"version":null})", "ERR\tinvalid type: null, expected a string at line 1 column 15"},
      {R"({"version":"v0","request_id":["r"]})",
       "ERR\tinvalid type: sequence, expected a string at line 1 column 29"},
      {R"({"session_id":{"a":1}})",
       "ERR\tinvalid type: map, expected a string at line 1 column 14"},
      // Keys are matched after unescaping, byte for byte and case-sensitively.
      {R"({"\u0076ersion":"v0","request_id":"r","trace_id":"t","source":"s","target":"t",)"
       R"("action":"a","PAYLOAD":1,"payload":2})",
       "OK\t"
       R"({"version":"v0","request_id":"r","trace_id":"t","session_id":null,"source":"s",)"
       R"("target":"t","action":"a","payload":2,"meta":null})"},
      // A top-level value that is not an envelope names its kind.
      {R"("a\"b\\c\t\u0001")",
       "ERR\tinvalid type: string \"a\\\"b\\\\c\\t\\u{1}\", expected struct RequestEnvelope "
       "at line 1 column 17"},
      {R"("\u007f\u0085\u00e9")",
       "ERR\tinvalid type: string \"\\u{7f}\\u{85}\xC3\xA9\", expected struct RequestEnvelope "
       "at line 1 column 20"},
      {"-12",
       "ERR\tinvalid type: integer `-12`, expected struct RequestEnvelope at line 1 column 3"},
      {"1e-3",
       "ERR\tinvalid type: floating point `0.001`, expected struct RequestEnvelope at line 1 "
       "column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(outcome_of(c.line), c.outcome);
  }
}

TEST(DecodeRequest, RepeatedFieldFailsAtTheRepeatedKey) {
  struct Case {
    std::string_view tail;  // after the payload member
    std::string_view error;
  };
  const Case cases[] = {
      {R"(,"action":"b"})", "duplicate field `action` at line 1 column 128"},
      // Past the closing quote and the white space behind it, whatever follows; the value is
      // not read, so a malformed one does not matter.
      {R"(,"action"  :"b"})", "duplicate field `action` at line 1 column 130"},
      {R"(,"target":})", "duplicate field `target` at line 1 column 128"},
      {R"(,"session_id":"a","session_id":null})",
       "duplicate field `session_id` at line 1 column 149"},
      // Keys that name no field may repeat.
      {R"(,"x":1,"x":{"y":[]},"x":null})", "(decoded)"},
  };
  const std::string head = std::string(k_fields_but_payload) + R"("payload":null)";
  for (const Case& c : cases) {
    const std::string line = head + std::string(c.tail);
    SCOPED_TRACE(line);
    EXPECT_EQ(error_of(line), c.error);
  }
}

TEST(DecodeRequest, ArrayFormTakesTheNineFieldsInOrder) {
  struct Case {
    std::string_view line;
    std::string_view outcome;
  };
  const Case cases[] = {
      {R"(["v0","r","t","s","src","dst","a",[1],{"m":true}])",
       "OK\t"
       R"({"version":"v0","request_id":"r","trace_id":"t","session_id":"s","source":"src",)"
       R"("target":"dst","action":"a","payload":[1],"meta":{"m":true}})"},
      {R"(["v0","r","t",null,"src","dst","a",null,null])",
       "OK\t"
       R"({"version":"v0","request_id":"r","trace_id":"t","session_id":null,"source":"src",)"
       R"("target":"dst","action":"a","payload":null,"meta":null})"},
      // Optional fields may be null but not left out.
      {R"(["v0","r","t",null,"src","dst","a",null])",
       "ERR\tinvalid length 8, expected struct RequestEnvelope with 9 elements at line 1 "
       "column 40"},
      {R"(["v0","r","t",null,"src","dst","a",null,null , ])",
       "ERR\ttrailing comma at line 1 column 48"},
      {R"(["v0","r","t",null,"src","dst","a",null,null,)",
       "ERR\ttrailing characters at line 1 column 45"},
      {R"(["v0","r","t",null,"src","dst","a",null,null}])",
       "ERR\ttrailing characters at line 1 column 45"},
      {R"(["v0","r","t",null,"src","dst",7,null,null])",
       "ERR\tinvalid type: integer `7`, expected a string at line 1 column 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(outcome_of(c.line), c.outcome);
  }
}

TEST(DecodeRequest, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  struct Case {
    std::string_view open, close;
  };
  const Case kinds[] = {{"[", "]"}, {R"({"k":)", "}"}};
  for (const Case& kind : kinds) {
    for (const std::string_view member : {"payload", "meta", "ignored"}) {
      // The envelope's own object is the first level, so the member may add 126 more.
      for (const int levels : {126, 127}) {
        std::string nested;
        for (int i = 0; i < levels; ++i) nested.append(kind.open);
        nested.append("0");
        for (int i = 0; i < levels; ++i) nested.append(kind.close);
        std::string line = std::string(k_fields_but_payload) + R"("payload":null,")" +
                           std::string(member == "payload" ? "x" : member) + R"(":)" + nested + "}";
        if (member == "payload") line = with_payload(nested);
        SCOPED_TRACE(testing::Message() << kind.open << " " << member << " " << levels);
        const std::string error = error_of(line);
        EXPECT_EQ(error_of(line, Trees::deferred), error);
        if (levels == 126) {
          EXPECT_EQ(error, "(decoded)");
        } else {
          // Raised on the bracket that would open the 128th level, before it is consumed.
          const std::size_t prefix = line.find(nested);
          const std::size_t column = prefix + 126 * kind.open.size() + 1;
          EXPECT_EQ(error, "recursion limit exceeded at line 1 column " + std::to_string(column));
        }
      }
    }
  }
}

TEST(DecodeRequest, ArbitraryBytesNeverDecodePastTheEnd) {
  // A line cut at every length of a valid envelope fails cleanly, never reading past the cut.
  const std::string line = with_payload(R"({"a":[1,-2.5e3,true,null,"\u00e9\ud83d\ude00"]})");
  ASSERT_TRUE(decode_request(line)) << decode_request(line).error();
  for (std::size_t n = 0; n < line.size(); ++n) {
    const std::string cut = line.substr(0, n);  // its own allocation: ASan sees any overread
    Result<RequestEnvelope> envelope = decode_request(cut);
    ASSERT_FALSE(envelope) << cut;
    EXPECT_NE(envelope.error().find(" at line 1 column "), std::string::npos);
    EXPECT_EQ(error_of(cut, Trees::deferred), envelope.error());
  }
}

}  // namespace
}  // namespace adapter
