#include "syntax/java_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace adapter {
namespace {

JavaSearchPattern compiled(std::string_view pattern, SearchSyntax syntax = SearchSyntax::regex,
                           LetterCase letter_case = LetterCase::sensitive) {
  Result<JavaSearchPattern> made = JavaSearchPattern::compile(pattern, syntax, letter_case);
  EXPECT_TRUE(made) << made.error();
  return std::move(*made);
}

// Each match as "line:column:region:enclosing".
std::vector<std::string> found(std::string_view text, std::string_view pattern,
                               SearchRegion region = SearchRegion::any,
                               SearchSyntax syntax = SearchSyntax::regex,
                               LetterCase letter_case = LetterCase::sensitive) {
  std::vector<std::string> lines;
  for (const JavaSearchMatch& match :
       java_search(text, compiled(pattern, syntax, letter_case), region, SIZE_MAX).matches) {
    lines.push_back(std::to_string(match.line) + ":" + std::to_string(match.column) + ":" +
                    std::string(wire_name(match.region)) + ":" + match.enclosing);
  }
  return lines;
}

TEST(JavaSearch, AnswersEachLineAtItsFirstMatchInTheWantedRegion) {
  const std::string text =
      "package p;\n"
      "// item here, and \"item\" again\n"
      "class A {\n"
      "  String s = \"item\"; int item = 1; /* item */\n"
      "  void run() { item++; }\n"
      "}\n";
  using V = std::vector<std::string>;
  EXPECT_EQ(found(text, "item"), (V{"2:4:comments:", "4:15:strings:p.A#s", "5:16:code:p.A#run()"}));
  EXPECT_EQ(found(text, "item", SearchRegion::code),
            (V{"4:26:code:p.A#item", "5:16:code:p.A#run()"}));
  EXPECT_EQ(found(text, "item", SearchRegion::comments), (V{"2:4:comments:", "4:39:comments:p.A"}));
  // A string inside a comment is the comment's.
  EXPECT_EQ(found(text, "item", SearchRegion::strings), (V{"4:15:strings:p.A#s"}));
  EXPECT_EQ(found(text, "ITEM", SearchRegion::code, SearchSyntax::literal, LetterCase::insensitive),
            (V{"4:26:code:p.A#item", "5:16:code:p.A#run()"}));
  EXPECT_TRUE(found(text, "ITEM").empty());
  // Literal: the dot and the parentheses are themselves.
  EXPECT_EQ(found(text, "run()", SearchRegion::any, SearchSyntax::literal),
            (V{"5:8:code:p.A#run()"}));
  EXPECT_EQ(found(text, "r.n\\(\\)"), (V{"5:8:code:p.A#run()"}));
}

TEST(JavaSearch, KeepsEveryMatchWithinItsLine) {
  struct Case {
    std::string_view text;
    std::string_view pattern;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // `^` and `$` at every line's ends, LF, CR LF and CR alike.
      {"ab\nab\r\nab\rab", "^ab$", {"1:1:code:", "2:1:code:", "3:1:code:", "4:1:code:"}},
      {"xab\nab", "^ab", {"2:1:code:"}},
      // No class reaches past its line, and no line after the last line end is a line.
      {"a\nb\n", "a\\sb", {}},
      {"a\nb\n", "a[^x]b", {}},
      {"a\nb\n", "", {"1:1:code:", "2:1:code:"}},
      {"a\n\n", "^$", {"2:1:code:"}},
      {"", "", {}},
      {"no line end", "end$", {"1:9:code:"}},
      // A word boundary looks at the byte before where the search resumes.
      {"/* xa */ a", "\\ba", {"1:10:code:"}},
      // A match after a rejected one on the same line, in the wanted region.
      {"\"ab\" ab // ab", "ab", {"1:2:strings:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " / " << c.pattern);
    EXPECT_EQ(found(c.text, c.pattern), c.expected);
  }
  EXPECT_EQ(found("/* xa */ a", "\\ba", SearchRegion::code),
            (std::vector<std::string>{"1:10:code:"}));
  EXPECT_EQ(found("\"ab\" ab // ab", "ab", SearchRegion::comments),
            (std::vector<std::string>{"1:12:comments:"}));
}

TEST(JavaSearch, StopsAtTheMostItIsAskedForAndCutsLongLines) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "int f" + std::to_string(i) + ";\n";
  EXPECT_EQ(java_search(text, compiled("int"), SearchRegion::any, 7).matches.size(), 7u);
  const std::string long_line = "// " + std::string(300, 'x') + "\xC3\xA9 needle";
  const std::vector<JavaSearchMatch> matches =
      java_search(long_line, compiled("needle"), SearchRegion::any, 10).matches;
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].column, 3 + 300 + 2 + 2u);
  EXPECT_EQ(matches[0].text, long_line.substr(0, 200));
}

// A line of many literals, each holding a match that reaches the line's end and is refused
// for its region: searched again from each, the line would be read as often as it has literals.
TEST(JavaSearch, GivesUpOnAFileBeforeItsWorkGrowsPastLinear) {
  std::string line = "String s = \"\"";
  for (int i = 0; i < 200'000; ++i) line += " + \"x\"";
  line += ";\n";
  const JavaSearchResult refused = java_search(line, compiled("x.*"), SearchRegion::code, 10);
  EXPECT_TRUE(refused.gave_up);
  EXPECT_TRUE(refused.matches.empty());
  // Found where it is wanted, the same line is answered at once.
  const JavaSearchResult found = java_search(line, compiled("x.*"), SearchRegion::strings, 10);
  EXPECT_FALSE(found.gave_up);
  EXPECT_EQ(found.matches.size(), 1u);
}

TEST(JavaSearch, RefusesAnExpressionWithRe2sOwnWords) {
  Result<JavaSearchPattern> bad =
      JavaSearchPattern::compile("(item", SearchSyntax::regex, LetterCase::sensitive);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing ): (item");
  EXPECT_TRUE(JavaSearchPattern::compile("(item", SearchSyntax::literal, LetterCase::sensitive));
  // Back-references would need more than linear time; RE2 has none.
  EXPECT_FALSE(JavaSearchPattern::compile("(a)\\1", SearchSyntax::regex, LetterCase::sensitive));
}

TEST(JavaIdentifier, IsOneIdentifierAsWritten) {
  for (const std::string_view name : {"item", "_x", "$", "Größe", "record", "var", "a1"}) {
    EXPECT_TRUE(is_java_identifier(name)) << name;
  }
  for (const std::string_view name :
       {"", "class", "1a", "a.b", "a#b", "a b", "a(", "\\u0061", "_", "true", "a/*x*/"}) {
    EXPECT_FALSE(is_java_identifier(name)) << name;
  }
}

// The sweep answers as the one-offset lookup does, for every offset of real sources, whose
// declarations nest in every way the language allows.
TEST(JavaEnclosing, AgreesWithTheLookupAtEveryOffset) {
  const std::filesystem::path data = std::filesystem::path(ADAPTER_TEST_DATA) / "syntax";
  std::vector<std::string> texts = {
      "class A { int a = f(), b = g(), c; void m() { new Object() { int x; }; } }",
      "@interface N { int v() default 1; } enum E { X { void y() {} }, Z; }"};
  for (const char* name : {"HardCases.java", "Modern.java", "Expressions.java"}) {
    std::ifstream in(data / name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    texts.push_back(content.str());
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const std::vector<JavaDeclaration> declarations = java_declarations(text);
    JavaEnclosing sweep(declarations);
    for (std::size_t offset = 0; offset <= text.size(); ++offset) {
      ASSERT_EQ(sweep.at(offset), enclosing_declaration(declarations, offset)) << offset;
    }
  }
}

}  // namespace
}  // namespace adapter
