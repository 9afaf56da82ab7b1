/*
 * Checks the index's walk and its whole-file reads against real trees, built anew in a scratch
 * directory by each test. Walks run on the shared test pool. Tests that need only the resulting
 * paths go through `listed`, while those on budget, links and size keep the tree, since the list's
 * memory and the reads hang on it. Failures are compared by their full text, so a change of
 * wording shows here.
 */
#include "files/index_sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/deep_tree.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pool.hpp"
#include "support/test_settings.hpp"

namespace adapter {
namespace {

using testing_support::test_worker_pool;

using testing::ElementsAre;
using testing_support::k_test_walk_bound;
using testing_support::ScratchDir;
using testing_support::test_walk_root;
namespace fs = std::filesystem;

// The relative paths an unconfined walk of `root` lists, in its order.
std::vector<std::string> listed(const std::string& root) {
  // A failed walk is reported here and then gives an empty list, so the caller goes on to its own
  // comparison. A test that expects no files therefore still tells an empty walk from a failed
  // one.
  Result<SourceTree> tree = list_source_files(test_walk_root(root), test_worker_pool());
  EXPECT_TRUE(tree) << tree.error();
  std::vector<std::string> relatives;
  if (!tree) return relatives;
  for (const SourceFile& file : tree->files()) relatives.emplace_back(file.relative);
  return relatives;
}

TEST(ListSourceFiles, KeepsTheListingOrderAndDirectoriesBeforeTheirContents) {
  ScratchDir dir;
  for (int i = 0; i < 12; ++i) {
    // Each number gives a file and a directory that differ only in the extension, and the
    // directory's file repeats the name, so only the whole path tells F3.java from F3/F3.java.
    const std::string name = "F" + std::to_string(i);
    dir.write(name + ".java", "class " + name + " {}");
    dir.write(name + "/" + name + ".java", "class Inner {}");
  }
  // The listing order is the system's; the index follows it level by level.
  std::vector<std::string> expected;
  // Recurses at the moment a directory is met: with F1 listed before F2.java, the expected order
  // is F1/F1.java, F2.java. It is a std::function because a lambda held by auto could not name
  // itself in its own body.
  const std::function<void(const fs::path&, const std::string&)> walk =
      [&](const fs::path& directory, const std::string& prefix) {
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
          const std::string relative = prefix + entry.path().filename().string();
          if (entry.is_directory()) {
            walk(entry.path(), relative + "/");
          } else {
            expected.push_back(relative);
          }
        }
      };
  walk(dir.path(), "");
  EXPECT_EQ(listed(dir.path().string()), expected);
}

TEST(ListSourceFiles, LeavesOutDirectoriesThatCannotBeListed) {
  ScratchDir dir;
  dir.write("tree/A.java", "class A {}");
  const testing_support::TooDeepTree deep(dir.at("tree"), 24);
  ASSERT_TRUE(deep.ok());
  // `listed` also expects the walk to succeed, so what cannot be listed must neither fail it nor
  // cost the readable file in the same tree.
  EXPECT_THAT(listed(dir.at("tree")), ElementsAre("A.java"));
}

TEST(ListSourceFiles, ATextWithANulByteNamesNoRoot) {
  ScratchDir dir;
  const std::string file = dir.write("A.java", "class A {}");
  // Cut at the NUL, one would name the directory and the other the file.
  for (const std::string& root :
       {dir.path().string() + std::string("\0x", 2), file + std::string("\0/B.java", 8)}) {
    // The lengths 2 and 8 count the NUL itself. Without them the literals would end at it and add
    // nothing, leaving two roots that do exist.
    SCOPED_TRACE(root);
    EXPECT_THAT(listed(root), testing::IsEmpty());
  }
}

}  // namespace
}  // namespace adapter

namespace adapter {
namespace {

// A bind mount shows the walk one directory under two names: both are listed, and the second
// counts towards the bound.
TEST(ListSourceFiles, DirectoriesSeenAgainThroughAMountCountTowardsTheBound) {
  ScratchDir dir;
  dir.write("tree/A.java", "class A {}");
  fs::create_directories(dir.path() / "tree/sub/again");
  // Binding needs a privilege the test may not have, hence the skip. The bind is not recursive:
  // inside the second view, sub/again is the empty directory under the mount, so the walk comes to
  // an end.
  if (::mount(dir.at("tree").c_str(), dir.at("tree/sub/again").c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  // Both walks run and the mount is undone before the first ASSERT below, which returns at once on
  // failure and would leave the tree mounted inside itself.
  const std::vector<std::string> both = listed(dir.at("tree"));
  Result<SourceTree> bounded =
      list_source_files(unconfined_walk_root(dir.at("tree"), 1), test_worker_pool());
  ::umount2(dir.at("tree/sub/again").c_str(), MNT_DETACH);
  EXPECT_THAT(both, testing::UnorderedElementsAre("A.java", "sub/again/A.java"));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(),
            "walk stopped: directories reached again through links passed 1 entries "
            "(VEXA_ADAPTER_WALK_ENTRIES)");
}

TEST(ListSourceFiles, TheListCountsAgainstTheBudgetForAsLongAsItIsKept) {
  ScratchDir dir;
  const std::string long_name(100, 'n');
  // The shortest listed path is p0/, a hundred n's, 0 and .java: 109 bytes, 110 with its NUL, the
  // least the check below takes per file. Each .java file has a .txt twin, so a list that kept
  // both would hold nearly twice the bytes.
  for (int i = 0; i < 2000; ++i) {
    dir.write("tree/p" + std::to_string(i % 20) + "/" + long_name + std::to_string(i) + ".java",
              "");
    dir.write("tree/p" + std::to_string(i % 20) + "/" + long_name + std::to_string(i) + ".txt", "");
  }
  MemoryBudget budget(std::size_t{8} << 20);
  WalkRoot root = test_walk_root(dir.at("tree"));
  // The tree gives its bytes back to this budget when it is destroyed, so the budget must outlive
  // it. The inner scope ends the tree first and lets the count be checked at zero.
  root.budget = &budget;
  {
    Result<SourceTree> tree = list_source_files(root, test_worker_pool());
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_EQ(tree->files().size(), 2000u);
    // At least its paths, and not the names of files it does not read.
    EXPECT_GE(budget.in_use(), 2000u * 110);
    EXPECT_LT(budget.in_use(), 2000u * 250);
  }
  EXPECT_EQ(budget.in_use(), 0u);

  // One that could never fit is refused, and gives back what it took.
  MemoryBudget small(std::size_t{128} << 10);
  // The paths need at least 2000 * 110 = 220,000 bytes and this budget has 131,072, so no wait for
  // room could help. `refused` is still alive at the last check: the bytes come back with the
  // failure, not with the result's end.
  root.budget = &small;
  Result<SourceTree> refused = list_source_files(root, test_worker_pool());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "out of memory: the file list needs more than the whole memory budget");
  EXPECT_EQ(small.in_use(), 0u);
}

TEST(ReadSourceFile, ConfinedLinksAreReadOnlyBelowTheRoot) {
  ScratchDir dir;
  dir.write("root/src/A.java", "class A {}");
  dir.write("root/lib/B.java", "class B {}");
  dir.write("outside/Secret.java", "class Secret {}");
  const std::string root = dir.at("root");
  fs::create_symlink("../lib/B.java", root + "/src/Up.java");  // leaves the walk's root only
  fs::create_symlink(root + "/lib/B.java", root + "/src/Absolute.java");
  // These two file links end outside the allowed root, one by an absolute target and one by
  // climbing. The walk lists them and the read gives nothing; escape, a link to a directory, is
  // not descended at all.
  fs::create_symlink(dir.at("outside/Secret.java"), root + "/src/Secret.java");
  fs::create_symlink("../../outside/Secret.java", root + "/src/Climbs.java");
  fs::create_directory_symlink(dir.at("outside"), root + "/src/escape");
  const std::optional<AllowedRoot> allowed = AllowedRoot::open(root);
  ASSERT_TRUE(allowed);
  // The links must read alike whichever way they are resolved, so one expected list serves both
  // turns.
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "component chain" : "kernel");
    use_component_chain_only(chain);
    Result<SourceTree> tree = list_source_files(
        WalkRoot{"src", Place{&*allowed, "src"}, k_test_walk_bound}, test_worker_pool());
    ASSERT_TRUE(tree) << tree.error();
    std::vector<std::string> read;
    for (const SourceFile& file : tree->files()) {
      Result<std::optional<SourceText>> text = read_source_file(*tree, file);
      ASSERT_TRUE(text) << text.error();
      // A link that leads outside is no error: the read succeeds with nothing in it, so the inner
      // optional is tested apart from the result.
      if (*text) read.push_back(std::string(file.relative) + "=" + std::string((*text)->text()));
    }
    use_component_chain_only(false);
    EXPECT_THAT(read, testing::UnorderedElementsAre("A.java=class A {}", "Up.java=class B {}",
                                                    "Absolute.java=class B {}"));
  }
}

TEST(ReadSourceFile, RefusesFilesAboveOneGibibyteWithoutReadingThem) {
  ScratchDir dir;
  const std::string huge = dir.write("Huge.java", "");
  // Truncating upwards sets the length to 1,073,741,825, one byte past the limit, and writes no
  // data.
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 1), 0) << std::strerror(errno);
  Result<SourceTree> tree =
      list_source_files(test_walk_root(dir.path().string()), test_worker_pool());
  ASSERT_TRUE(tree) << tree.error();
  // Size does not matter to the walk: the file is listed, and refused only when it is read.
  ASSERT_EQ(tree->files().size(), 1u);
  Result<std::optional<SourceText>> text = read_source_file(*tree, tree->files().front());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "File too large (os error 27)");
}

}  // namespace
}  // namespace adapter
