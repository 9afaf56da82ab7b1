/*
 * Checks match_edit by running it on small literal texts and comparing the outcome as plain
 * strings. The helper applied() turns either result into a text and a level name: a match goes
 * through apply_spans, a refusal is rendered in angle brackets. The table test can therefore list
 * edits that succeed and edits that are refused side by side. The second test inspects the refusal
 * itself, because the candidates of a miss do not show in that rendering.
 */
#include "patch/edit_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace adapter {
namespace {

// `text` holds the edited content or a refusal in angle brackets; `level` is empty for a miss,
// which was found at no level.
struct Applied {
  std::string text;
  std::string level;
};

// The text after the edit and the level it matched at, or the refusal as text.
Applied applied(std::string_view content, std::string_view search, std::string_view replace,
                MatchMode mode, Occurrences occurrences = {}) {
  std::variant<EditMatch, MatchRefusal> match =
      match_edit(content, search, replace, occurrences, mode);
  if (const MatchRefusal* refusal = std::get_if<MatchRefusal>(&match)) {
    if (refusal->kind == MatchRefusal::Kind::miss) {
      return {refusal->already_applied ? "<miss, applied>" : "<miss>", ""};
    }
    // A line is listed once per occurrence, so two matches on the first line where three were
    // wanted read "<2 at 1 1>".
    std::string lines;
    for (std::uint64_t line : refusal->lines) lines += " " + std::to_string(line);
    return {"<" + std::to_string(refusal->count) + " at" + lines + ">",
            std::string(match_level_name(refusal->level))};
  }
  const EditMatch& found = std::get<EditMatch>(match);
  return {apply_spans(content, found.spans), std::string(match_level_name(found.level))};
}

TEST(MatchEdit, FindsTheLevelAndWritesTheReplacementInTheFilesOwnTerms) {
  struct Case {
    const char* label;
    std::string_view content, search, replace;
    MatchMode mode;
    Occurrences occurrences;
    std::string_view text, level;
  };
  // Rows with {} for the occurrences expect exactly one, the default. In the second indentation
  // row the search's single tab stands where the file has 8 spaces, so a tab counts as 8: the
  // replacement's two tabs become 16 spaces, and its tab with two blanks becomes 10. The row
  // before it goes the other way, two spaces to a tab, so six spaces become three tabs.
  const Case cases[] = {
      {"exact", "a\nb\n", "b", "c", MatchMode::tolerant, {}, "a\nc\n", "exact"},
      {"exact wants the count", "x x x", "x", "y", MatchMode::exact, {3, false}, "y y y", "exact"},
      {"too few", "x x", "x", "y", MatchMode::exact, {3, false}, "<2 at 1 1>", "exact"},
      {"all", "x\nx\n", "x", "y", MatchMode::exact, {1, true}, "y\ny\n", "exact"},
      {"exact mode stops there", "a\r\nb\r\n", "a\nb", "c", MatchMode::exact, {}, "<miss>", ""},
      {"LF search, CR LF file, partial lines",
       "x a\r\nb y\r\n",
       "a\nb",
       "c\nd",
       MatchMode::tolerant,
       {},
       "x c\r\nd y\r\n",
       "line_endings"},
      {"CR LF search, LF file",
       "a\nb\n",
       "a\r\nb\r\n",
       "c\r\n",
       MatchMode::tolerant,
       {},
       "c\n",
       "line_endings"},
      {"mixed endings elsewhere stay",
       "p\r\na\nb\nq\r\n",
       "a\r\nb",
       "c\nd",
       MatchMode::tolerant,
       {},
       "p\r\nc\nd\nq\r\n",
       "line_endings"},
      {"trailing blanks",
       "f();  \ng();\t\n",
       "f();\ng();\n",
       "h();\n",
       MatchMode::tolerant,
       {},
       "h();\n",
       "trailing_whitespace"},
      {"indentation: tabs for spaces, nested lines keep their offset in the file's unit",
       "{\n\tif (a) {\n\t\tb();\n\t}\n}\n",
       "  if (a) {\n    b();\n  }",
       "  if (a) {\n    b();\n      c();\n  }",
       MatchMode::tolerant,
       {},
       "{\n\tif (a) {\n\t\tb();\n\t\t\tc();\n\t}\n}\n",
       "indentation"},
      {"indentation: a tab more becomes the file's unit",
       "{\n        f();\n}\n",
       "\tf();\n",
       "\tf();\n\t\tg();\n\t  h();\n",
       MatchMode::tolerant,
       {},
       "{\n        f();\n                g();\n          h();\n}\n",
       "indentation"},
      {"a tolerant match must be unique",
       "\tx();\n\tx();\n",
       "  x();\n",
       "y();\n",
       MatchMode::tolerant,
       {},
       "<2 at 1 2>",
       "indentation"},
      {"a tolerant match never takes a count above one",
       " x();\n",
       "  x();\n",
       "y();\n",
       MatchMode::tolerant,
       {2, false},
       "<1 at 1>",
       "indentation"},
      {"the byte order mark stays outside",
       "\xEF\xBB\xBF  a();\n",
       "    a();\n",
       "    b();\n",
       MatchMode::tolerant,
       {},
       "\xEF\xBB\xBF  b();\n",
       "indentation"},
      {"no final line break stays so",
       "a();  \nb();",
       "a();\nb();",
       "c();",
       MatchMode::tolerant,
       {},
       "c();",
       "trailing_whitespace"},
      {"a search ending in a line break needs one",
       "a();  ",
       "a();\n",
       "b();\n",
       MatchMode::tolerant,
       {},
       "<miss>",
       ""},
      {"already applied",
       "int b;\n",
       "int a;",
       "int b;",
       MatchMode::exact,
       {},
       "<miss, applied>",
       ""},
      {"already applied, tolerant",
       "int b;\r\nint c;\r\n",
       "int a;",
       "int b;\nint c;",
       MatchMode::tolerant,
       {},
       "<miss, applied>",
       ""},
  };
  // The trace puts the row's label into a failure message, and EXPECT rather than ASSERT lets the
  // remaining rows run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Applied result = applied(c.content, c.search, c.replace, c.mode, c.occurrences);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.level, c.level);
  }
}

TEST(MatchEdit, AMissNamesTheMostSimilarWindowsApartFromOneAnother) {
  const std::string content =
      "class A {\n  int count = 0;\n  int total = 0;\n  void add() {\n    count++;\n  }\n}\n";
  // Neither text may occur in the content: "count = 1" is not there, which makes this a miss, and
  // there is no letter x, which keeps already_applied false.
  std::variant<EditMatch, MatchRefusal> match =
      match_edit(content, "int count = 1;\nint total = 0;", "x", {}, MatchMode::exact);
  const MatchRefusal* refusal = std::get_if<MatchRefusal>(&match);
  ASSERT_NE(refusal, nullptr);
  EXPECT_FALSE(refusal->already_applied);
  ASSERT_GE(refusal->candidates.size(), 2u);
  ASSERT_LE(refusal->candidates.size(), k_most_candidates);
  EXPECT_EQ(refusal->candidates[0].line, 2u);
  EXPECT_EQ(refusal->candidates[0].end_line, 3u);
  EXPECT_EQ(refusal->candidates[0].text, "  int count = 0;\n  int total = 0;");
  // The window differs from the search in one digit and in its indentation, so its score must be
  // high yet below 1.
  EXPECT_GT(refusal->candidates[0].score, 0.8);
  EXPECT_LT(refusal->candidates[0].score, 1.0);
  for (std::size_t i = 1; i < refusal->candidates.size(); ++i) {
    const Candidate& candidate = refusal->candidates[i];
    EXPECT_LE(candidate.score, refusal->candidates[i - 1].score);
    EXPECT_TRUE(candidate.line > 3 || candidate.end_line < 2) << candidate.line;
  }
}

}  // namespace
}  // namespace adapter
