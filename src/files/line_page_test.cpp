/*
 * Checks the paging of a file's lines by writing files, asking for pages through `page_of` and, in
 * the table tests, comparing the one-line text that `shown` makes of the result. The tables cover
 * line ends, byte budgets and columns inside characters. Another test follows `next` from page to
 * page and must rebuild the file's lines. The last takes what cannot be paged, such as broken
 * UTF-8, a directory or a FIFO.
 */
#include "files/line_page.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::ScratchDir;

// The arguments are not in the order of LinePageRequest, whose start_column comes second; here it
// is last so that it can default to 1. The null in Place stands where a confined read has its
// AllowedRoot.
Result<LinePage> page_of(const std::string& path, std::uint64_t start_line,
                         std::optional<std::uint64_t> end_line, std::size_t max_bytes,
                         std::uint64_t start_column = 1) {
  return read_line_page(Place{nullptr, path}, path,
                        LinePageRequest{start_line, start_column, end_line, max_bytes});
}

// "start..end/total lines next=line:column".
std::string shown(const LinePage& page) {
  std::string text = std::to_string(page.start_column) + ".." + std::to_string(page.end_line) +
                     "/" + std::to_string(page.total_lines);
  for (const std::string& line : page.lines) text += " [" + line + "]";
  if (page.next) {
    text += " next=" + std::to_string(page.next->line) + ":" + std::to_string(page.next->column);
  }
  return text;
}

TEST(ReadLinePage, GivesTheLinesAskedForAsTheCompilerNumbersThem) {
  ScratchDir dir;
  // Mixed.java has each of the three line ends and a last line without one, four lines in all. In
  // Ended.java the closing LF starts no fourth line, as what follows the last line end counts only
  // if it has bytes.
  const std::string mixed = dir.write("Mixed.java", "a\nb\r\nc\rd");
  const std::string ended = dir.write("Ended.java", "a\n\nb\n");
  const std::string empty = dir.write("Empty.java", "");
  struct Case {
    std::string path;
    std::uint64_t start_line;
    std::optional<std::uint64_t> end_line;
    std::size_t max_bytes;
    std::uint64_t start_column;
    std::string expected;
  };
  const Case cases[] = {
      {mixed, 1, std::nullopt, 100, 1, "1..4/4 [a] [b] [c] [d]"},
      {mixed, 2, 3, 100, 1, "1..3/4 [b] [c]"},
      {mixed, 3, 99, 100, 1, "1..4/4 [c] [d]"},
      {mixed, 5, std::nullopt, 100, 1, "1..4/4"},
      {ended, 1, std::nullopt, 100, 1, "1..3/3 [a] [] [b]"},
      {empty, 1, std::nullopt, 100, 1, "1..0/0"},
      // Each line's end counts as a byte: the page ends between lines once they fill it.
      {mixed, 1, std::nullopt, 4, 1, "1..2/4 [a] [b] next=3:1"},
      {ended, 1, std::nullopt, 3, 1, "1..2/3 [a] [] next=3:1"},
      // The page ends at what was asked: no next.
      {mixed, 1, 2, 4, 1, "1..2/4 [a] [b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.start_line << " " << c.max_bytes);
    Result<LinePage> page = page_of(c.path, c.start_line, c.end_line, c.max_bytes, c.start_column);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(shown(*page), c.expected);
  }
}

TEST(ReadLinePage, PagesALongLineByColumnOnCharacterBoundaries) {
  ScratchDir dir;
  // é is two bytes, 名 three.
  const std::string path = dir.write("Long.java",
                                     "ab\xC3\xA9\xE5\x90\x8D"
                                     "cd\nnext\n");
  struct Case {
    std::uint64_t start_column;
    std::size_t max_bytes;
    std::string expected;
  };
  // Columns are bytes: é takes 3 and 4, 名 5 to 7, c 8 and d 9. From column 6 the page moves back
  // to 5, takes four bytes (名 and c) and goes on at 5 + 4 = 9.
  const Case cases[] = {
      {1, 3, "1..1/2 [ab] next=1:3"},        // é would pass the bound
      {3, 3, "3..1/2 [\xC3\xA9] next=1:5"},  // at least one character, even past it
      {3, 1, "3..1/2 [\xC3\xA9] next=1:5"},
      {4, 100,
       "3..2/2 [\xC3\xA9\xE5\x90\x8D"
       "cd] [next]"},  // inside é: from its start
      {6, 4,
       "5..1/2 [\xE5\x90\x8D"
       "c] next=1:9"},
      {50, 100, "50..2/2 [] [next]"},  // past the line's end: the empty rest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_column << " " << c.max_bytes);
    Result<LinePage> page = page_of(path, 1, std::nullopt, c.max_bytes, c.start_column);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(shown(*page), c.expected);
  }
}

// Following `next` from the first page gives back every byte of every line, whatever the page's
// bound, and never loops: each page moves on.
TEST(ReadLinePage, FollowingNextGivesBackTheWholeFile) {
  ScratchDir dir;
  std::string content;
  for (int i = 0; i < 40; ++i) {
    // From 0 to 22 letters come before the three-byte €, so the page bounds cut the lines at
    // varied places, and the three line ends take turns.
    content += std::string(static_cast<std::size_t>(i * 7 % 23), 'x') + "\xE2\x82\xAC" +
               (i % 3 == 0   ? "\r\n"
                : i % 3 == 1 ? "\n"
                             : "\r");
  }
  content += "last";
  const std::string path = dir.write("Paged.java", content);
  // A bound of 1 MiB holds the whole text, so this single page is the reference for the pieces put
  // together below.
  Result<LinePage> whole = page_of(path, 1, std::nullopt, 1 << 20);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->total_lines, 41u);
  for (const std::size_t max_bytes : {std::size_t{1}, std::size_t{5}, std::size_t{17}}) {
    SCOPED_TRACE(max_bytes);
    std::vector<std::string> lines;
    LinePage::Next at{1, 1};
    for (int pages = 0;; ++pages) {
      // Ends the test if `next` stops advancing. The lines hold at most 40 * 25 + 4 = 1004 bytes
      // and a page moves on by at least a byte or a line, so 1004 + 41 pages are enough.
      ASSERT_LT(pages, 2000);
      Result<LinePage> page = page_of(path, at.line, std::nullopt, max_bytes, at.column);
      ASSERT_TRUE(page) << page.error();
      for (std::size_t i = 0; i < page->lines.size(); ++i) {
        // A column above 1 means the page goes on inside a line whose beginning is already the
        // last entry, so its first piece is appended. Such a column comes only from an earlier
        // page, so `lines` is not empty then.
        if (i == 0 && at.column > 1) {
          lines.back() += page->lines[i];
        } else {
          lines.push_back(page->lines[i]);
        }
      }
      if (!page->next) break;
      at = *page->next;
    }
    EXPECT_EQ(lines, whole->lines);
  }
}

TEST(ReadLinePage, RefusesWhatIsNoTextFile) {
  ScratchDir dir;
  // The invalid byte lies past the first block, and a character straddles the blocks' seam:
  // the whole file is checked, and a character cut by a block is whole.
  std::string large((std::size_t{1} << 20) - 1, 'a');
  // 1,048,575 letters leave one byte of a full first block: é's lead byte falls there and its
  // second byte in the next.
  large += "\xC3\xA9\n";
  const std::string straddling = dir.write("Straddling.java", large);
  const std::string invalid = dir.write("Invalid.java", large + "\xFF\n");
  // Two bytes of a three-byte character: they are carried over as a cut character that no later
  // block completes.
  const std::string cut = dir.write("Cut.java", "abc\xE5\x90");
  const std::string sparse = dir.at("Huge.java");
  dir.write("Huge.java", "");
  ASSERT_EQ(truncate(sparse.c_str(), (off_t{1} << 30) + 1), 0);
  // Nobody writes to this FIFO, so an open that waited for a writer would hang the test.
  ASSERT_EQ(mkfifo(dir.at("Fifo.java").c_str(), 0600), 0);

  Result<LinePage> fine = page_of(straddling, 1, std::nullopt, 10);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->total_lines, 1u);
  struct Case {
    std::string path;
    std::string failure;
  };
  const Case cases[] = {
      {invalid, "stream did not contain valid UTF-8"},
      {cut, "stream did not contain valid UTF-8"},
      {sparse, "File too large (os error 27)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {dir.at("Fifo.java"), "not a regular file"},
      {dir.at("Missing.java"), "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<LinePage> page = page_of(c.path, 1, std::nullopt, 10);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.failure);
  }
  // A name below a regular file and a text with a NUL byte count as missing too. Cut at the NUL,
  // that text would name Cut.java, which is found to be a regular file further down.
  EXPECT_EQ(kind_of_place(Place{nullptr, dir.at("Missing.java")}), PlaceKind::missing);
  EXPECT_EQ(kind_of_place(Place{nullptr, dir.at("Cut.java/x")}), PlaceKind::missing);
  EXPECT_EQ(kind_of_place(Place{nullptr, cut + std::string(1, '\0') + "x"}), PlaceKind::missing);
  EXPECT_EQ(kind_of_place(Place{nullptr, dir.at("Fifo.java")}), PlaceKind::other);
  EXPECT_EQ(kind_of_place(Place{nullptr, cut}), PlaceKind::regular_file);
  EXPECT_EQ(kind_of_place(Place{nullptr, dir.path().string()}), PlaceKind::directory);
}

}  // namespace
}  // namespace adapter
