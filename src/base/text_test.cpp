#include "base/text.hpp"
#include "base/unicode_tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace adapter {
namespace {

using namespace std::string_view_literals;

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsEveryIllFormedShape) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\x00"sv, true},
      {"\xC2\x80", true},      // lowest two-byte character
      {"\xE0\xA0\x80", true},  // lowest three-byte character
      {"\xED\x9F\xBF", true},  // just below the surrogates
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},      // lowest four-byte character
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"abcdefgh\xE3\x80\x80", true},  // U+3000 after a fast-path word
      {"\xFF", false},
      {"\x80", false},              // lone continuation byte
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"abcdefghijklmno\xC3", false},  // truncated after the fast path
      {"\xC3(", false},
      // Around the 32-byte steps of the fast path.
      {"0123456789012345678901234567890123456789\xC3", false},
      {"0123456789012345678901234567890\xFF" "0123456789012345678901234567890", false},
      {"01234567890123456789012345678901\xE2\x82\xAC" "0123456789012345678901234567890", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(ToLossyUtf8, ReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated: one subpart
      {"\xE2\x82(", r + "("},
      {"\xF0\x9F\x98", r},                  // three of four bytes
      {"\xED\xA0\x80", r + r + r},          // surrogate: each byte
      {"\xC0\xAF", r + r},                  // overlong: each byte
      {"\xF4\x90\x80\x80", r + r + r + r},  // above range: each byte
      {"\x80\x80", r + r},
      {"\xE0\xA0\xC3\xA9", r + "\xC3\xA9"},  // valid character after a subpart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const std::string text = to_lossy_utf8(c.bytes);
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

TEST(IsWhiteSpace, MatchesTheUnicodeProperty) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                        0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : spaces)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Look-alikes that are not White_Space: zero-width space, BOM, Mongolian vowel separator,
  // controls next to the ranges.
  const std::vector<char32_t> others = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,
                                        0x86,   0x9F,   0x1FFF, 0x200B, 0x180E, 0x2027,
                                        0x202A, 0x2060, 0x3001, 0xFEFF, 'a'};
  for (const char32_t c : others)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // The inline ASCII rule is the generated table's, character by character.
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(is_white_space(c), is_in_ranges(white_space_ranges(), c))
        << std::hex << static_cast<unsigned>(c);
  }
}

TEST(IsBlank, JudgesByUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\x0B\x0C"));
  EXPECT_TRUE(is_blank("\xE3\x80\x80"));       // U+3000
  EXPECT_TRUE(is_blank("\xC2\x85 \xC2\xA0"));  // U+0085, U+00A0
  EXPECT_TRUE(is_blank("\xE2\x80\xA8\xE2\x81\x9F"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not white space
  EXPECT_FALSE(is_blank("\xEF\xBB\xBF"));  // nor is the byte-order mark
}

TEST(TrimWhiteSpace, RemovesMultiByteWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\x85\t"), "a b");
  EXPECT_EQ(trim_white_space("caf\xC3\xA9"), "caf\xC3\xA9");
  // The last character's bytes end in a continuation byte that alone looks like nothing.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE2\x82\xAC\xC2\xA0"), "\xE2\x82\xAC");
  EXPECT_EQ(trim_white_space("\xF0\x9F\x98\x80 "), "\xF0\x9F\x98\x80");
  EXPECT_EQ(trim_white_space("  "), "");
}

TEST(SplitWhiteSpace, YieldsTheNonEmptyRunsBetweenWhiteSpace) {
  using Tokens = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("GET  /methods  HTTP/1.1"), (Tokens{"GET", "/methods", "HTTP/1.1"}));
  EXPECT_EQ(split_white_space("GET "), (Tokens{"GET"}));
  EXPECT_EQ(split_white_space("GET\xE3\x80\x80/x\xC2\xA0y"), (Tokens{"GET", "/x", "y"}));
  EXPECT_EQ(split_white_space("\t caf\xC3\xA9 "), (Tokens{"caf\xC3\xA9"}));
  EXPECT_EQ(split_white_space(" \xE2\x80\x83 "), Tokens{});
}

TEST(IsWordCharacter, TakesLettersMarksDigitsConnectorsAndJoinControls) {
  struct Case {
    char32_t code_point;
    bool word;
  };
  const Case cases[] = {
      {U'a', true},      {U'Z', true},       {U'7', true},       {U'_', true},
      {U'\u00E9', true}, {U'\u0301', true},  // a letter, a combining mark
      {U'\u0663', true}, {U'\u203F', true},  // an Arabic-Indic digit, the undertie
      {U'\u200D', true}, {U'\u24B6', true},  // the zero-width joiner, a circled letter
      {U'\u216B', true}, {U'\u00AA', true},  // a Roman numeral, an ordinal indicator
      {U'$', false},     {U' ', false},      {U'\u00B2', false}, {U'\u00B7', false},
      {U'\uFEFF', false}, {U'\u200B', false}, {U'\U0001F600', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    EXPECT_EQ(is_word_character(c.code_point), c.word);
  }
}

TEST(CodePointBefore, DecodesTheCharacterEndingThere) {
  const std::string_view text = "a\u00E9\u3000\U0001F600b";
  EXPECT_EQ(code_point_before(text, 1), U'a');
  EXPECT_EQ(code_point_before(text, 3), U'\u00E9');
  EXPECT_EQ(code_point_before(text, 6), U'\u3000');
  EXPECT_EQ(code_point_before(text, 10), U'\U0001F600');
  char32_t decoded = 0;
  EXPECT_EQ(decode_utf8_at(text, 6, decoded), 4u);
  EXPECT_EQ(decoded, U'\U0001F600');
}

}  // namespace
}  // namespace adapter
