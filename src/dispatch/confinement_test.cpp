#include "dispatch/confinement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::ScratchDir;
namespace fs = std::filesystem;

TEST(Confinement, UnsetAllowsEveryPath) {
  const Confinement open("");
  EXPECT_FALSE(open.is_confined());
  for (const char* path : {"/etc/passwd", "", ".", "../x", "no/such"}) {
    EXPECT_TRUE(open.allows(path)) << path;
  }
  EXPECT_FALSE(Confinement(":::").is_confined());
}

TEST(Confinement, AllowsOnlyWhatResolvesInsideARoot) {
  ScratchDir inside;
  ScratchDir outside;
  inside.write("src/Main.java", "class Main {}");
  outside.write("Secret.java", "class Secret {}");
  fs::create_symlink(outside.at("Secret.java"), inside.path() / "src/Link.java");
  fs::create_symlink(outside.path(), inside.path() / "escape");
  const std::string root = inside.path().string();
  // Other roots in the list and a trailing separator change nothing.
  const Confinement confined("/no/such/root::" + root + "/");
  ASSERT_TRUE(confined.is_confined());

  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {root, true},
      {root + "/src/Main.java", true},
      {root + "/src/Main.java.tessmend.bak", true},     // not there yet: its directory counts
      {root + "/src/new/dir/File.java", true},
      {root + "/src/../src/Main.java", true},
      {root + "/src/Link.java", false},                 // a link is followed
      {root + "/escape/Secret.java", false},
      {root + "/../" + outside.path().filename().string(), false},
      {outside.at("Secret.java"), false},
      {root + "-sibling/x", false},                     // a prefix of the text is not a parent
      {"/", false},
      {std::string("ok\0", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(confined.allows(c.path), c.allowed);
  }
}

}  // namespace
}  // namespace adapter

namespace adapter {
namespace {

TEST(Confinement, PlacesAPathBelowTheOutermostRootWithItsLastNameAsWritten) {
  ScratchDir inside;
  inside.write("src/Main.java", "class Main {}");
  fs::create_symlink("Main.java", inside.path() / "src/Link.java");
  const std::string root = inside.path().string();
  // The nested root comes first: the outer one still holds the place.
  const Confinement confined(root + "/src:" + root);
  struct Case {
    std::string path;
    std::string below;
  };
  const Case cases[] = {
      {root, "."},
      {root + "/", "."},
      {root + "/src/Main.java", "src/Main.java"},
      {root + "/src/Link.java", "src/Link.java"},  // the link itself: followed when opened
      {root + "/src/../src/Main.java", "src/Main.java"},
      {root + "/src/New.java", "src/New.java"},
      {root + "/src/new/dir/", "src/new/dir/"},  // must then be a directory
      {root + "/src/..", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<Place> place = confined.place_of(c.path);
    ASSERT_TRUE(place);
    ASSERT_NE(place->root, nullptr);
    EXPECT_EQ(place->root->path(), root);
    EXPECT_EQ(place->path, c.below);
  }
  const std::optional<Place> unconfined = Confinement("").place_of("relative/Main.java");
  ASSERT_TRUE(unconfined);
  EXPECT_EQ(unconfined->root, nullptr);
  EXPECT_EQ(unconfined->path, "relative/Main.java");
  // A root that could not be opened at start admits nothing, even once it exists.
  const Confinement missing(inside.at("later"));
  fs::create_directory(inside.path() / "later");
  EXPECT_TRUE(missing.is_confined());
  EXPECT_FALSE(missing.allows(inside.at("later")));
}

}  // namespace
}  // namespace adapter
