/*
 * Feeds JSON texts to the strict reader and compares what comes out: the kind and exact value of
 * accepted texts, and the whole failure text, with its line and column, of rejected ones. Tables
 * and loops of cases go through decode_json, whose Result is tested before its value or its error
 * is read. The step functions are driven the way a reader of a fixed shape would, through
 * member_keys, and the memory bound is compared with what the allocator reports. The tests share
 * no state, so each can run alone.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace adapter {
namespace {

TEST(DecodeJson, NumbersKeepTheirKind) {
  struct Case {
    std::string_view literal;
    JsonValue::Kind kind;
    std::string_view written;
  };
  using Kind = JsonValue::Kind;
  // An integer literal stays an integer while it fits: up to 18446744073709551615 (2^64 - 1)
  // unsigned, down to -9223372036854775808 (-2^63) signed. One step beyond either edge it becomes
  // the nearest double. A fraction or an exponent makes even a whole number floating, as 1e2
  // shows, and -0 is floating because an integer would lose its sign.
  const Case cases[] = {
      {"0", Kind::unsigned_integer, "0"},
      {"18446744073709551615", Kind::unsigned_integer, "18446744073709551615"},
      {"18446744073709551616", Kind::floating, "1.8446744073709552e19"},
      {"-1", Kind::signed_integer, "-1"},
      {"-9223372036854775808", Kind::signed_integer, "-9223372036854775808"},
      {"-9223372036854775809", Kind::floating, "-9.223372036854776e18"},
      {"-18446744073709551616", Kind::floating, "-1.8446744073709552e19"},
      {"-0", Kind::floating, "-0.0"},
      {"1.0", Kind::floating, "1.0"},
      {"1e2", Kind::floating, "100.0"},
      {"1E+2", Kind::floating, "100.0"},
      {"0.1e-0", Kind::floating, "0.1"},
      // Correct rounding, including halfway cases that naive scaling gets wrong.
      {"2.2250738585072011e-308", Kind::floating, "2.225073858507201e-308"},
      {"9007199254740993", Kind::unsigned_integer, "9007199254740993"},
      {"9007199254740993.0", Kind::floating, "9007199254740992.0"},
      {"0.1000000000000000055511151231257827021181583404541015625", Kind::floating, "0.1"},
      // Exponents beyond 32 bits: zero stays zero, negative exponents give zero.
      {"0e99999999999", Kind::floating, "0.0"},
      {"5e-99999999999", Kind::floating, "0.0"},
      {"-5e-99999999999", Kind::floating, "-0.0"},
      {"1e-2147483647", Kind::floating, "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Result<JsonValue> value = decode_json(c.literal);
    // ASSERT rather than EXPECT, because the lines below dereference the value; a failing row
    // therefore ends the whole test.
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->kind(), c.kind);
    EXPECT_EQ(to_compact_json(*value), c.written);
  }
}

TEST(DecodeJson, FractionsAndExponentsRoundAsTheStandardReaderDoes) {
  // Short decimals take a shortcut through exact scaling; every one must give the same bits as
  // std::from_chars, at the edges of the shortcut (53-bit mantissas, 10^22) and beyond them.
  std::vector<std::string> literals = {"-0.0",  "0.0e5", "4.35",  "1e22",    "1e23",   "-1e-22",
                                       "1e-23", "0.3",   "2.675", "1.5e300", "7e-320",
                                       "9007199254740992.5", "9007199254740993e0",
                                       "123456789012345678e-5", "0.000000000000000000001"};
  // The fixed seed lets a failing literal come up again on the next run. The shift in the
  // generator drops the low 11 bits, which repeat with short periods when the modulus is a power
  // of two, and leaves 53.
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  for (int i = 0; i < 20000; ++i) {
    // Picking the bit width first, 0 to 57, spreads the sizes evenly; a plain random number would
    // nearly always be a long one. Width 0 gives a modulus of 1 and so the mantissa 0.
    const std::uint64_t mantissa = next() % (std::uint64_t{1} << (next() % 58));
    // Gives -28 to 27, so scaling passes 10^22 in both directions.
    const int shift = static_cast<int>(next() % 56) - 28;
    std::string literal = std::to_string(mantissa);
    // 12345 becomes 12.345. A single digit is left alone, since half of its length is 0 and the
    // grammar allows no number that starts with a point.
    if (next() % 2 == 0 && literal.size() > 1) literal.insert(literal.size() / 2, ".");
    // The exponent is added even when a point is present: without either, the literal would be
    // read as an integer and if_floating would return null.
    literal.append("e").append(std::to_string(shift));
    if (next() % 3 == 0) literal.insert(0, "-");
    literals.push_back(literal);
  }
  for (const std::string& literal : literals) {
    SCOPED_TRACE(literal);
    double expected = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), expected);
    Result<JsonValue> value = decode_json(literal);
    ASSERT_TRUE(value) << value.error();
    const double* read = value->if_floating();
    ASSERT_NE(read, nullptr);
    // Comparing bits also tells -0.0 from 0.0, which == calls equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(expected));
  }
}

TEST(DecodeJson, MalformedNumbersPointAtTheFault) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // In [01] the bracket and the 0 are consumed and the 1 is only looked at, hence column 3. In
  // "1." the text ends after two bytes, so the column stays at 2 instead of pointing past the end.
  // In [1e99999999999] the exponent still fits after nine digits and overflows at the tenth: 3 +
  // 10 = 13.
  const Case cases[] = {
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e-]", "invalid number at line 1 column 5"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"[-1e999]", "number out of range at line 1 column 7"},
      // An exponent that overflows 32 bits fails at the digit where it does.
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"[0.5e2147483648]", "number out of range at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<JsonValue> value = decode_json(c.text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), c.error);
  }
}

TEST(DecodeJson, EscapesAndSurrogates) {
  struct Case {
    std::string_view literal;
    std::string_view outcome;  // the decoded bytes, or the failure text
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\uFFFF")", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"("\ud83d\ude00\uDBFF\uDFFF")", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {R"("x\u0000y")", std::string_view("x\0y", 3)},
      // A long run on both sides of an escape, across the eight-byte steps.
      {R"("abcdefghijklmnopq\nrstuvwxyz0123456789")", "abcdefghijklmnopq\nrstuvwxyz0123456789"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {R"("\ud800\)", "EOF while parsing a string at line 1 column 8"},
      {R"("\ud800\udc)", "EOF while parsing a string at line 1 column 11"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"("\a")", "invalid escape at line 1 column 3"},
      {"\"tab\there\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line "
       "1 column 5"},
      {"\"a long string without an end", "EOF while parsing a string at line 1 column 29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Result<JsonValue> value = decode_json(c.literal);
    // A row does not say which outcome it expects. A wrong one still fails, because decoded bytes
    // and a failure text are compared with the same field.
    if (value) {
      ASSERT_TRUE(value->is_string());
      EXPECT_EQ(*value->if_string(), c.outcome);
    } else {
      EXPECT_EQ(value.error(), c.outcome);
    }
  }
}

TEST(DecodeJson, CountsLinesAtLineFeeds) {
  Result<JsonValue> value = decode_json("[1,\n 2,\r\n  x]");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "expected value at line 3 column 3");
}

// The keys of an object's members, each value skipped, and the failure text if any.
std::string member_keys(std::string_view text) {
  JsonReader reader(text);
  // The reader must already stand at the opening brace, so the texts passed in start with it.
  if (!reader.enter_level()) return "no object";
  std::string keys;
  // Lives outside the loop because the reader clears it at the first member, after which a comma
  // is required.
  bool first = true;
  for (;;) {
    std::string_view key;
    const JsonReader::Step step = reader.next_member(first, key);
    if (step == JsonReader::Step::failed) return keys + "|" + reader.take_error();
    if (step == JsonReader::Step::end) return keys;
    // The key is copied before the value is skipped: with escapes the view lies in the reader's
    // buffer, which the next string may overwrite.
    keys += std::string(key) + ";";
    if (!reader.skip_value()) return keys + "|" + reader.take_error();
  }
}

TEST(JsonReaderSteps, NextMemberTakesSeparatorKeyAndColon) {
  // The first two keys follow their brace and comma directly and take the inline path of next_key;
  // the space before "c" and the one before the second colon lead to the out-of-line functions.
  EXPECT_EQ(member_keys(R"({"a":1,"b\u0041" : [2], "c":{}})"), "a;bA;c;");
  EXPECT_EQ(member_keys("{}"), "");
  // A member whose colon is missing is not taken.
  EXPECT_EQ(member_keys(R"({"a" 1})"), "|expected `:` at line 1 column 6");
  // Member a was complete before the fault, so its key stands before the bar; the quote found
  // instead of a comma is byte 8.
  EXPECT_EQ(member_keys(R"({"a":1 "b":2})"), "a;|expected `,` or `}` at line 1 column 8");
}

std::string repeated(std::string_view head, std::string_view item, std::size_t count,
                     std::string_view tail) {
  std::string text(head);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + std::string(tail);
}

TEST(JsonTreeBytes, IsAtLeastWhatTheTreeTakesAndNotFarMore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator counts its blocks its own way";
#endif
  std::string members = "{";
  // Keys come in numeric order, which is not byte order (k10 sorts before k2), so the object
  // really has to be sorted.
  for (int i = 0; i < 20000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  members += "}";
  const std::string texts[] = {
      repeated("[", "0", 300000, "]"),                  // slots only
      repeated("[", "[0]", 100000, "]"),                // a block per element
      repeated("[", "{\"a\":0}", 100000, "]"),          // an object per element
      repeated("[", "\"a string of some length\"", 50000, "]"),  // boxes and their texts
      repeated("[", "1e300", 50000, "]"),
      repeated("[", "18446744073709551615", 50000, "]"),  // boxed integers
      members,                                         // one large object, sorted at its end
      repeated("{\"", std::string(40, 'k') + "\":[]", 1, "}"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // Computed before the first memory reading, so that its own allocations stay out of the
    // difference.
    const std::size_t bound = json_tree_bytes(text);
    // Large blocks are mapped on their own and counted apart.
    const auto in_use = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
    const std::size_t before = in_use();
    Result<JsonValue> tree = decode_json(text);
    ASSERT_TRUE(tree) << tree.error();
    // The tree is still alive here, so the difference is what it holds now, not the peak reached
    // while it was built.
    const std::size_t taken = in_use() - before;
    EXPECT_GE(bound, taken);
    // The bound is of the largest the tree is while it is built: spare room, a sort.
    EXPECT_LE(bound, 4 * taken + 4096);
  }
  EXPECT_EQ(json_tree_bytes("[1,"), 0u);  // not a value after all
}

}  // namespace
}  // namespace adapter
