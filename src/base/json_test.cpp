/*
 * Checks the JSON value type and its writers, mostly by building or decoding a value and comparing
 * its compact text with an expected one. Writer tests pin the exact bytes for strings, floats and
 * integers; value tests pin kinds, equality, key order and the independence of copies. Decoding
 * joins in where text must become a tree first, or where written text must give back the same
 * tree. One test takes its rows from three table files that are matched by row number; the others
 * carry their data with them.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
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
  // An empty table would let the loop below pass without checking a row. The two size checks after
  // it keep expected[i] and labels[i] within range.
  ASSERT_FALSE(texts.empty());
  ASSERT_EQ(expected.size(), texts.size());
  ASSERT_EQ(labels.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i + 1 << ": " << labels[i]);
    Result<JsonValue> value = decode_json(texts[i]);
    // The prefix makes success and failure part of the compared text, so a row that fails where it
    // should decode, or the reverse, cannot match by chance.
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

TEST(PutJsonString, EscapesAtEveryPositionOfEveryLength) {
  // The raw writer takes short texts a word at a time, with the last word overlapping: a byte
  // to escape must be found wherever it falls, and so must the 0x1F/0x20 and 0x7F/0x80 edges.
  for (std::size_t length = 0; length <= 72; ++length) {
    // The last round, at == length, places no special byte and so covers plain text of that
    // length, the empty text included.
    for (std::size_t at = 0; at <= length; ++at) {
      // The first four must be escaped and the last three copied. 0x80 is negative where char is
      // signed, so a signed comparison with 0x20 would take it for a control byte.
      for (const char special : {'"', '\\', '\x1f', '\x00', ' ', '\x7f', '\x80'}) {
        std::string text(length, 'a');
        if (at < length) text[at] = special;
        SCOPED_TRACE(testing::Message() << "length " << length << " at " << at << " byte "
                                        << static_cast<int>(special));
        // The string writer serves as the reference, so this test shows that the two writers
        // agree; the exact escapes are pinned by the test before it.
        std::string expected;
        write_json_string(text, expected);
        // The raw writer does not grow its target, so the buffer gets its full bound beforehand.
        // The returned pointer marks the end of the output, and the resize cuts off the unused
        // rest.
        std::string raw(json_string_bound(text), '\0');
        raw.resize(static_cast<std::size_t>(put_json_string(text, raw.data()) - raw.data()));
        // Stops at the first mismatch instead of reporting up to 18907 of them: 2701 pairs of
        // length and position, times 7 bytes.
        ASSERT_EQ(raw, expected);
      }
    }
  }
}

TEST(WriteCompact, FloatsUseShortestDigitsAndReadAsFloats) {
  struct Case {
    double value;
    std::string_view written;
  };
  // Whole values get ".0", or an exponent, so that they read back as floating and not as integers.
  // Plain digits are used for 1e15 and 1e-5, an exponent for 1e16 and 1e-6. JSON has no form for
  // NaN and the infinities, which become null.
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
  // The magnitude of this value does not fit in int64_t, so a writer that negated it as a signed
  // number would overflow.
  EXPECT_EQ(to_compact_json(JsonValue(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(to_compact_json(JsonValue(-1)), "-1");
  EXPECT_EQ(to_compact_json(JsonValue(0)), "0");
  // The sign of the value decides the kind, not the argument's type: both 7 and -7 are plain int
  // here.
  EXPECT_EQ(JsonValue(7).kind(), JsonValue::Kind::unsigned_integer);
  EXPECT_EQ(JsonValue(-7).kind(), JsonValue::Kind::signed_integer);
}

TEST(JsonValue, ObjectsStaySortedAndSettingAKeyReplacesIt) {
  // Starts without a kind of its own; the first set makes it an object, as the first push_back
  // makes an array in the next test.
  JsonValue object;
  object.set("b", 1);
  object.set("a", JsonValue::array());
  object.set("", true);
  object.set("B", nullptr);
  // The length is given so that the NUL belongs to the key. It must then sort after "a", its
  // prefix, and before "aa".
  object.set(std::string("a\0", 2), "nul");
  object.set("aa", 2.5);
  object.set("\xC3\xA9", "e");
  object.set("b", "replaced");
  // Order is by unsigned byte: B (0x42) comes before a (0x61), and the key starting with 0xC3
  // comes last. Key b appears once, with its second value.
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

// Values are held in one word where they fit and boxed where their bits collide with the tags;
// either way a value keeps its kind and its exact value through views, copies and the writer.
TEST(JsonValue, EveryNumberKeepsItsKindAndValueWhereverItIsHeld) {
  using Kind = JsonValue::Kind;
  struct Case {
    JsonValue value;
    Kind kind;
    std::string_view written;
  };
  // Integers are tried on both sides of 2^56 and of -2^56, doubles at both zeros, at the smallest
  // magnitude and near the largest. signed_integer(5) keeps the signed kind, although JsonValue(5)
  // would be unsigned.
  const Case cases[] = {
      {JsonValue(0), Kind::unsigned_integer, "0"},
      {JsonValue((std::uint64_t{1} << 56) - 1), Kind::unsigned_integer, "72057594037927935"},
      {JsonValue(std::uint64_t{1} << 56), Kind::unsigned_integer, "72057594037927936"},
      {JsonValue(std::numeric_limits<std::uint64_t>::max()), Kind::unsigned_integer,
       "18446744073709551615"},
      {JsonValue(-(std::int64_t{1} << 56)), Kind::signed_integer, "-72057594037927936"},
      {JsonValue(-(std::int64_t{1} << 56) - 1), Kind::signed_integer, "-72057594037927937"},
      {JsonValue::signed_integer(5), Kind::signed_integer, "5"},
      {JsonValue(0.0), Kind::floating, "0.0"},
      {JsonValue(-0.0), Kind::floating, "-0.0"},
      {JsonValue(std::numeric_limits<double>::denorm_min()), Kind::floating, "5e-324"},
      {JsonValue(-1e308), Kind::floating, "-1e308"},
      {JsonValue(-std::numeric_limits<double>::infinity()), Kind::floating, "null"},
      {JsonValue(std::numeric_limits<double>::quiet_NaN()), Kind::floating, "null"},
      {JsonValue(1e308), Kind::floating, "1e308"},
      {JsonValue(0.1), Kind::floating, "0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_TRUE(c.value.is_number());
    EXPECT_EQ(to_compact_json(c.value), c.written);
    const JsonValue copy = c.value;
    EXPECT_EQ(copy.kind(), c.kind);
    EXPECT_EQ(to_compact_json(copy), c.written);
    // NaN is left out because it is unequal even to itself. The sign is compared separately, since
    // -0.0 == 0.0 holds.
    if (const double* held = c.value.if_floating(); held != nullptr && !std::isnan(*held)) {
      EXPECT_EQ(copy, c.value);
      EXPECT_EQ(std::signbit(*copy.if_floating()), std::signbit(*held));
    }
  }
  EXPECT_EQ(*JsonValue(std::uint64_t{1} << 60).if_unsigned(), std::uint64_t{1} << 60);
  EXPECT_EQ(*JsonValue::signed_integer(5).if_signed(), 5);
  EXPECT_EQ(JsonValue::signed_integer(5).if_unsigned(), nullptr);
  // Kind takes part in equality: 5 held as signed differs from 5 held as unsigned, and below, 0.0
  // differs from 0.
  EXPECT_NE(JsonValue::signed_integer(5), JsonValue(5));
  EXPECT_EQ(JsonValue(0.0).if_unsigned(), nullptr);
  EXPECT_NE(JsonValue(0.0), JsonValue(0));
}

TEST(JsonValue, EmptyValuesReadAsEmptyAndGrowIntoTheirOwn) {
  JsonValue text("");
  // as_const selects the const accessor, so the empty text is read before the mutable accessor has
  // been used on it.
  ASSERT_NE(std::as_const(text).if_string(), nullptr);
  EXPECT_EQ(*std::as_const(text).if_string(), "");
  text.if_string()->append("grown");
  // Made after the first text has grown: if empty strings shared storage that could be written
  // through, "grown" would show up here.
  const JsonValue other("");
  EXPECT_EQ(*other.if_string(), "");
  EXPECT_EQ(text, JsonValue("grown"));

  JsonValue list = JsonValue::array();
  EXPECT_TRUE(std::as_const(list).if_array()->empty());
  list.if_array()->push_back(1);
  // The copy is taken between two insertions and must keep one element while the original goes on
  // to two.
  const JsonValue snapshot = list;
  list.push_back("two");
  EXPECT_EQ(to_compact_json(snapshot), "[1]");
  EXPECT_EQ(to_compact_json(list), R"([1,"two"])");

  JsonValue members = JsonValue::object();
  EXPECT_EQ(members.if_object()->size(), 0U);
  EXPECT_EQ(members.find("a"), nullptr);
  members.set("a", JsonValue::object());
  EXPECT_EQ(to_compact_json(members), R"({"a":{}})");
  EXPECT_EQ(JsonValue::array().if_object(), nullptr);
  EXPECT_EQ(JsonValue::object().if_array(), nullptr);
}

TEST(JsonValue, KeysOfEveryLengthAreKeptWholeAndInByteOrder) {
  // Listed in byte order already, a shorter key before the longer ones it begins; the loop further
  // down compares position by position and depends on this.
  const std::string keys[] = {"",
                              std::string("\0z", 2),
                              std::string(23, 'k'),
                              std::string(24, 'k'),
                              std::string(100, 'k') + "\xC3\xA9",
                              "\xC3\xA9"};
  JsonValue object;
  for (const std::string& key : keys) object.set(key, key.size());
  // The second pass replaces instead of adding: the member count stays at six and each value
  // becomes the key's length plus one.
  for (const std::string& key : keys) object.set(key, key.size() + 1);
  const JsonValue::Object& members = *object.if_object();
  ASSERT_EQ(members.size(), std::size(keys));
  std::size_t i = 0;
  for (const auto& [key, value] : members) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string_view(key), keys[i]);
    EXPECT_EQ(value, JsonValue(keys[i].size() + 1));
    ASSERT_NE(object.find(keys[i]), nullptr);
    ++i;
  }
  const JsonValue copy = object;
  EXPECT_EQ(copy, object);
}

TEST(DecodeJson, MembersInAnyOrderComeOutSortedWithTheLaterDuplicateKept) {
  // Small objects are kept in order as they fill and large ones sorted once at the end, so
  // both sizes are read in reverse order with repeats.
  const auto key_of = [](int i) {
    // Padding to four digits makes byte order match numeric order: 7 gives k0007. It needs i below
    // 10000, as a fifth digit would make the unsigned subtraction wrap.
    const std::string digits = std::to_string(i);
    return "k" + std::string(4 - digits.size(), '0') + digits;
  };
  // These are counts of distinct keys. The text holds two members for each and one more, so 5
  // gives 11.
  for (const int count : {5, 16, 17, 40, 1000}) {
    SCOPED_TRACE(count);
    std::string text = "{";
    std::string sorted = "{";
    // Descending order makes each new key belong at the front. Each key comes first with 0 and
    // then with i, so a reader that kept the earlier one would show zeros.
    for (int i = count - 1; i >= 0; --i) {
      const std::string key = key_of(i);
      text.append("\"").append(key).append("\":0,");
      text.append("\"").append(key).append("\":").append(std::to_string(i)).append(",");
    }
    for (int i = 0; i < count; ++i) {
      const std::string key = key_of(i);
      sorted.append(i == 0 ? "\"" : ",\"").append(key).append("\":").append(std::to_string(i));
    }
    // Completes the comma left by the loop and gives k0000 a third value, this time a string.
    text.append(R"("k0000":"last"})");
    // 9 is the length of "k0000":0 with its quotes, the member that the loop wrote for i = 0.
    sorted.replace(sorted.find(R"("k0000":0)"), 9, R"("k0000":"last")");
    sorted.push_back('}');
    Result<JsonValue> decoded = decode_json(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(to_compact_json(*decoded), sorted);
    EXPECT_EQ(decoded->if_object()->size(), static_cast<std::size_t>(count));
  }
}

TEST(WriteCompact, DecodingTheOutputGivesTheSameTree) {
  JsonValue tree;
  // The kinds match what the reader gives for the same digits, 1 unsigned and -2 signed; a signed
  // 1 would come back unsigned and unequal.
  tree.set("numbers", JsonValue(JsonValue::Array{JsonValue(1), JsonValue(-2), JsonValue(0.1),
                                                 JsonValue(1e300), JsonValue(-0.0)}));
  tree.set("text", "quote \" slash \\ line\n\x01 \xE2\x82\xAC");
  tree.set("nested", JsonValue(JsonValue::Array{JsonValue::object(), JsonValue(false)}));
  const std::string written = to_compact_json(tree);
  Result<JsonValue> decoded = decode_json(written);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, tree);
  // The text is compared as well because equality of doubles does not see the sign of -0.0.
  EXPECT_EQ(to_compact_json(*decoded), written);
}

}  // namespace
}  // namespace adapter
