#include "files/warmup_sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_settings.hpp"

namespace adapter {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::k_test_walk_bound;
using testing_support::ScratchDir;
using testing_support::test_walk_root;
namespace fs = std::filesystem;

// The target is stored as the text given, and a relative one is resolved from the directory that
// holds the link, so "../d1" inside d0 means its sibling. The target need not exist, which lets a
// link name itself. A failed ASSERT leaves only this helper, not the test that called it.
void make_link(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

Result<void> ignore_file(std::string_view, std::int64_t) { return {}; }

// The whole path texts the walk finds, sorted: the walk hands them over in listing order.
std::vector<std::string> walked_paths(const std::string& root) {
  const std::string prefix = warmup_path_prefix(root);
  std::vector<std::string> paths;
  Result<void> walked =
      walk_warmup_sources(test_walk_root(root), [&](std::string_view relative, std::int64_t) {
        paths.push_back(prefix + std::string(relative));
        return Result<void>();
      });
  EXPECT_TRUE(walked) << walked.error();
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(WalkWarmupSources, TakesExactlyTheJavaExtensionInAnyAsciiCase) {
  ScratchDir dir;
  // The first five names count. ".java" does not, as nothing stands before its dot, and in
  // "a.java.bak" only the last extension matters. The last two names have a letter outside ASCII
  // in the extension, and four undecodable bytes where "java" would stand.
  for (const char* name :
       {"A.JAVA", "b.Java", "c.java", "..java", ".hidden.java", ".java", "a.java.bak", "a.jav",
        "a.javax", "java", "a.", "a.j\xc3\xa1va", "a.\xff\xfe\xfd\xfc"}) {
    dir.write(name, "class X {}");
  }
  fs::create_directory(dir.at("pkg.java"));  // a directory is walked, never entered as a file
  dir.write("pkg.java/D.java", "");
  const std::string root = dir.path().string();
  EXPECT_THAT(walked_paths(root),
              ElementsAre(root + "/..java", root + "/.hidden.java", root + "/A.JAVA",
                          root + "/b.Java", root + "/c.java", root + "/pkg.java/D.java"));
}

TEST(WalkWarmupSources, JoinsTheRootAsGivenWithoutDoublingSeparators) {
  ScratchDir dir;
  dir.write("src/a/A.java", "");
  dir.write(".git/hooks/H.java", "");  // hidden directories are walked like any other
  dir.write("Top.java", "");
  const std::string root = dir.path().string();
  const std::vector<std::string> expected{root + "/.git/hooks/H.java", root + "/Top.java",
                                          root + "/src/a/A.java"};
  EXPECT_THAT(walked_paths(root), ElementsAreArray(expected));
  // A single trailing slash already serves as the separator, so the paths equal those of the bare
  // root. With two slashes, below, both stay and none is added.
  EXPECT_THAT(walked_paths(root + "/"), ElementsAreArray(expected));
  EXPECT_THAT(walked_paths(root + "//"), ElementsAre(root + "//.git/hooks/H.java",
                                                     root + "//Top.java", root + "//src/a/A.java"));

  // A relative root stays relative in the keys.
  const fs::path previous = fs::current_path();
  // The current directory belongs to the whole process, so it is put back before the paths are
  // compared, whatever the comparison finds.
  fs::current_path(dir.path());
  const std::vector<std::string> relative = walked_paths("src");
  fs::current_path(previous);
  EXPECT_THAT(relative, ElementsAre("src/a/A.java"));
}

TEST(WalkWarmupSources, ReplacesUndecodableNameBytesInKeysAndFailureTexts) {
  ScratchDir dir;
  dir.write("caf\xff/B\xc3.java", "");
  const std::string root = dir.path().string();
  EXPECT_THAT(walked_paths(root), ElementsAre(root + "/caf\xef\xbf\xbd/B\xef\xbf\xbd.java"));

  const std::string file = dir.write("plain\xfe.txt", "");
  Result<void> scanned = walk_warmup_sources(test_walk_root(file), ignore_file);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "read_dir failed for " + root +
                                 "/plain\xef\xbf\xbd.txt: Not a directory (os error 20)");
}

TEST(WalkWarmupSources, LinkCyclesEndAndSharedDirectoriesAppearUnderEveryPath) {
  ScratchDir dir;
  dir.write("root/a/A.java", "");
  dir.write("shared/S.java", "");
  const std::string root = dir.at("root");
  make_link("..", root + "/a/up");  // back to the root
  make_link(".", root + "/a/self");
  make_link(dir.at("shared"), root + "/one");
  // Neither `one` nor `a/two` lies on the other's path, so S.java must appear under both. Skipping
  // every directory seen before, rather than those on the current path, would lose one of them.
  make_link(dir.at("shared"), root + "/a/two");
  make_link(root, dir.at("shared/back"));  // re-enters the root only through a link chain
  EXPECT_THAT(walked_paths(root),
              ElementsAre(root + "/a/A.java", root + "/a/two/S.java", root + "/one/S.java"));
}

TEST(WalkWarmupSources, FailsOnTheFirstDirectoryThatCannotBeListed) {
  ScratchDir dir;
  Result<void> missing = walk_warmup_sources(test_walk_root(dir.at("nowhere")), ignore_file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read_dir failed for " + dir.at("nowhere") +
                                 ": No such file or directory (os error 2)");

  std::string deep = "tree";
  for (int level = 0; level < 12; ++level) deep += "/d";
  dir.write(deep + "/Deep.java", "");
  dir.write("tree/Shallow.java", "");
  Result<void> scanned;
  {
    // The root open and one descriptor more: the walk lists the root, but not the first
    // directory below it.
    const testing_support::ScopedDescriptorLimit limit(2);
    scanned = walk_warmup_sources(test_walk_root(dir.at("tree")), ignore_file);
  }
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(),
            "read_dir failed for " + dir.at("tree/d") + ": Too many open files (os error 24)");
}

// Each level holds a file, a directory with a file, and the next level: the walk comes back
// to every level for whichever of its two directories the listing gives later.
void make_comb(const std::string& top, int levels) {
  std::string level = top;
  for (int i = 0; i < levels; ++i) {
    fs::create_directories(level + "/side");
    std::ofstream(level + "/L" + std::to_string(i) + ".java") << "";
    std::ofstream(level + "/side/S" + std::to_string(i) + ".java") << "";
    level += "/next";
  }
}

std::vector<std::string> files_below(const std::string& top) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(WalkWarmupSources, ATreeDeeperThanTheDescriptorsItMayHoldIsWalkedWhole) {
  ScratchDir dir;
  make_comb(dir.at("comb"), 300);
  const std::string root = dir.at("comb");
  DescriptorAllowance allowance(2);
  WalkRoot walk_root = test_walk_root(root);
  walk_root.descriptors = &allowance;
  const std::string prefix = warmup_path_prefix(root);
  std::vector<std::string> paths;
  Result<void> walked;
  {
    // A descriptor a level would take 300.
    const testing_support::ScopedDescriptorLimit limit(8);
    walked = walk_warmup_sources(walk_root, [&](std::string_view relative, std::int64_t) {
      paths.push_back(prefix + std::string(relative));
      return Result<void>();
    });
  }
  ASSERT_TRUE(walked) << walked.error();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, files_below(root));
  EXPECT_EQ(allowance.left(), 2u);
}

TEST(WalkWarmupSources, ADirectoryMovedWhileTheWalkIsBelowItFailsTheWalk) {
  struct Case {
    const char* what;
    bool replaced;  // another directory put in its place
    std::string_view failure;
  };
  for (const Case& c :
       {Case{"moved", false, "No such file or directory (os error 2)"},
        Case{"replaced", true, "the directory was moved or replaced during the walk"}}) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("root/a/b/B.java", "");
    dir.write("root/a/c/C.java", "");
    const std::string root = dir.at("root");
    DescriptorAllowance none(0);  // only the directory the walk is in stays open
    WalkRoot walk_root = test_walk_root(root);
    walk_root.descriptors = &none;
    std::size_t seen = 0;
    Result<void> walked = walk_warmup_sources(walk_root, [&](std::string_view, std::int64_t) {
      // Below a, the first time: a goes, and the walk has the other of b and c still to enter.
      if (seen++ == 0) {
        fs::rename(root + "/a", dir.at("elsewhere"));
        if (c.replaced) {
          dir.write("root/a/b/B.java", "");
          dir.write("root/a/c/C.java", "");
        }
      }
      return Result<void>();
    });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error(), "read_dir failed for " + root + "/a: " + std::string(c.failure));
    EXPECT_EQ(seen, 1u);
  }
}

TEST(WalkWarmupSources, RefusesATextWithANulByte) {
  ScratchDir dir;
  const std::string root = dir.path().string() + std::string("\0x", 2);
  Result<void> scanned = walk_warmup_sources(test_walk_root(root), ignore_file);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "read_dir failed for " + root + ": Invalid argument (os error 22)");
}

}  // namespace
}  // namespace adapter

namespace adapter {
namespace {

// levels directories, each holding two links to the next (and the last a Java file): a walk
// that follows every link reaches the last one 2^levels times.
std::string make_link_graph(const ScratchDir& dir, const std::string& name, int levels) {
  // Runs from d0 to d{levels}, one directory more than there are levels of links, as the last
  // holds the file instead. With 6 levels that is seven directories and twelve links.
  for (int level = 0; level <= levels; ++level) {
    fs::create_directories(dir.path() / name / ("d" + std::to_string(level)));
  }
  for (int level = 0; level < levels; ++level) {
    const std::string next = "../d" + std::to_string(level + 1);
    const std::string here = dir.at(name + "/d" + std::to_string(level));
    make_link(next, here + "/a");
    make_link(next, here + "/b");
  }
  dir.write(name + "/d" + std::to_string(levels) + "/End.java", "");
  return dir.at(name + "/d0");
}

TEST(WalkWarmupSources, DirectoriesReachedAgainCountTowardsTheBound) {
  ScratchDir dir;
  const std::string small = make_link_graph(dir, "small", 6);
  std::vector<std::string> paths;
  Result<void> walked =
      walk_warmup_sources(test_walk_root(small), [&](std::string_view relative, std::int64_t) {
        paths.emplace_back(relative);
        return Result<void>();
      });
  ASSERT_TRUE(walked) << walked.error();
  // Every path is there, as a walk that reads each directory again would find it.
  ASSERT_EQ(paths.size(), 64u);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
  EXPECT_EQ(paths.front(), "a/a/a/a/a/a/End.java");
  EXPECT_EQ(paths.back(), "b/b/b/b/b/b/End.java");

  // Two directories a level, reached 2^level times: past the bound after about a million
  // entries, long before the 2^24 paths.
  const std::string large = make_link_graph(dir, "large", 24);
  std::size_t handed_over = 0;
  Result<void> stopped =
      walk_warmup_sources(test_walk_root(large), [&](std::string_view, std::int64_t) {
        ++handed_over;
        return Result<void>();
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "walk stopped: directories reached again through links passed 1000000 entries "
            "(VEXA_ADAPTER_WALK_ENTRIES)");
  EXPECT_LT(handed_over, 1'000'000u);

  // A large tree without links is never stopped: only directories seen again count.
  ScratchDir flat;
  for (int i = 0; i < 40; ++i) flat.write("p" + std::to_string(i) + "/A.java", "");
  EXPECT_THAT(walked_paths(flat.path().string()), testing::SizeIs(40));
  Result<void> bounded = walk_warmup_sources(unconfined_walk_root(flat.path().string(), 1),
                                             ignore_file);
  EXPECT_TRUE(bounded) << bounded.error();
}

TEST(WalkWarmupSources, ConfinedLinksAreFollowedOnlyBelowTheRoot) {
  ScratchDir dir;
  dir.write("root/src/A.java", "");
  dir.write("root/common/S.java", "");
  dir.write("outside/Secret.java", "");
  const std::string root = dir.at("root");
  make_link("../common", root + "/src/relative");
  make_link(root + "/common", root + "/src/absolute");
  make_link(dir.at("outside"), root + "/src/escape");
  make_link("../../outside", root + "/src/climbs");
  make_link("../../outside/Secret.java", root + "/src/Linked.java");  // a file outside
  make_link("loop", root + "/src/loop");
  const std::optional<AllowedRoot> allowed = AllowedRoot::open(root);
  ASSERT_TRUE(allowed);
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "component chain" : "kernel");
    use_component_chain_only(chain);
    std::vector<std::string> paths;
    Result<void> walked =
        walk_warmup_sources(WalkRoot{"src", Place{&*allowed, "src"}, k_test_walk_bound},
                            [&](std::string_view relative, std::int64_t) {
                              paths.emplace_back(relative);
                              return Result<void>();
                            });
    use_component_chain_only(false);
    ASSERT_TRUE(walked) << walked.error();
    std::sort(paths.begin(), paths.end());
    EXPECT_THAT(paths, ElementsAre("A.java", "absolute/S.java", "relative/S.java"));
  }

  // The same tree unconfined follows every link.
  EXPECT_THAT(walked_paths(root + "/src"),
              ElementsAre(root + "/src/A.java", root + "/src/Linked.java",
                          root + "/src/absolute/S.java", root + "/src/climbs/Secret.java",
                          root + "/src/escape/Secret.java", root + "/src/relative/S.java"));

  // A root that resolves outside by the time it is opened is refused in the refusal's words.
  make_link(dir.at("outside"), root + "/swapped");
  Result<void> refused = walk_warmup_sources(
      WalkRoot{"swapped", Place{&*allowed, "swapped"}, k_test_walk_bound}, ignore_file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path outside VEXA_ADAPTER_ROOTS: swapped");
}

}  // namespace
}  // namespace adapter
