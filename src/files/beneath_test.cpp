/*
 * Opens paths in scratch trees full of links and checks that confined opens stay below their
 * directory. Most tests run twice, with a process-wide switch choosing between openat2 and the
 * resolution by components, and both runs must give the same outcomes. An open's result goes
 * straight into outcome_of, which turns it into the file's content or an errno name, so a single
 * string comparison tells success, refusal and escape apart. The last test covers the text-only
 * mapping of absolute paths to a root.
 */
#include "files/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::ScratchDir;
namespace fs = std::filesystem;

// What an open gave: the file's content, or the error's name.
std::string outcome_of(int fd) {
  // Relies on errno still being that of the open, so the open is written as the argument itself,
  // with no other call in between.
  if (fd < 0) return std::string("errno ") + strerrorname_np(errno);
  std::string content(256, '\0');
  const ssize_t n = ::read(fd, content.data(), content.size());
  ::close(fd);
  content.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return content;
}

// Both ways of resolving: the kernel's, and the one by components that stands in for it on
// kernels without openat2.
class BothResolutions : public testing::TestWithParam<bool> {
 protected:
  // The switch is global to the process, so TearDown puts it back for the tests that follow. With
  // false, the kernel is tried first, and the resolution by components still takes over where
  // openat2 cannot answer.
  void SetUp() override { use_component_chain_only(GetParam()); }
  void TearDown() override { use_component_chain_only(false); }
};

INSTANTIATE_TEST_SUITE_P(Beneath, BothResolutions, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "ComponentChain" : "Kernel";
                         });

TEST_P(BothResolutions, NothingResolvesOutsideTheRoot) {
  ScratchDir dir;
  dir.write("root/src/Main.java", "inside");
  dir.write("outside/Secret.java", "secret");
  const std::string root_path = dir.at("root");
  fs::create_symlink("..", root_path + "/src/up");
  // The kernel answers EXDEV for an absolute link even when it points inside. open_beneath then
  // resolves by hand, where relative_of turns the target into src/Main.java, so this link works in
  // both runs.
  fs::create_symlink(root_path + "/src/Main.java", root_path + "/src/absolute_inside");
  fs::create_symlink(dir.at("outside/Secret.java"), root_path + "/src/absolute_outside");
  fs::create_symlink("../../outside/Secret.java", root_path + "/src/climbs_out");
  // From src this goes up to the root, down into src, up to the root again and then one step above
  // it, so the refusal comes at the fourth component.
  fs::create_symlink("../src/../../outside", root_path + "/src/climbs_out_later");
  fs::create_symlink("loop_b", root_path + "/loop_a");
  fs::create_symlink("loop_a", root_path + "/loop_b");
  // Refused for being absolute with a text that does not start with the root's, before /proc is
  // entered at all.
  fs::create_symlink("/proc/self/root" + dir.at("outside/Secret.java"), root_path + "/magic");
  const std::optional<AllowedRoot> root = AllowedRoot::open(root_path);
  ASSERT_TRUE(root);

  struct Case {
    std::string path;
    std::string outcome;
  };
  // In src/up/../outside/Secret.java the link up already leads to the root, so the next ".." would
  // leave it. The last path gives its length, 13 + 1 + 2 = 16, because a string built from the
  // bare literal would end at the NUL and open Main.java.
  const Case cases[] = {
      {"src/Main.java", "inside"},
      {"./src//Main.java", "inside"},
      {"src/up/src/Main.java", "inside"},
      {"src/../src/Main.java", "inside"},
      {"src/absolute_inside", "inside"},  // absolute, but naming a place below the root
      {"src/absolute_outside", "errno EXDEV"},
      {"src/climbs_out", "errno EXDEV"},
      {"src/climbs_out_later/Secret.java", "errno EXDEV"},
      {"../outside/Secret.java", "errno EXDEV"},
      {"src/up/../outside/Secret.java", "errno EXDEV"},
      {dir.at("outside/Secret.java"), "errno EXDEV"},
      {"magic", "errno EXDEV"},
      {"loop_a", "errno ELOOP"},
      {"src/Missing.java", "errno ENOENT"},
      {"src/Main.java/x", "errno ENOTDIR"},
      {std::string("src/Main.java\0/x", 16), "errno EINVAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome_of(open_beneath(*root, c.path, O_RDONLY)), c.outcome);
  }

  // Below a directory, ".." may not climb out of it even to where the root would allow; with
  // links refused, none is followed on the way.
  const int src = ::open(dir.at("root/src").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(src, 0);
  EXPECT_EQ(outcome_of(open_below(src, "Main.java", O_RDONLY, Links::refuse)), "inside");
  EXPECT_EQ(outcome_of(open_below(src, "up/src/Main.java", O_RDONLY, Links::follow)),
            "errno EXDEV");
  // open_below has no root text to map an absolute target with, so it refuses even this one, which
  // open_beneath follows.
  EXPECT_EQ(outcome_of(open_below(src, "absolute_inside", O_RDONLY, Links::follow)), "errno EXDEV");
  EXPECT_EQ(
      outcome_of(open_below(root->descriptor(), "src/up/src/Main.java", O_RDONLY, Links::refuse)),
      "errno ELOOP");
  ::close(src);
}

TEST_P(BothResolutions, TheRootIsTheDirectoryOpenedNotItsName) {
  ScratchDir dir;
  dir.write("root/Main.java", "original");
  dir.write("decoy/Main.java", "decoy");
  const std::optional<AllowedRoot> root = AllowedRoot::open(dir.at("root"));
  ASSERT_TRUE(root);
  fs::rename(dir.at("root"), dir.at("moved"));
  fs::create_directory_symlink(dir.at("decoy"), dir.at("root"));
  EXPECT_EQ(outcome_of(open_beneath(*root, "Main.java", O_RDONLY)), "original");
  const Place place{&*root, "Main.java"};
  EXPECT_EQ(outcome_of(open_place(place, O_RDONLY)), "original");
  // Unconfined, the name is what counts.
  EXPECT_EQ(outcome_of(open_place(Place{nullptr, dir.at("root/Main.java")}, O_RDONLY)), "decoy");
}

// A directory on the way swapped with a link to outside, over and over, while the same path is
// opened: each open finds the file inside or fails, never the one outside.
TEST_P(BothResolutions, ASwapOnTheWayNeverLeadsOutside) {
  ScratchDir dir;
  dir.write("root/d/sub/Victim.java", "inside");
  dir.write("outside/sub/Victim.java", "outside");
  const std::string root_path = dir.at("root");
  fs::create_directory_symlink(dir.at("outside"), root_path + "/absolute");
  fs::create_directory_symlink("../outside", root_path + "/relative");
  const std::optional<AllowedRoot> root = AllowedRoot::open(root_path);
  ASSERT_TRUE(root);
  for (const char* link : {"absolute", "relative"}) {
    SCOPED_TRACE(link);
    const std::string directory = root_path + "/d";
    const std::string swapped = root_path + "/" + link;
    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!done.load()) {
        // The exchange is atomic, so d exists at every moment, as the directory or as the link,
        // and an open cannot fail merely because the name is missing between two renames.
        if (::renameat2(AT_FDCWD, directory.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE) ==
            0) {
          swaps.fetch_add(1);
        }
      }
    });
    int inside = 0;
    int outside = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::string got = outcome_of(open_beneath(*root, "d/sub/Victim.java", O_RDONLY));
      inside += got == "inside";
      outside += got == "outside";
    }
    done.store(true);
    swapper.join();
    // An odd number of swaps leaves the link under the name d. The next round needs the directory
    // back there, and the exchange has to wait until the swapper is joined.
    if (fs::is_symlink(directory)) {
      ::renameat2(AT_FDCWD, directory.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
    }
    EXPECT_EQ(outside, 0);
    // Zero escapes would prove little if each open had failed or the names had hardly moved, so
    // some opens must succeed and the swaps must pass 1000.
    EXPECT_GT(inside, 0);
    EXPECT_GT(swaps.load(), 1000);
  }
}

// A path as deep as a tree can be, with a link that climbs back further than the directories
// the resolution keeps open: a descriptor a level would take 300.
TEST_P(BothResolutions, ADeepPathTakesAFewDescriptors) {
  ScratchDir dir;
  std::string deep;
  for (int level = 0; level < 300; ++level) deep += "d/";
  dir.write(deep + "F.java", "deep");
  std::string down;
  for (int level = 0; level < 20; ++level) down += "d/";
  // Climbs 20 levels, from 300 to 280, and the 20 "d/" of down lead back to F.java. By hand only 8
  // directories are held open, so the climb reaches ones already let go, which must be opened
  // again.
  fs::create_symlink("../../../../../../../../../../../../../../../../../../../..",
                     dir.path() / deep / "back");
  const Descriptor base(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const testing_support::ScopedDescriptorLimit limit(16);
  EXPECT_EQ(outcome_of(open_below(base.get(), deep + "F.java", O_RDONLY, Links::refuse)), "deep");
  EXPECT_EQ(
      outcome_of(open_below(base.get(), deep + "back/" + down + "F.java", O_RDONLY, Links::follow)),
      "deep");
}

TEST(AllowedRoot, RelativeOfComparesWholeComponents) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "repo");
  const std::optional<AllowedRoot> root = AllowedRoot::open(dir.at("repo") + "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path(), dir.at("repo"));
  const std::string base = root->path();
  struct Case {
    std::string absolute;
    std::optional<std::string> relative;
  };
  // Comparing components makes "repo-sibling" differ from "repo", where a plain prefix test would
  // accept it. Empty and "." components drop out, and a trailing separator is kept except on the
  // root itself, which is "." either way.
  const Case cases[] = {
      {base, "."},
      {base + "/", "."},
      {base + "/src/Main.java", "src/Main.java"},
      {base + "//src/./Main.java", "src/Main.java"},
      {base + "/src/", "src/"},
      {base + "/../x", "../x"},  // left to the resolution, which refuses it
      {base + "-sibling/x", std::nullopt},
      {"/", std::nullopt},
      {"src/Main.java", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.absolute);
    EXPECT_EQ(root->relative_of(c.absolute), c.relative);
  }
  EXPECT_FALSE(AllowedRoot::open(dir.at("missing")));
  EXPECT_FALSE(AllowedRoot::open(""));
}

}  // namespace
}  // namespace adapter
