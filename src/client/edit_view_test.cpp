/*
 * Checks, with GoogleTest, how the JSON data of an edit becomes a paged answer and how a refused
 * edit is explained. Small helpers build that JSON as text, and edit_answer turns the decoded form
 * into the header and lines that the tests compare or page through. For paging, walk plays the
 * agent: it renders a page, takes the position handed to the cursor callback and renders again
 * from there, gathering the pieces so that the test can compare them with the diffs it started
 * from. The other tests compare whole expected strings or line lists, so a change of wording in
 * the implementation must be made here too.
 */
#include "client/edit_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace adapter {
namespace {

// Malformed JSON fails the test with the decoder's error but does not stop it: the caller goes on
// with a default JsonValue.
JsonValue parsed(std::string_view json) {
  Result<JsonValue> value = decode_json(json);
  EXPECT_TRUE(value) << value.error();
  return value ? std::move(*value) : JsonValue();
}

// Gives the content as a JSON string literal, quotes included, so callers splice it in without
// adding their own.
std::string text(std::string_view content) {
  std::string out;
  write_json_string(content, out);
  return out;
}

// A code.edit answer's file entry.
std::string file_entry(std::string_view path, std::string_view diff_json,
                       std::string_view ranges = R"([{"lines":1,"start":2}])",
                       std::string_view edits = R"([{"edit":0,"match":"exact","replacements":1}])",
                       std::uint64_t replacements = 1) {
  // Only the path is escaped here. The diff, ranges and edits go in as raw JSON, so a caller
  // passes a diff either as text(...) or as the bare word null.
  return R"({"backup_file":)" + text(std::string(path) + ".tessmend.bak") + R"(,"changed_lines":)" +
         std::string(ranges) + R"(,"diff":)" + std::string(diff_json) + R"(,"edits":)" +
         std::string(edits) + R"(,"file":)" + text(path) + R"(,"replacements":)" +
         std::to_string(replacements) + "}";
}

std::string answer_data(bool dry_run, const std::vector<std::string>& files) {
  std::string json = R"({"dry_run":)" + std::string(dry_run ? "true" : "false") + R"(,"files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) json += (i > 0 ? "," : "") + files[i];
  // A dry run has a null transaction, since there is nothing to undo.
  return json + R"(],"transaction":)" + (dry_run ? "null" : R"("tx-1a2b3c4d-7")") + "}";
}

// A diff of `lines` hunk lines, with a line longer than a small page, one that JSON escapes at
// every byte, a CR LF one and letters beyond ASCII.
std::string long_diff(std::string_view path, int lines) {
  // The special lines sit at indexes 7 to 10, so a diff of 3 lines holds plain context lines only,
  // while one of 400 has them all.
  std::string diff = "--- " + std::string(path) + "\n+++ " + std::string(path) + "\n@@ -1," +
                     std::to_string(lines) + " +1," + std::to_string(lines) + " @@\n";
  for (int i = 0; i < lines; ++i) {
    if (i == 7) {
      // Of the budgets the paging test uses, only 1024 is shorter than this line.
      diff += "-" + std::string(3000, 'x') + "\n";
    } else if (i == 8) {
      diff += "+" + std::string(50, '\x01') + "\n";
    } else if (i == 9) {
      // The carriage return belongs to the line's content: it must survive the splitting at line
      // feeds for the joined pages to equal the diff.
      diff += " crlf\r\n";
    } else if (i == 10) {
      // This line tells the two limits apart: its 60001 bytes are under 65536 as text, but escaped
      // they take about 360000, so at that budget it is structuredContent that forces the cut.
      // Only 524288 holds it whole.
      diff += "+" + std::string(60000, '\x02') + "\n";
    } else {
      diff += " line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9\n";
    }
  }
  return diff;
}

struct Walked {
  std::vector<std::string> summaries;        // the files of every page, in order
  std::map<std::string, std::string> diffs;  // put together across pages
  std::map<std::string, bool> complete;      // whether one page said "complete"
  std::size_t pages = 0;
};

// Works only for answers whose pages carry both "files" and "diffs", because the members are
// dereferenced without a check.
Walked walk(const LongAnswer& answer, std::size_t max_bytes) {
  Walked walked;
  std::size_t from = 0;
  // The page limit ends the walk when positions stop advancing; the expectation on next below does
  // not abort, so without the limit such a failure would loop forever.
  for (bool more = true; more && walked.pages < 10000;) {
    // Stays 0 if the renderer never asks for a cursor, which then fails the progress check on a
    // page that claims to be truncated.
    std::size_t next = 0;
    const LongPage page = render_long_page(answer, from, max_bytes, [&](std::size_t at) {
      next = at;
      return "c2.cursor" + std::to_string(at);
    });
    ++walked.pages;
    EXPECT_LE(page.text.size(), max_bytes);
    EXPECT_LE(page.structured_json.size(), max_bytes);
    EXPECT_TRUE(is_valid_utf8(page.text));
    EXPECT_TRUE(page.text.starts_with(answer.header + "\n"));
    const JsonValue structured = parsed(page.structured_json);
    for (const JsonValue& file : *structured.find("files")->if_array()) {
      walked.summaries.push_back(*file.find("file")->if_string());
    }
    for (const JsonValue& entry : *structured.find("diffs")->if_array()) {
      const std::string& file = *entry.find("file")->if_string();
      // Pieces are joined with nothing between them, so each page has to put back the line feeds
      // that LongAnswer::Line leaves out. A file gets a key here only if some page had a diff
      // entry for it.
      walked.diffs[file] += *entry.find("diff")->if_string();
      // Set only on true, so a key means that a single page held the file's whole diff; a diff
      // split over pages must leave none.
      if (*entry.find("complete")->if_bool()) walked.complete[file] = true;
    }
    more = page.is_truncated;
    // The page's flag, the "truncated" member and the cursor must agree: the last page has a null
    // cursor, and the pages before it have one.
    EXPECT_EQ(*structured.find("truncated")->if_bool(), more);
    EXPECT_EQ(structured.find("cursor")->is_null(), !more);
    if (more) {
      EXPECT_GT(next, from) << "a page that shows nothing";
      from = next;
    }
  }
  return walked;
}

TEST(RenderLongPage, PagesStayWithinTheBudgetAndAddUpToTheAnswer) {
  const std::string big = long_diff("/r/Big.java", 400);
  const std::string small = long_diff("/r/Small.java", 3);
  // The file with a null diff stands between the other two, to show that it keeps its place among
  // the summaries while adding no diff entry.
  Result<LongAnswer> answer = edit_answer(parsed(
      answer_data(false, {file_entry("/r/Big.java", text(big)), file_entry("/r/Gone.java", "null"),
                          file_entry("/r/Small.java", text(small))})));
  ASSERT_TRUE(answer) << answer.error();
  for (const std::size_t max_bytes :
       {std::size_t{1024}, std::size_t{4096}, std::size_t{65536}, std::size_t{524288}}) {
    SCOPED_TRACE(max_bytes);
    const Walked walked = walk(*answer, max_bytes);
    EXPECT_THAT(walked.summaries,
                testing::ElementsAre("/r/Big.java", "/r/Gone.java", "/r/Small.java"));
    EXPECT_EQ(walked.diffs.count("/r/Gone.java"), 0u);
    EXPECT_EQ(walked.diffs.at("/r/Small.java"), small);
    const std::string& paged = walked.diffs.at("/r/Big.java");
    if (max_bytes == 524288) {
      // One page holds it all, and says each diff is whole.
      EXPECT_EQ(paged, big);
      EXPECT_TRUE(walked.complete.contains("/r/Small.java"));
      EXPECT_TRUE(walked.complete.contains("/r/Big.java"));
    } else {
      // A line longer than a page is cut on a page of its own; the lines after it are whole.
      EXPECT_THAT(paged, testing::HasSubstr("\x02\x02… ("));
      // The offset 60002 is the plus sign, the 60000 bytes and the line feed, so the comparison
      // starts at the line right after the cut one.
      EXPECT_TRUE(paged.ends_with(big.substr(big.find("+\x02") + 60002)));
      EXPECT_FALSE(walked.complete.contains("/r/Big.java"));
    }
    // Also requires the smaller budgets, 65536 included, to need more than one page.
    EXPECT_EQ(walked.pages == 1, max_bytes == 524288);
  }
}

TEST(EditAnswer, SummarisesEachFileInALine) {
  struct Case {
    std::string_view label;
    std::string data;
    std::string header;
    std::string line;
  };
  std::string many_ranges = "[";
  for (int i = 0; i < 23; ++i) {
    // Ranges start at 1, 11, 21 and so on. The third has no lines, which stands for a pure removal
    // and reads "removed before 21".
    many_ranges += (i > 0 ? "," : "") + std::string(R"({"lines":)") + (i == 2 ? "0" : "1") +
                   R"(,"start":)" + std::to_string(10 * i + 1) + "}";
  }
  many_ranges += "]";
  // The expected lines follow from the data: a range of 3 lines from 4 reads 4-6, and of 23 ranges
  // the first 20 are listed, leaving "3 more". A single edit is named without its own count, a dry
  // run names no backup, and a null diff, unlike an empty one, adds the note that it was left out.
  const Case cases[] = {
      {"a commit", answer_data(false, {file_entry("/r/A.java", "\"\"")}),
       "Edited 1 file, as transaction tx-1a2b3c4d-7 (undo_edit with it puts it back as it was).",
       "/r/A.java: 1 replacement by edit 0 (exact); changed line 2; its previous content is in "
       "/r/A.java.tessmend.bak"},
      {"a dry run of edits at several levels",
       answer_data(true,
                   {file_entry("/r/A.java", "\"\"", R"([{"lines":3,"start":4}])",
                               R"([{"edit":0,"match":"exact","replacements":2},)"
                               R"({"edit":3,"match":"trailing_whitespace","replacements":1}])",
                               3)}),
       "Dry run, nothing written: the edits would change 1 file as shown. The same call without "
       "dry_run makes them.",
       "/r/A.java: 3 replacements: 2 by edit 0 (exact), 1 by edit 3 (tolerant: trailing "
       "whitespace); changed lines 4-6"},
      {"removals and more ranges than are listed, no diff",
       answer_data(false, {file_entry("/r/A.java", "null", many_ranges)}),
       "Edited 1 file, as transaction tx-1a2b3c4d-7 (undo_edit with it puts it back as it was).",
       "/r/A.java: 1 replacement by edit 0 (exact); changed lines 1, 11, removed before 21, 31, "
       "41, 51, 61, 71, 81, 91, 101, 111, 121, 131, 141, 151, 161, 171, 181, 191, and 3 more "
       "ranges; its previous content is in /r/A.java.tessmend.bak; its diff is left out, since "
       "the answer's diffs passed 8 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<LongAnswer> answer = edit_answer(parsed(c.data));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->header, c.header);
    // Stops here on an empty list, since calling front() on one is undefined.
    ASSERT_FALSE(answer->lines.empty());
    EXPECT_EQ(answer->lines.front().text, c.line);
  }
  // Data that cannot be summarised gives an error, not a partial answer: first a commit with no
  // transaction and no files, then a file entry with nothing but its path.
  EXPECT_FALSE(edit_answer(parsed(R"({"dry_run":false,"files":[],"transaction":null})")));
  EXPECT_FALSE(edit_answer(parsed(R"({"dry_run":true,"files":[{"file":"/r/A.java"}]})")));
}

TEST(OldSideLines, NumbersTheLinesTheFileHadBeforeTheChange) {
  const std::string diff =
      "--- /r/A.java\n+++ /r/A.java\n@@ -2,3 +2,3 @@\n a\n-b\n+B\n c\n@@ -10,2 +10,3 @@\n "
      "j\n+new\n k\n\\ No newline at end of file\n";
  // Numbering restarts from each hunk's old start. In the first, a, b and c are 2 to 4 and the
  // added B takes no number; in the second, j is 10, the added line is skipped and k is 11. The
  // file headers and the "No newline" marker are not lines of the file.
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {2, "a"}, {3, "b"}, {4, "c"}, {10, "j"}, {11, "k"}};
  EXPECT_EQ(old_side_lines(diff), expected);
}

TEST(ExplainEditRefusal, SaysWhatToChangeForEachKindOfRefusal) {
  struct Case {
    std::string_view code;
    std::string details;
    std::size_t edit_count;
    std::string_view match;
    std::string text;
  };
  // The cases differ in what picks the advice: fewer matches than expected (1 of 3), too many at a
  // tolerant level, no match at all, and an edit already applied. With an edit_count of 1 the text
  // says only "Nothing was written"; with more it also speaks of the call's other edits. In the
  // last case the candidate's two lines are numbered from 4, its carriage return is kept, and the
  // score 0.5 is shown with two decimals.
  const Case cases[] = {
      {"ADAPTER_EDIT_AMBIGUOUS",
       R"({"count":1,"edit":2,"expected":3,"file":"/r/A.java","lines":[7],"match":"exact"})", 3,
       "exact",
       "Edit 2 (/r/A.java) was refused: its search text occurs 1 time, 3 expected. Nothing was "
       "written: none of the 3 edits of this call was made. It begins on line 7.\nNext: set "
       "occurrences to 1, or check the search text: the file holds it fewer times than "
       "expected."},
      {"ADAPTER_EDIT_AMBIGUOUS",
       R"({"count":2,"edit":0,"expected":1,"file":"/r/A.java","lines":[3,9],)"
       R"("match":"indentation"})",
       1, "tolerant",
       "Edit 0 (/r/A.java) was refused: its search text occurs 2 times at the tolerant level "
       "indentation, where a match must be unique. Nothing was written. It begins on lines 3, "
       "9.\nNext: add a neighbouring line to the search text so that it matches once, or send it "
       "with match \"exact\" and the text exactly as it is in the file."},
      {"ADAPTER_EDIT_MISS",
       R"({"already_applied":false,"candidates":[],"edit":0,"file":"/r/A.java"})", 1, "tolerant",
       "Edit 0 (/r/A.java) was refused: its search text is not in the file exactly, nor at any "
       "tolerant level. Nothing was written. No lines like it to show.\nNext: copy the search "
       "text from the file as it is now."},
      {"ADAPTER_EDIT_MISS",
       R"({"already_applied":true,"candidates":[{"end_line":5,"line":4,"score":0.5,)"
       R"("text":"  a\r\n  b"}],"edit":1,"file":"/r/A.java"})",
       2, "exact",
       "Already applied: nothing to do. Edit 1 (/r/A.java): its replace text is in the file and "
       "its search text is not, so the file already reads as this edit would leave it. Nothing "
       "was written: none of the other edits of this call was made either; send them again "
       "without this one. The lines most like its search text:\n  lines 4-5, similarity "
       "0.50:\n     4|   a\r\n     5|   b\nNext: send the other edits again without this one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    // No occurrence lines are passed, so the texts name line numbers from the details without
    // quoting those lines.
    EXPECT_EQ(explain_edit_refusal(c.code, parsed(c.details), {}, c.edit_count, c.match), c.text);
  }
}

}  // namespace
}  // namespace adapter
