/*
 * Checks the diffs against GNU diff run on the same two texts, and the size bound by itself. Edits
 * go through match_edit and EditedText::apply as a chain, each matched in the text the one before
 * left, so the piece tracking is tested along with the output. The expected changed lines are
 * written out by hand, since GNU diff's output is compared only as text.
 */
#include "patch/unified_diff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/command_runner.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::CommandOutcome;
using testing_support::run_command;
using testing_support::ScratchDir;

// Both ends are included, and no line comes out if `from` is above `to`.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// GNU diff, the peer whose format the diffs follow, with both sides named `path`.
std::string gnu_diff(const std::string& old_text, const std::string& new_text,
                     const std::string& path) {
  ScratchDir dir;
  const std::string old_file = dir.write("old", old_text);
  const std::string new_file = dir.write("new", new_text);
  // The labels replace the file names and time stamps in the header, so the scratch paths do not
  // show up in the comparison. Only the output is used: diff exits with 1 when the files differ.
  const CommandOutcome outcome =
      run_command({"/usr/bin/diff", "-u", "--label", path, "--label", path, old_file, new_file});
  return outcome.stdout_text;
}

// Edits applied one after another, each to every occurrence of its search text, give the same
// diff as GNU diff of the texts before and after, byte for byte, and changed lines that agree.
TEST(UnifiedDiff, IsWhatDiffWritesForTheSameTexts) {
  if (!std::filesystem::exists("/usr/bin/diff")) GTEST_SKIP() << "GNU diff is not installed";
  struct Case {
    const char* label;
    std::string original;
    std::vector<std::pair<std::string, std::string>> edits;
    std::vector<LineRange> changed;
  };
  const Case cases[] = {
      {"one line in the middle", numbered(1, 20), {{"line 10\n", "line ten\n"}}, {{10, 1}}},
      {"first and last lines",
       numbered(1, 5),
       {{"line 1\n", "first\n"}, {"line 5\n", "last\n"}},
       {{1, 1}, {5, 1}}},
      {"two changes seven lines apart make two hunks",
       numbered(1, 30),
       {{"line 5\n", "five\n"}, {"line 13\n", "thirteen\n"}},
       {{5, 1}, {13, 1}}},
      {"two changes six lines apart make one hunk",
       numbered(1, 30),
       {{"line 5\n", "five\n"}, {"line 12\n", "twelve\n"}},
       {{5, 1}, {12, 1}}},
      {"an insertion", numbered(1, 8), {{"line 4\n", "line 4\nnew a\nnew b\n"}}, {{5, 2}}},
      {"a deletion", numbered(1, 8), {{"line 4\nline 5\n", ""}}, {{4, 0}}},
      {"inside a line", "alpha beta gamma\n", {{"beta", "BETA"}}, {{1, 1}}},
      {"a change kept apart from its own context",
       numbered(1, 9),
       {{"line 3\nline 4\nline 5\n", "line 3\nfour\nline 5\n"}},
       {{4, 1}}},
      {"no final line break before", "a\nb", {{"b", "c"}}, {{2, 1}}},
      {"a final line break added", "a\nb", {{"b", "b\n"}}, {{2, 1}}},
      {"a final line break removed", "a\nb\n", {{"b\n", "b"}}, {{2, 1}}},
      {"carriage returns are bytes of the lines", "a\r\nb\r\nc\r\n", {{"b", "B"}}, {{2, 1}}},
      {"an edit of an edit",
       numbered(1, 10),
       {{"line 2\n", "two\n"}, {"two\n", "TWO\n"}, {"line 9\n", "nine\n"}},
       {{2, 1}, {9, 1}}},
      {"every occurrence", "x\ny\nx\ny\nx\n", {{"x", "z"}}, {{1, 1}, {3, 1}, {5, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EditedText edited(c.original);
    for (const auto& [search, replace] : c.edits) {
      // Matching runs on the current text, not the original, which is what lets a later edit find
      // text an earlier one put in.
      std::variant<EditMatch, MatchRefusal> match =
          match_edit(edited.text(), search, replace, Occurrences{1, true}, MatchMode::exact);
      ASSERT_TRUE(std::holds_alternative<EditMatch>(match)) << search;
      edited.apply(std::get<EditMatch>(match).spans);
    }
    const FileDiff diff = unified_diff(edited, "src/A.java");
    EXPECT_EQ(diff.text, gnu_diff(c.original, edited.text(), "src/A.java"));
    // Stops the case on a count mismatch, as the loop below indexes both lists.
    ASSERT_EQ(diff.changed_lines.size(), c.changed.size());
    for (std::size_t i = 0; i < c.changed.size(); ++i) {
      EXPECT_EQ(diff.changed_lines[i].start, c.changed[i].start) << i;
      EXPECT_EQ(diff.changed_lines[i].lines, c.changed[i].lines) << i;
    }
  }
}

}  // namespace
}  // namespace adapter

namespace adapter {
namespace {

// Every line is changed and each change touches the next, so all 1000 merge into one change and
// one hunk.
TEST(UnifiedDiff, ADiffPastItsBoundIsDroppedButItsChangedLinesAreKept) {
  std::string original;
  for (int i = 0; i < 1000; ++i) original += "line " + std::to_string(i) + "\n";
  EditedText edited(original);
  std::variant<EditMatch, MatchRefusal> match =
      match_edit(edited.text(), "line", "LINE", Occurrences{1, true}, MatchMode::exact);
  edited.apply(std::get<EditMatch>(match).spans);
  const FileDiff whole = unified_diff(edited, "A.java");
  // One byte short of the whole, so the bound is passed only at the last added line, and the range
  // must still be recorded after the text is dropped.
  const FileDiff bounded = unified_diff(edited, "A.java", whole.text.size() - 1);
  EXPECT_FALSE(whole.is_too_long);
  EXPECT_TRUE(bounded.is_too_long);
  EXPECT_EQ(bounded.text, "");
  ASSERT_EQ(bounded.changed_lines.size(), whole.changed_lines.size());
  EXPECT_EQ(bounded.changed_lines.front().lines, 1000u);
  // The bound itself is allowed: a text of exactly that size is kept.
  EXPECT_FALSE(unified_diff(edited, "A.java", whole.text.size()).is_too_long);
}

}  // namespace
}  // namespace adapter
