/*
 * Builds fake source trees in memory and checks how their declarations are paged, as text and as
 * JSON. Each tree is written out as the service's JSON answer, added to a RepoMap through the same
 * entry point a real answer takes, and rendered one page at a time. The map is built anew for each
 * page, so a cursor string is all that carries a position from one call to the next. The tree
 * builders use no random values, which is why the tests can state exact counts. The last test
 * leaves the maps aside and checks cursors alone.
 */
#include "client/map_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.hpp"
#include "support/service_answers.hpp"

namespace adapter {
namespace {

using testing::HasSubstr;

struct FakeDeclaration {
  std::uint64_t line;
  std::string name;
  std::string signature;
  std::string kind;
  std::uint64_t end_line = 0;  // 0: the line itself
};

struct FakeFile {
  std::string path;  // below the tree's root
  std::vector<FakeDeclaration> declarations;
};

// Quotes and escapes with the production writer, so that names and signatures holding quotes,
// backslashes or control bytes still make a valid answer.
std::string json(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// Turns a path from the tree's root into one from `below`: "a/b/C.java" below "a/b" gives
// "C.java". A path equal to `below` gives an empty string, so a path outside it needs a different
// marker.
std::string relative_below(const std::string& path, const std::string& below) {
  if (below.empty()) return path;
  if (path == below) return "";
  // The slash check keeps siblings with a common prefix apart: "mod10/pkg/a/Type0.java" starts
  // with "mod1", but its next character is '0', so it is not below "mod1". The size check comes
  // first and keeps the index in range.
  if (path.size() > below.size() && path.starts_with(below) && path[below.size()] == '/') {
    return path.substr(below.size() + 1);
  }
  // No path in the fake trees is this single byte, so map_answer can tell it from a real relative
  // path.
  return "\x01";  // not below
}

// The service's answer to code.declarations of root/below, for the files of a fake tree.
ServiceAnswer map_answer(const std::vector<FakeFile>& files, const std::string& below) {
  std::string data = R"({"files":[)";
  bool first_file = true;
  for (const FakeFile& file : files) {
    const std::string relative = relative_below(file.path, below);
    // A file without declarations is left out of the answer. The first-file flag is cleared only
    // after this test, so a skipped file leaves no stray comma behind.
    if (relative == "\x01" || file.declarations.empty()) continue;
    if (!first_file) data += ",";
    first_file = false;
    std::string declarations;
    for (const FakeDeclaration& declaration : file.declarations) {
      if (!declarations.empty()) declarations += ",";
      const std::uint64_t end = std::max(declaration.end_line, declaration.line);
      declarations += R"({"column":5,"end_line":)" + std::to_string(end) + R"(,"kind":)" +
                      json(declaration.kind) + R"(,"line":)" + std::to_string(declaration.line) +
                      R"(,"name":)" + json(declaration.name) + R"(,"qualified_name":"p.X",)" +
                      R"("signature":)" + json(declaration.signature) + "}";
    }
    data += R"({"declarations":[)" + declarations + R"(],"path":)" + json(relative) + "}";
  }
  // The answer reports nothing skipped, so a test of unreadable files has to fill the map's
  // unmapped list itself.
  data += R"(],"skipped":[],"skipped_total":0,"truncated":false})";
  // The data goes into a complete answer envelope and is read back from text, so the tests depend
  // on the wire form and not on how ServiceAnswer is laid out.
  const std::string line =
      R"({"version":"v0","request_id":"r","trace_id":"t","status":"ok","data":)" + data +
      R"(,"error":null,"fallback_used":false,"cost":{"duration_ms":1}})";
  return testing_support::service_answer_of(line);
}

// Has no trailing slash: absolute() adds one, and the tests cut rows back to relative paths by
// dropping this length plus one.
constexpr std::string_view k_root = "/r/jdk";

std::string absolute(const std::string& below) {
  return below.empty() ? std::string(k_root) : std::string(k_root) + "/" + below;
}

// The asked path becomes the map's root, and the answer's paths are relative to it. A failed add
// is recorded as a test failure with its error, and the map is still returned.
RepoMap map_below(const std::vector<FakeFile>& files, const std::string& below) {
  RepoMap map;
  map.root = absolute(below);
  Result<void> added = add_map_part(map, map.root, map_answer(files, below));
  EXPECT_TRUE(added) << added.error();
  return map;
}

// One page as an agent gets it, read back from its structured form.
struct Shown {
  std::string text;
  JsonValue structured;
  // Size of the JSON as it was rendered, taken from the raw text because the decoded tree no
  // longer shows it. It is held to the same byte budget as the text.
  std::size_t structured_bytes = 0;
};

// Plays one tool call: an empty cursor asks for the first page, any other is decoded against the
// same path and order. A cursor that fails to decode is recorded as a failure, and the call goes
// on from the start.
Shown show(const std::vector<FakeFile>& files, const std::string& below, const std::string& cursor,
           std::size_t max_bytes, RowOrder order = RowOrder::by_path) {
  const RepoMap map = map_below(files, below);
  std::optional<MapPosition> start;
  if (!cursor.empty()) {
    Result<MapPosition> position = decode_map_cursor(cursor, map.root, order);
    EXPECT_TRUE(position) << position.error();
    if (position) start = *position;
  }
  Result<MapPage> page = render_map_page(map, map.root, start, max_bytes, order);
  EXPECT_TRUE(page) << page.error();
  Shown shown;
  // The expectation above has already recorded the error, so an empty page is enough for the
  // caller here.
  if (!page) return shown;
  shown.text = page->text;
  Result<JsonValue> structured = decode_json(page->structured_json);
  EXPECT_TRUE(structured) << structured.error();
  if (structured) shown.structured = std::move(*structured);
  shown.structured_bytes = page->structured_json.size();
  return shown;
}

// A missing member and one that is not a string, such as a null cursor, both read as empty, so
// callers can compare without checking first.
std::string text_member(const JsonValue& value, std::string_view key) {
  const JsonValue* member = value.find(key);
  return member != nullptr && member->if_string() ? *member->if_string() : std::string();
}

// A tree shaped like a large code base: many small modules, one module of big packages (one of
// them with subpackages), a flat directory of 900 files, a deep chain, and one file with
// thousands of declarations.
std::vector<FakeFile> large_tree() {
  std::vector<FakeFile> files;
  const auto add = [&](const std::string& directory, int count, int methods, std::size_t width) {
    for (int i = 0; i < count; ++i) {
      FakeFile file;
      const std::string name = "Type" + std::to_string(i);
      file.path = directory + "/" + name + ".java";
      file.declarations.push_back({3, name, "public class " + name, "class", 40});
      for (int m = 0; m < methods; ++m) {
        const std::string method = "method" + std::to_string(m);
        file.declarations.push_back({static_cast<std::uint64_t>(10 + m), method,
                                     "public void " + method + "(" + std::string(width, 'p') + ")",
                                     "method"});
      }
      files.push_back(std::move(file));
    }
  };
  // Each small module holds 6 + 4 = 10 files, 300 over all thirty. With the 1320 files of the
  // larger directories and the single big file, the tree has the 1621 files that the summary test
  // expects.
  for (int module = 0; module < 30; ++module) {
    add("mod" + std::to_string(module) + "/pkg/a", 6, 4, 10);
    add("mod" + std::to_string(module) + "/pkg/b", 4, 4, 10);
  }
  add("base/java/util", 150, 20, 30);
  add("base/java/util/concurrent", 60, 25, 30);
  add("base/java/lang", 120, 20, 30);
  add("base/java/lang/invoke", 40, 30, 30);
  add("base/sun/nio/cs/ext", 50, 8, 20);
  add("localedata/sun/util/resources/cldr/ext", 900, 1, 10);
  FakeFile big;
  big.path = "compiler/Big.java";
  // With 3000 declarations in one file, neither the text nor the JSON of its outline fits in 64
  // KiB, so a page has to be able to end in the middle of a file.
  for (int m = 0; m < 3000; ++m) {
    big.declarations.push_back({static_cast<std::uint64_t>(m + 1), "big" + std::to_string(m),
                                "String big" + std::to_string(m) + "()", "method"});
  }
  files.push_back(std::move(big));
  return files;
}

TEST(RenderMapPage, AnOutlineThatFitsListsEachFileWithItsDeclarations) {
  const std::vector<FakeFile> files = {
      {"src/Item.java",
       {{1, "Item", "public record Item(String name, long cents)", "record", 9},
        {1, "name", "String name", "field"},
        {3, "name", "public String name()", "method", 5}}},
      {"src/Shop.java",
       {{2, "Shop", "public class Shop", "class", 30},
        {4, "Sale", "interface Sale", "interface", 6},
        {8, "Shop", "Shop()", "constructor", 8}}},
  };
  const Shown shown = show(files, "", "", 65536);
  // In the text a constructor counts as a method, and the record, the class and the interface as
  // types. A declaration of one line shows a single number ("8") where a longer one shows a range
  // ("4-6").
  EXPECT_EQ(shown.text,
            "Outline of /r/jdk: 2 files with declarations, 3 types, 2 methods, 1 field.\n"
            "/r/jdk/src/Item.java\n"
            "  1-9 record Item: public record Item(String name, long cents)\n"
            "  1 field name: String name\n"
            "  3-5 method name: public String name()\n"
            "/r/jdk/src/Shop.java\n"
            "  2-30 class Shop: public class Shop\n"
            "  4-6 interface Sale: interface Sale\n"
            "  8 constructor Shop: Shop()\n");
  // The JSON is compared after decoding and writing it again. It keeps end_line even where it
  // equals line, unlike the text. The x delimiter is needed because signatures such as "Shop()"
  // contain the two characters that would end a plain raw string.
  EXPECT_EQ(to_compact_json(shown.structured),
            R"x({"cursor":null,"fields":1,"file_count":2,"files":[{"declarations":[)x"
            R"x({"end_line":9,"kind":"record","line":1,"name":"Item","signature":"public record )x"
            R"x(Item(String name, long cents)"},{"end_line":1,"kind":"field","line":1,"name":)x"
            R"x("name","signature":"String name"},{"end_line":5,"kind":"method","line":3,"name":)x"
            R"x("name","signature":"public String name()"}],"path":"/r/jdk/src/Item.java"},)x"
            R"x({"declarations":[{"end_line":30,"kind":"class","line":2,"name":"Shop",)x"
            R"x("signature":"public class Shop"},{"end_line":6,"kind":"interface","line":4,)x"
            R"x("name":"Sale","signature":"interface Sale"},{"end_line":8,"kind":"constructor",)x"
            R"x("line":8,"name":"Shop","signature":"Shop()"}],"path":"/r/jdk/src/Shop.java"}],)x"
            R"x("left_out":0,"methods":2,"path":"/r/jdk","truncated":false,"types":3,)x"
            R"x("unmapped":[],"view":"outline"})x");
}

// Signatures full of what JSON escapes, and one file longer than any page.
std::vector<FakeFile> hostile_tree() {
  std::vector<FakeFile> files;
  // Files go round the directories d0 to d3 in turn, so files of one directory are not neighbours
  // in the answer. Eleven files of 30 declarations and one of 600 make 930.
  for (int f = 0; f < 12; ++f) {
    FakeFile file;
    file.path = "d" + std::to_string(f % 4) + "/F\"\\" + std::to_string(f) + ".java";
    const int count = f == 7 ? 600 : 30;
    for (int m = 0; m < count; ++m) {
      // Every tenth signature holds a long run of quotes, each of which takes two bytes in JSON.
      // In the long file m = 213 gives 1491 % 250 = 241 quotes, so 482 bytes escaped, almost half
      // of the smallest budget tested.
      const std::size_t quotes = m % 10 == 3 ? static_cast<std::size_t>(m * 7 % 250) : 1;
      // A control byte takes six bytes once escaped, and the last characters are more than one
      // byte each in UTF-8. The size of the JSON therefore cannot be worked out from the length of
      // the text.
      std::string signature = "void m\t(" + std::string(quotes, '"') +
                              std::string(static_cast<std::size_t>(m % 7), '\x01') + "é€) {";
      // Line numbers are unique within a file, so path and line together identify a declaration;
      // the test below counts on that.
      file.declarations.push_back({static_cast<std::uint64_t>(m + 1), "m" + std::to_string(m),
                                   signature, m % 9 == 0 ? "enum_constant" : "method",
                                   static_cast<std::uint64_t>(m % 5 == 0 ? m + 100000 : 0)});
    }
    files.push_back(std::move(file));
  }
  return files;
}

TEST(RenderMapPage, OutlinePagesStayWithinTheBudgetAndShowEveryDeclarationOnce) {
  const std::vector<FakeFile> files = hostile_tree();
  std::size_t total = 0;
  for (const FakeFile& file : files) total += file.declarations.size();
  for (const std::size_t max_bytes : {std::size_t{1024}, std::size_t{8192}, std::size_t{65536}}) {
    SCOPED_TRACE(max_bytes);
    // The cursor of a page line that starts at the first file: the whole outline, page by page.
    MapPosition start;
    // The view has to be asked for: from the root without a cursor, a tree that does not fit is
    // answered with a summary instead.
    start.view = MapPosition::View::outline;
    std::string cursor = encode_map_cursor(k_root, start, RowOrder::by_path);
    std::set<std::pair<std::string, std::uint64_t>> seen;
    std::size_t pages = 0;
    // The cap ends a walk whose cursors never run out, so that the test stops instead of hanging.
    while (!cursor.empty() && pages < 10000) {
      const Shown shown = show(files, "", cursor, max_bytes);
      ++pages;
      EXPECT_LE(shown.text.size(), max_bytes);
      EXPECT_LE(shown.structured_bytes, max_bytes);
      const JsonValue* blocks = shown.structured.find("files");
      ASSERT_NE(blocks, nullptr);
      ASSERT_FALSE(blocks->if_array()->empty()) << "a page that shows nothing";
      for (const JsonValue& block : *blocks->if_array()) {
        for (const JsonValue& declaration : *block.find("declarations")->if_array()) {
          // The insertion fails when the same path and line were shown before, on this page or an
          // earlier one.
          EXPECT_TRUE(
              seen.emplace(text_member(block, "path"), *declaration.find("line")->if_unsigned())
                  .second);
        }
      }
      const JsonValue* next = shown.structured.find("cursor");
      cursor = next->if_string() ? *next->if_string() : std::string();
      // A page says that it is truncated exactly when it hands out a cursor to go on with.
      EXPECT_EQ(*shown.structured.find("truncated")->if_bool(), !cursor.empty());
    }
    // Repeats were ruled out above, so an equal count means that no declaration was lost between
    // pages either.
    EXPECT_EQ(seen.size(), total);
  }
}

// What an agent does: from the root, follow the lines of each summary (and its pages) until
// outlines; every file must be shown within three calls. An outline's structuredContent is half
// as large again as its text, and is held to the budget too: this tree needs 24 KiB for it.
TEST(RenderMapPage, EveryFileIsAtMostThreeCallsFromTheRoot) {
  const std::vector<FakeFile> files = large_tree();
  for (const std::size_t max_bytes : {std::size_t{24576}, std::size_t{65536}}) {
    SCOPED_TRACE(max_bytes);
    std::map<std::string, std::size_t> reached;  // absolute file path: calls
    // Pairs of path and cursor already called. Calls are taken from the front of the queue and
    // added at the back, so the first visit to a pair is also its shallowest.
    std::set<std::pair<std::string, std::string>> asked;
    std::deque<std::tuple<std::string, std::string, std::size_t>> calls = {{"", "", 1}};
    while (!calls.empty()) {
      auto [below, cursor, depth] = calls.front();
      calls.pop_front();
      // Calls beyond the third are dropped, so a file that needs a fourth one never gets into
      // `reached` and fails the lookup at the end.
      if (depth > 3 || !asked.emplace(below, cursor).second) continue;
      const Shown shown = show(files, below, cursor, max_bytes);
      EXPECT_LE(shown.text.size(), max_bytes);
      EXPECT_LE(shown.structured_bytes, max_bytes);
      if (text_member(shown.structured, "view") == "outline") {
        for (const JsonValue& block : *shown.structured.find("files")->if_array()) {
          // A block with from_declaration does not count, so such a block alone does not make its
          // file reached.
          if (block.find("from_declaration") != nullptr) continue;
          auto [at, inserted] = reached.emplace(text_member(block, "path"), depth);
          if (!inserted) at->second = std::min(at->second, depth);
        }
        // An outline's own cursor is not followed. A file on a later outline page therefore counts
        // only if some summary line leads straight to that page.
        continue;
      }
      for (const JsonValue& row : *shown.structured.find("rows")->if_array()) {
        const std::string path = text_member(row, "path");
        const std::string next = text_member(row, "next");
        EXPECT_TRUE(path == std::string(k_root) || path.starts_with(std::string(k_root) + "/"));
        const std::string row_below =
            path == std::string(k_root) ? "" : path.substr(k_root.size() + 1);
        // A line that leads to a page is followed with its own cursor; for the others the path
        // alone is enough. Either way it costs one more call.
        calls.emplace_back(row_below, next == "page" ? text_member(row, "cursor") : "", depth + 1);
      }
      // A summary can have further pages too. They keep the path that was asked for, and each
      // costs a call like any other.
      if (const JsonValue* more = shown.structured.find("cursor"); more->if_string()) {
        calls.emplace_back(below, *more->if_string(), depth + 1);
      }
    }
    std::size_t deepest = 0;
    for (const FakeFile& file : files) {
      const auto found = reached.find(absolute(file.path));
      ASSERT_NE(found, reached.end()) << file.path << " is not reachable in three calls";
      deepest = std::max(deepest, found->second);
    }
    EXPECT_LE(deepest, 3u);
  }
}

TEST(RenderMapPage, ASummaryNamesWhatEachLineLeadsTo) {
  const Shown shown = show(large_tree(), "", "", 65536);
  ASSERT_EQ(text_member(shown.structured, "view"), "summary");
  EXPECT_THAT(shown.text, testing::StartsWith("Summary of /r/jdk: 1621 files with declarations, "));
  // The columns are files, types, methods and fields: ten files of one class and four methods each
  // give 10, 10, 40 and 0.
  EXPECT_THAT(shown.text, HasSubstr("    10     10      40       0  outline  /r/jdk/mod0\n"));
  std::set<std::string> nexts;
  for (const JsonValue& row : *shown.structured.find("rows")->if_array()) {
    nexts.insert(text_member(row, "next"));
    if (text_member(row, "next") == "page") {
      EXPECT_NE(row.find("cursor"), nullptr);
      EXPECT_TRUE(text_member(row, "first").starts_with(text_member(row, "path") + "/"));
    }
  }
  // One page of this tree has to show all three kinds of line, otherwise the checks inside the
  // loop might not have run at all.
  EXPECT_EQ(nexts, (std::set<std::string>{"outline", "page", "summary"}));
  // Biggest first: the large module before the small ones.
  const Shown by_size = show(large_tree(), "", "", 65536, RowOrder::by_size);
  // The module base holds 8920 declarations, against 3000 in compiler and 1800 in localedata. It
  // has only 420 files to localedata's 900, so an order by file count would fail here.
  const JsonValue& first_row = by_size.structured.find("rows")->if_array()->front();
  EXPECT_EQ(text_member(first_row, "path"), "/r/jdk/base");
}

// Modules of directories of one-file packages, each package's outline on one page.
std::vector<FakeFile> layered_tree(int modules, int dirs, int packages, int methods) {
  std::vector<FakeFile> files;
  for (int m = 0; m < modules; ++m) {
    for (int d = 0; d < dirs; ++d) {
      for (int p = 0; p < packages; ++p) {
        FakeFile file{"m" + std::to_string(m) + "/d" + std::to_string(d) + "/p" +
                          std::to_string(p) + "/A.java",
                      {{1, "A", "class A", "class", 90}}};
        for (int k = 0; k < methods; ++k) {
          file.declarations.push_back({static_cast<std::uint64_t>(2 + k), "run" + std::to_string(k),
                                       "public void run" + std::to_string(k) + "(int count)",
                                       "method"});
        }
        files.push_back(std::move(file));
      }
    }
  }
  return files;
}

// When only the coarse lines fit, the room they leave goes to the lines of the smaller
// summaries they lead to: those packages are a call nearer, and the page still fits.
TEST(RenderMapPage, ASummaryOfCoarseLinesSpendsItsRoomOnFinerOnes) {
  const Shown shown = show(layered_tree(4, 8, 12, 60), "", "", 32768);
  ASSERT_EQ(text_member(shown.structured, "view"), "summary");
  // Showing only some modules in finer lines does not make the page truncated: the coarse lines
  // already cover the whole tree.
  EXPECT_FALSE(*shown.structured.find("truncated")->if_bool()) << shown.text;
  EXPECT_LE(shown.text.size(), 32768u);
  EXPECT_LE(shown.structured_bytes, 32768u);
  std::map<std::string, std::string> rows;  // path below the root: what it leads to
  for (const JsonValue& row : *shown.structured.find("rows")->if_array())
    rows[text_member(row, "path").substr(k_root.size() + 1)] = text_member(row, "next");
  // Every module's line leads to a summary of its directories; the room left shows some of
  // them by their packages' lines, each leading to its outline, but not all: the lines of all
  // would have been the summary of the root, which does not fit.
  int expanded = 0;
  for (int module = 0; module < 4; ++module) {
    const std::string name = "m" + std::to_string(module);
    SCOPED_TRACE(name);
    EXPECT_EQ(rows[name], "summary");
    // One package stands for its whole module: if it has a line, all 8 * 12 = 96 packages of the
    // module must have one. The test uses contains because indexing would add the missing row.
    if (!rows.contains(name + "/d0/p0")) continue;
    ++expanded;
    for (int d = 0; d < 8; ++d) {
      for (int p = 0; p < 12; ++p)
        EXPECT_EQ(rows[name + "/d" + std::to_string(d) + "/p" + std::to_string(p)], "outline");
    }
  }
  EXPECT_GE(expanded, 1);
  EXPECT_LE(expanded, 3);
}

TEST(RenderMapPage, NamesWhatTheServiceCouldNotMap) {
  RepoMap map = map_below({{"a/A.java", {{1, "A", "class A", "class"}}}}, "");
  for (int i = 0; i < 21; ++i)
    map.unmapped.push_back({"/r/jdk/b/Latin1.java", "stream did not contain valid UTF-8"});
  // The total is kept apart from the list and may be larger. The page names 20 of the 21 entries
  // and counts the rest from the total, 130 - 20 = 110, not from the list, which would give 1.
  map.unmapped_total = 130;
  Result<MapPage> page = render_map_page(map, k_root, std::nullopt, 65536, RowOrder::by_path);
  ASSERT_TRUE(page) << page.error();
  EXPECT_THAT(page->text,
              HasSubstr("Left out because the service could not read them (the rest is mapped):\n"
                        "  /r/jdk/b/Latin1.java: stream did not contain valid UTF-8\n"));
  // Twenty are named, and the rest of all that the service skipped counted.
  EXPECT_THAT(page->text, HasSubstr("UTF-8\n  and 110 more\n"));
  EXPECT_THAT(page->structured_json,
              HasSubstr(R"("unmapped":[{"path":"/r/jdk/b/Latin1.java",)"
                        R"("reason":"stream did not contain valid UTF-8"},)"));
}

TEST(MapCursor, IsRefusedForAnotherPathOrderOrToolAndWhenMangled) {
  MapPosition position;
  position.view = MapPosition::View::summary;
  position.row = 12;
  const std::string cursor = encode_map_cursor("/r/a", position, RowOrder::by_path);
  Result<MapPosition> back = decode_map_cursor(cursor, "/r/a", RowOrder::by_path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->row, 12u);
  struct Case {
    std::string cursor;
    std::string_view path;
    RowOrder order;
    std::string_view error;
  };
  // Flipping one bit in the middle keeps the length and both ends as they were, so the damage has
  // to be noticed from the content.
  std::string mangled = cursor;
  mangled[mangled.size() / 2] ^= 1;
  // The first two cases pass an intact cursor with the wrong path or order, and the error names
  // the argument to correct. The others cannot be read as a cursor at all and share one answer.
  const Case cases[] = {
      {cursor, "/r/b", RowOrder::by_path,
       "this cursor was given out for another path; pass it with the path it came with"},
      {cursor, "/r/a", RowOrder::by_size,
       "this cursor was given out for another order; pass it with the order it came with"},
      {mangled, "/r/a", RowOrder::by_path,
       "not a cursor that this bridge gave out; call the tool without a cursor to start from the "
       "first page"},
      {"page2", "/r/a", RowOrder::by_path,
       "not a cursor that this bridge gave out; call the tool without a cursor to start from the "
       "first page"},
      // A cursor of the earlier layout, whose members had one-letter names.
      {"c1.8c4b00e9eyJvIjoicGF0aCIsInAiOjM3NzA4NTc2NDcsInIiOjMsInQiOiJyZXBvX21hcCJ9", "/r/a",
       RowOrder::by_path,
       "not a cursor that this bridge gave out; call the tool without a cursor to start from the "
       "first page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    Result<MapPosition> decoded = decode_map_cursor(c.cursor, c.path, c.order);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace adapter
