#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "support/case_table.hpp"

namespace adapter {
namespace {

using testing_support::read_table_lines;

using namespace std::string_view_literals;


TEST(WriteCompact, EveryRowOfTheCaseTable) {
  const std::vector<std::string> texts = read_table_lines("json_texts.txt");
  const std::vector<std::string> expected = read_table_lines("json_texts.expected");
  const std::vector<std::string> labels = read_table_lines("json_texts.labels");
  ASSERT_FALSE(texts.empty());
  ASSERT_EQ(expected.size(), texts.size());
  ASSERT_EQ(labels.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i + 1 << ": " << labels[i]);
    Result<JsonValue> value = decode_json(texts[i]);
    const std::string outcome = value ? "OK\t" + to_compact_json(*value) : "ERR\t" + value.error();
    EXPECT_EQ(outcome, expected[i]);
  }
}

TEST(WriteCompact, EscapesOnlyControlBytesQuoteAndBackslash) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x00\x01\x0b\x0e\x1f"sv, R"("\u0000\u0001\u000b\u000e\u001f")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      // Slash, DEL and multi-byte characters (U+2028 included) are copied as they are.
      {"/\x7f\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80",
       "\"/\x7f\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"a long run of plain text\nthen more", R"("a long run of plain text\nthen more")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    write_json_string(c.text, out);
    EXPECT_EQ(out, c.written);
  }
}

TEST(WriteCompact, FloatsUseShortestDigitsAndReadAsFloats) {
  struct Case {
    double value;
    std::string_view written;
  };
  const Case cases[] = {
      {2.5, "2.5"},
      {3.0, "3.0"},
      {-3.0, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(to_compact_json(JsonValue(c.value)), c.written);
  }
}

TEST(WriteCompact, IntegersInPlainDecimal) {
  EXPECT_EQ(to_compact_json(JsonValue(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(to_compact_json(JsonValue(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(to_compact_json(JsonValue(-1)), "-1");
  EXPECT_EQ(to_compact_json(JsonValue(0)), "0");
  EXPECT_EQ(JsonValue(7).kind(), JsonValue::Kind::unsigned_integer);
  EXPECT_EQ(JsonValue(-7).kind(), JsonValue::Kind::signed_integer);
}

TEST(JsonValue, ObjectsStaySortedAndSettingAKeyReplacesIt) {
  JsonValue object;
  object.set("b", 1);
  object.set("a", JsonValue::array());
  object.set("", true);
  object.set("B", nullptr);
  object.set(std::string("a\0", 2), "nul");
  object.set("aa", 2.5);
  object.set("\xC3\xA9", "e");
  object.set("b", "replaced");
  EXPECT_EQ(to_compact_json(object),
            "{\"\":true,\"B\":null,\"a\":[],\"a\\u0000\":\"nul\",\"aa\":2.5,\"b\":\"replaced\","
            "\"\xC3\xA9\":\"e\"}");
  ASSERT_NE(object.find("b"), nullptr);
  EXPECT_EQ(*object.find("b"), JsonValue("replaced"));
  EXPECT_EQ(object.find("c"), nullptr);
  EXPECT_EQ(JsonValue("text").find("b"), nullptr);
}

TEST(JsonValue, ArraysKeepTheirOrder) {
  JsonValue array;
  array.push_back(3);
  array.push_back(JsonValue::object());
  array.push_back("x");
  array.push_back(nullptr);
  EXPECT_EQ(to_compact_json(array), R"([3,{},"x",null])");
  EXPECT_EQ(to_compact_json(JsonValue::array()), "[]");
  EXPECT_EQ(to_compact_json(JsonValue::object()), "{}");
}

TEST(WriteCompact, DecodingTheOutputGivesTheSameTree) {
  JsonValue tree;
  tree.set("numbers", JsonValue(JsonValue::Array{JsonValue(1), JsonValue(-2), JsonValue(0.1),
                                                 JsonValue(1e300), JsonValue(-0.0)}));
  tree.set("text", "quote \" slash \\ line\n\x01 \xE2\x82\xAC");
  tree.set("nested", JsonValue(JsonValue::Array{JsonValue::object(), JsonValue(false)}));
  const std::string written = to_compact_json(tree);
  Result<JsonValue> decoded = decode_json(written);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, tree);
  EXPECT_EQ(to_compact_json(*decoded), written);
}

}  // namespace
}  // namespace adapter
