/*
 * Checks `find_symbol` against two kinds of answer: strings written out by hand, and a plain
 * search over the whole collected index. `search_index` is that second opinion, and `describe`
 * flattens both results to one string, so that an error, a miss and a hit are compared the same
 * way. Each test writes Java-like files into a scratch directory and runs the lookup on the shared
 * worker pool. The last test does so over random trees, where only the agreement of the two
 * searches is checked.
 */
#include "symbols/symbol_lookup.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "files/index_sources.hpp"
#include "index/static_index.hpp"
#include "support/collected_index.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pool.hpp"
#include "support/test_settings.hpp"

namespace adapter {
namespace {

using testing_support::test_worker_pool;

using testing_support::ScratchDir;
using testing_support::test_walk_root;

// The search over a whole index, written plainly.
Result<std::optional<SymbolHit>> search_index(const std::string& root, std::string_view symbol) {
  Result<testing_support::CollectedIndex> index =
      testing_support::collect_static_index(root, test_worker_pool());
  // The build's error is handed on unchanged, because the tests compare its text with the one
  // `find_symbol` gives.
  if (!index) return fail(index.error());
  for (const FileEntry& file : index->files) {
    for (const MethodEntry& entry : file.classes) {
      if (entry.name == symbol) {
        return std::optional<SymbolHit>(
            SymbolHit{std::string(symbol), file.path, entry.line, entry.signature, "class"});
      }
    }
    for (const MethodEntry& entry : file.methods) {
      if (entry.name == symbol) {
        return std::optional<SymbolHit>(
            SymbolHit{std::string(symbol), file.path, entry.line, entry.signature, "method"});
      }
    }
  }
  return std::optional<SymbolHit>();
}

std::string describe(const Result<std::optional<SymbolHit>>& result) {
  // The order matters: the result must hold a value before the optional in it may be looked at.
  if (!result) return "error: " + result.error();
  if (!*result) return "not found";
  const SymbolHit& hit = **result;
  return hit.kind + " " + hit.symbol + " at " + hit.file + ":" + std::to_string(hit.line) + " " +
         hit.signature;
}

TEST(FindSymbol, PrefersTheFileOrderThenClassesOverMethods) {
  ScratchDir dir;
  dir.write("one/A.java", "class Holder {\n  void Widget() {\n  void run() {\n");
  dir.write("two/B.java", "class Runner {\n  public void Gadget() {\n");
  const std::string root = dir.path().string();
  // The order of the walk is asked for, not assumed; the expected hit for `Shared` is derived from
  // it.
  const bool one_first =
      list_source_files(test_walk_root(root), test_worker_pool())->files().front().relative ==
      "one/A.java";
  const std::string first = one_first ? "one/A.java" : "two/B.java";
  const std::string second = one_first ? "two/B.java" : "one/A.java";
  // The file listed first declares the method `Shared`, the other the class `Shared`.
  dir.write(first, dir.read(first) + "  void Shared() {\n");
  dir.write(second, dir.read(second) + "class Shared {}\n");
  // In one file a later class wins over an earlier method of the same name.
  dir.write("two/B.java", dir.read("two/B.java") + "  void Both() {\nenum Both {\n");

  struct Case {
    std::string symbol;
    std::string expected;
  };
  const Case cases[] = {
      {"Holder", "class Holder at one/A.java:1 class Holder {"},
      {"Widget", "method Widget at one/A.java:2 void Widget() {"},
      {"Gadget", "method Gadget at two/B.java:2 public void Gadget() {"},
      {"Shared", "method Shared at " + first + (one_first ? ":4" : ":3") + " void Shared() {"},
      {"Both", "class Both at two/B.java:5 enum Both {"},
      {"holder", "not found"},  // names compare case-sensitively
      {"Hold", "not found"},
      {"", "not found"},
      {"void Widget", "not found"},
      {"run", "method run at one/A.java:3 void run() {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const Result<std::optional<SymbolHit>> found =
        find_symbol(test_walk_root(root), c.symbol, test_worker_pool());
    EXPECT_EQ(describe(found), c.expected);
    // The hand-written answer guards against both searches being wrong in the same way.
    EXPECT_EQ(describe(found), describe(search_index(root, c.symbol)));
  }
}

TEST(FindSymbol, FailsOnAnInvalidFileAnywhereEvenAfterTheHit) {
  ScratchDir dir;
  dir.write("a/Hit.java", "class Hit {}\n");
  // The byte 0xFE never occurs in UTF-8. `Other` stands on a valid line of the same file, yet the
  // lookup must still give the error.
  dir.write("b/c/Broken.java", "class Other {}\n\xfe\n");
  // The empty name can match nothing, but the files must be read for it all the same.
  for (const std::string symbol : {"Hit", "Other", "Absent", ""}) {
    SCOPED_TRACE(symbol);
    EXPECT_EQ(
        describe(find_symbol(test_walk_root(dir.path().string()), symbol, test_worker_pool())),
        "error: stream did not contain valid UTF-8");
  }
  // A root that does not exist counts as an empty tree, not as a failure.
  EXPECT_EQ(describe(find_symbol(test_walk_root(dir.at("missing")), "Hit", test_worker_pool())),
            "not found");
}

// Random trees of files made of declaration-like lines, some of them not valid UTF-8, searched
// both ways.
TEST(FindSymbol, AgreesWithASearchOfTheWholeIndex) {
  // `Alpha` is a prefix of `Alpha_2`, so a search that matches only part of a name would show up.
  const std::vector<std::string> names = {"Alpha", "beta", "Gamma", "run", "Alpha_2"};
  const std::vector<std::string> shapes = {
      "class @ {",       "  void @() {",        "public static int @(int x) {",
      "// the enum @",   "  @(int x) {",        "xclass @ class Alpha {",
      "interface @\r",   "  call(@);",          "  } else if (@) {",
      "\t@ x = new @() {", "  private @ @(List<@> xs) {  "};
  // The seed is fixed, so the generator yields the same numbers on each run.
  std::mt19937 random(12345);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int tree = 0; tree < 25; ++tree) {
    ScratchDir dir;
    const std::size_t files = 1 + pick(12);
    for (std::size_t f = 0; f < files; ++f) {
      std::string text;
      for (std::size_t line = pick(8); line > 0; --line) {
        std::string shape = shapes[pick(shapes.size())];
        // The search starts over after each replacement; it ends because no name contains `@`.
        for (std::size_t at = shape.find('@'); at != std::string::npos; at = shape.find('@')) {
          shape.replace(at, 1, names[pick(names.size())]);
        }
        text += shape + (pick(3) == 0 ? "\r\n" : "\n");
      }
      // About one file in forty gets a byte that UTF-8 never uses, which turns the answer for its
      // whole tree into an error.
      if (pick(40) == 0) text += "\xc0\n";
      // The file number keeps the paths distinct when two files draw the same directories.
      dir.write("d" + std::to_string(pick(4)) + "/e" + std::to_string(pick(3)) + "/F" +
                    std::to_string(f) + ".java",
                text);
    }
    for (const std::string& name : {names[0], names[1], names[2], names[3], names[4],
                                    std::string("Absent"), std::string()}) {
      SCOPED_TRACE("tree " + std::to_string(tree) + " name " + name);
      EXPECT_EQ(
          describe(find_symbol(test_walk_root(dir.path().string()), name, test_worker_pool())),
          describe(search_index(dir.path().string(), name)));
    }
  }
}

}  // namespace
}  // namespace adapter
