#include "syntax/java_lexer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace adapter {
namespace {

using K = JavaTokenKind;

struct Lexed {
  K kind;
  std::string text;
  friend bool operator==(const Lexed&, const Lexed&) = default;
};

std::ostream& operator<<(std::ostream& out, const Lexed& lexed) {
  return out << static_cast<int>(lexed.kind) << ":" << lexed.text;
}

std::vector<Lexed> lex(std::string_view text) {
  std::vector<Lexed> tokens;
  JavaLexer lexer(text);
  for (JavaToken token = lexer.next(); token.kind != K::end; token = lexer.next()) {
    tokens.push_back({token.kind, std::string(text.substr(token.begin, token.end - token.begin))});
  }
  return tokens;
}

TEST(JavaLexer, GivesEachConstructItsToken) {
  struct Case {
    std::string_view text;
    std::vector<Lexed> tokens;
  };
  const Case cases[] = {
      // Each `>` on its own, so that `>>` and `>>>` close nested type arguments; with `=` a
      // comparison or an assignment.
      {"a>>b>>>c",
       {{K::identifier, "a"},
        {K::greater, ">"},
        {K::greater, ">"},
        {K::identifier, "b"},
        {K::greater, ">"},
        {K::greater, ">"},
        {K::greater, ">"},
        {K::identifier, "c"}}},
      {"x>>=1>=2>>>=3",
       {{K::identifier, "x"},
        {K::operator_other, ">>="},
        {K::number, "1"},
        {K::operator_other, ">="},
        {K::number, "2"},
        {K::operator_other, ">>>="},
        {K::number, "3"}}},
      {"a<<b<=c<d",
       {{K::identifier, "a"},
        {K::operator_other, "<<"},
        {K::identifier, "b"},
        {K::operator_other, "<="},
        {K::identifier, "c"},
        {K::less, "<"},
        {K::identifier, "d"}}},
      {"x->y::z",
       {{K::identifier, "x"},
        {K::arrow, "->"},
        {K::identifier, "y"},
        {K::colon_colon, "::"},
        {K::identifier, "z"}}},
      {"@A(...)",
       {{K::at, "@"},
        {K::identifier, "A"},
        {K::left_paren, "("},
        {K::ellipsis, "..."},
        {K::right_paren, ")"}}},
      // non-sealed is one keyword, but only when nothing continues it.
      {"non-sealed class", {{K::keyword, "non-sealed"}, {K::keyword, "class"}}},
      {"non-sealedX",
       {{K::identifier, "non"}, {K::operator_other, "-"}, {K::identifier, "sealedX"}}},
      {"non - sealed",
       {{K::identifier, "non"}, {K::operator_other, "-"}, {K::identifier, "sealed"}}},
      // Contextual keywords are identifiers; `_` alone is a keyword.
      {"record var yield _ __",
       {{K::identifier, "record"},
        {K::identifier, "var"},
        {K::identifier, "yield"},
        {K::keyword, "_"},
        {K::identifier, "__"}}},
      // Numbers in every form; a hexadecimal E takes no sign.
      {"0x1.8p-3 1e+10 1_000L .5f 0b1010 077 1.e5 0xE+1 3D 0x7fff_ffffL",
       {{K::number, "0x1.8p-3"},
        {K::number, "1e+10"},
        {K::number, "1_000L"},
        {K::number, ".5f"},
        {K::number, "0b1010"},
        {K::number, "077"},
        {K::number, "1.e5"},
        {K::number, "0xE"},
        {K::operator_other, "+"},
        {K::number, "1"},
        {K::number, "3D"},
        {K::number, "0x7fff_ffffL"}}},
      {"a[1].b",
       {{K::identifier, "a"},
        {K::left_bracket, "["},
        {K::number, "1"},
        {K::right_bracket, "]"},
        {K::dot, "."},
        {K::identifier, "b"}}},
      // Literals and comments hide what they hold.
      {R"("a\"b" 'c' '\'' "x // y")",
       {{K::string, R"("a\"b")"},
        {K::character, "'c'"},
        {K::character, R"('\'')"},
        {K::string, R"("x // y")"}}},
      {"\"\"\"\n  a \"\"\" b\"\"\" x",
       {{K::text_block, "\"\"\"\n  a \"\"\""}, {K::identifier, "b"}, {K::text_block, "\"\"\" x"}}},
      {"\"\"\"\n \\\"\"\" \"\"\"", {{K::text_block, "\"\"\"\n \\\"\"\" \"\"\""}}},
      {"/**/ /** d */ /* b */ // l\nx",
       {{K::block_comment, "/**/"},
        {K::doc_comment, "/** d */"},
        {K::block_comment, "/* b */"},
        {K::line_comment, "// l"},
        {K::identifier, "x"}}},
      {"/*/ still */x", {{K::block_comment, "/*/ still */"}, {K::identifier, "x"}}},
      // Unterminated: a string or character at its line's end, a comment or text block at
      // the text's.
      {"\"open\nx", {{K::string, "\"open"}, {K::identifier, "x"}}},
      {"'\\\nx", {{K::character, "'\\"}, {K::identifier, "x"}}},
      {"/* open\nx", {{K::block_comment, "/* open\nx"}}},
      {"\"\"\"\nopen", {{K::text_block, "\"\"\"\nopen"}}},
      {"\"ends\\", {{K::string, "\"ends\\"}}},
      // Identifiers in any script; currency symbols and connector punctuation start them.
      {"caf\xC3\xA9 \xE5\x90\x8D\xE5\x89\x8D \xE2\x82\xAC"
       "1 \xE2\x80\xBF"
       "x",
       {{K::identifier, "caf\xC3\xA9"},
        {K::identifier, "\xE5\x90\x8D\xE5\x89\x8D"},
        {K::identifier,
         "\xE2\x82\xAC"
         "1"},
        {K::identifier,
         "\xE2\x80\xBF"
         "x"}}},
      // What starts no token stands alone: NUL, `#`, a stray byte, a non-breaking space.
      {std::string_view("a\0b", 3), {{K::identifier, std::string("a\0b", 3)}}},
      {std::string_view("\0#\xFF\xC2\xA0"
                        "x",
                        6),
       {{K::unknown, std::string("\0", 1)},
        {K::unknown, "#"},
        {K::unknown, "\xFF"},
        {K::unknown, "\xC2\xA0"},
        {K::identifier, "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text=" << c.text);
    EXPECT_EQ(lex(c.text), c.tokens);
  }
}

// The scan takes signatures and lookahead from any token's begin; that must give what a lexer
// from the start gives.
TEST(JavaLexer, StartedAtAnyTokenGivesTheSameTokens) {
  const std::string text =
      "/** doc */ @A(\"s\") class X<T extends Y<T>> { int f()[] { return a >>> 2; }\n"
      "  String t = \"\"\"\n   block \"\"\"; char c = '\\''; // end\n  double d = 0x1p-3; }";
  std::vector<JavaToken> whole;
  JavaLexer lexer(text);
  for (JavaToken token = lexer.next(); token.kind != K::end; token = lexer.next()) {
    whole.push_back(token);
  }
  for (std::size_t i = 0; i < whole.size(); ++i) {
    JavaLexer again(text, whole[i].begin);
    for (std::size_t j = i; j < whole.size(); ++j) {
      const JavaToken token = again.next();
      ASSERT_EQ(token.begin, whole[j].begin) << "restarted at token " << i;
      ASSERT_EQ(token.end, whole[j].end);
      ASSERT_EQ(token.kind, whole[j].kind);
    }
    EXPECT_EQ(again.next().kind, K::end);
  }
}

// Every prefix of a text lexes within its bytes: each is copied to a heap block of exactly its
// size, so that the address sanitizer sees a read past it.
TEST(JavaLexer, EndsInsideEveryConstructWithoutReadingPastTheText) {
  const std::string text =
      "class A { String s = \"x\\\"\"; char c = '\\u0041'; /** d */ String t = \"\"\"\n"
      " b\\\"\"\" \"\"\"; int n = 0x1.8p-3; // c\n non-sealed \\uuu0041 caf\xC3\xA9 "
      "\xF0\x9D\x92\x9C}";
  for (std::size_t size = 0; size <= text.size(); ++size) {
    std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
    std::copy_n(text.data(), size, exact.get());
    const std::string_view prefix(exact.get(), size);
    const JavaSource source(prefix);
    JavaLexer lexer(source.text());
    std::size_t tokens = 0;
    for (JavaToken token = lexer.next(); token.kind != K::end; token = lexer.next()) {
      ASSERT_LE(token.end, source.text().size());
      ASSERT_LT(token.begin, token.end);
      ASSERT_LE(++tokens, size) << "no progress at size " << size;
    }
  }
}

TEST(JavaSource, TranslatesUnicodeEscapesAndMapsOffsetsBack) {
  struct Case {
    std::string_view raw;
    std::string_view text;
  };
  const Case cases[] = {
      {"\\u0041bc", "Abc"},
      {"\\uuuu0041", "A"},                 // any number of u
      {"\\\\u0041", "\\\\u0041"},          // an even run of backslashes escapes none
      {"\\\\\\u0041", "\\\\A"},            // an odd run: the last one does
      {"\\u005cu0041", "\\u0041"},         // a translated backslash starts no escape
      {"\\u12G4 \\u12", "\\u12G4 \\u12"},  // ill-formed escapes stay as written
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud835\\udc9c", "\xF0\x9D\x92\x9C"},              // a surrogate pair is one character
      {"\\ud835x \\udc9c", "\xEF\xBF\xBDx \xEF\xBF\xBD"},  // lone surrogates are U+FFFD
      {"no escape at all", "no escape at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "raw=" << c.raw);
    const JavaSource source(c.raw);
    EXPECT_EQ(source.text(), c.text);
    EXPECT_EQ(source.raw_offset(source.text().size()), c.raw.size());
  }
  const JavaSource plain("class A {}");
  EXPECT_FALSE(plain.has_escapes());
  EXPECT_EQ(plain.text().data(), plain.raw().data()) << "a text without escapes is not copied";

  const JavaSource escaped("a\\u00e9b\\u0041c");  // translated: a é b A c
  EXPECT_EQ(escaped.raw_offset(0), 0u);
  EXPECT_EQ(escaped.raw_offset(1), 1u);   // é begins at the escape's backslash
  EXPECT_EQ(escaped.raw_offset(2), 1u);   // and its second byte maps there too
  EXPECT_EQ(escaped.raw_offset(3), 7u);   // b
  EXPECT_EQ(escaped.raw_offset(4), 8u);   // A
  EXPECT_EQ(escaped.raw_offset(5), 14u);  // c

  // Escapes one after another are kept as runs of equal lengths: every offset still maps to its
  // own escape, across runs of other lengths and past a gap.
  struct Mapped {
    std::string_view raw;
    std::vector<std::size_t> raw_offsets;  // of each translated offset, its end included
  };
  const Mapped runs[] = {
      // A B é é z C
      {"\\u0041\\u0042\\u00e9\\u00e9z\\u0043", {0, 6, 12, 12, 18, 18, 24, 25, 31}},
      {"\\uuu0041\\u0042\\uu0043", {0, 8, 14, 21}},
      {"\\ud835\\udc9c\\ud835\\udc9c\\u0041", {0, 0, 0, 0, 12, 12, 12, 12, 24, 30}},
  };
  for (const Mapped& m : runs) {
    SCOPED_TRACE(testing::Message() << "raw=" << m.raw);
    const JavaSource source(m.raw);
    ASSERT_EQ(source.text().size() + 1, m.raw_offsets.size());
    for (std::size_t at = 0; at < m.raw_offsets.size(); ++at) {
      EXPECT_EQ(source.raw_offset(at), m.raw_offsets[at]) << "at " << at;
    }
  }
}

TEST(JavaLines, CountsLineEndsAsTheCompilerDoes) {
  JavaLines lines("a\nb\r\nc\rd\n\ne");
  struct Case {
    std::size_t offset;
    std::uint64_t line;
    std::uint64_t column;
  };
  const Case cases[] = {{0, 1, 1}, {2, 2, 1},  {5, 3, 1}, {7, 4, 1},
                        {9, 5, 1}, {10, 6, 1}, {3, 2, 2}, {0, 1, 1}};  // the last two go back
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset=" << c.offset);
    const JavaLines::Position position = lines.position(c.offset);
    EXPECT_EQ(position.line, c.line);
    EXPECT_EQ(position.column, c.column);
  }
  const JavaLines text_lines("x = \"caf\xC3\xA9\";\r\nnext\xFF");
  EXPECT_EQ(text_lines.line_text(0, 200), "x = \"caf\xC3\xA9\";");
  EXPECT_EQ(text_lines.line_text(0, 9), "x = \"caf") << "cut before a character, not inside it";
  EXPECT_EQ(text_lines.line_text(14, 200), "next\xEF\xBF\xBD");
}

}  // namespace
}  // namespace adapter
