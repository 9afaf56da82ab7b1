#include "files/index_sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/deep_tree.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pool.hpp"

namespace adapter {
namespace {

using testing_support::test_worker_pool;

using testing::ElementsAre;
using testing_support::ScratchDir;
namespace fs = std::filesystem;

// The relative paths an unconfined walk of `root` lists, in its order.
std::vector<std::string> listed(const std::string& root) {
  Result<SourceTree> tree = list_source_files(unconfined_walk_root(root), test_worker_pool());
  EXPECT_TRUE(tree) << tree.error();
  std::vector<std::string> relatives;
  if (!tree) return relatives;
  for (const SourceFile& file : tree->files()) relatives.push_back(file.relative);
  return relatives;
}

TEST(ListSourceFiles, KeepsTheListingOrderAndDirectoriesBeforeTheirContents) {
  ScratchDir dir;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "F" + std::to_string(i);
    dir.write(name + ".java", "class " + name + " {}");
    dir.write(name + "/" + name + ".java", "class Inner {}");
  }
  // The listing order is the system's; the index follows it level by level.
  std::vector<std::string> expected;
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
  EXPECT_THAT(listed(dir.at("tree")), ElementsAre("A.java"));
}

TEST(ListSourceFiles, ATextWithANulByteNamesNoRoot) {
  ScratchDir dir;
  const std::string file = dir.write("A.java", "class A {}");
  // Cut at the NUL, one would name the directory and the other the file.
  for (const std::string& root :
       {dir.path().string() + std::string("\0x", 2), file + std::string("\0/B.java", 8)}) {
    SCOPED_TRACE(root);
    EXPECT_THAT(listed(root), testing::IsEmpty());
  }
}

}  // namespace
}  // namespace adapter
