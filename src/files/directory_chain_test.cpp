#include "files/directory_chain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::ScratchDir;
namespace fs = std::filesystem;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

FileId id_of(int fd) {
  struct stat metadata;
  EXPECT_EQ(fstat(fd, &metadata), 0);
  return file_id_of(metadata);
}

// A chain of `depth` directories named d below `dir`, entered one by one, as a walk enters them.
struct EnteredChain {
  EnteredChain(const ScratchDir& dir, int depth, std::size_t most_held, DescriptorAllowance* shared)
      : base(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        chain(base.get(), most_held, shared, [](int parent, std::size_t) {
          return ::openat(parent, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }) {
    std::string path = dir.path().string();
    for (int level = 0; level < depth; ++level) {
      path += "/d";
      fs::create_directory(path);
      Descriptor fd(::openat(chain.deepest(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const FileId id = id_of(fd.get());
      ids.push_back(id);
      chain.enter(std::move(fd), id);
    }
  }
  Descriptor base;
  DirectoryChain chain;
  std::vector<FileId> ids;
};

TEST(DirectoryChain, HoldsItsBoundAndOpensAgainWhatItLetGoOnTheWayBack) {
  ScratchDir dir;
  struct Case {
    std::size_t most_held;
    std::size_t allowance;  // 0: none shared
    std::size_t most_open;  // held at most
  };
  for (const Case& c : {Case{4, 0, 4}, Case{64, 2, 3}, Case{64, 0, 64}, Case{1, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << "bound " << c.most_held << ", allowance " << c.allowance);
    fs::remove_all(dir.path() / "d");
    std::optional<DescriptorAllowance> shared;
    if (c.allowance > 0) shared.emplace(c.allowance);
    const std::size_t before = open_descriptors();
    {
      EnteredChain entered(dir, 200, c.most_held, shared ? &*shared : nullptr);
      EXPECT_EQ(entered.chain.held(), c.most_open);
      EXPECT_EQ(open_descriptors(), before + 1 + c.most_open);  // the base, and the chain's
      if (shared) {
        EXPECT_EQ(shared->left(), 0u);
      }
      // Back up level by level: each is the very directory entered, whoever held it.
      while (entered.chain.depth() > 0) {
        const int fd = entered.chain.deepest();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(id_of(fd), entered.ids[entered.chain.depth() - 1]);
        EXPECT_LE(entered.chain.held(), c.most_open);
        entered.chain.leave();
      }
    }
    EXPECT_EQ(open_descriptors(), before);
    if (shared) {
      EXPECT_EQ(shared->left(), c.allowance);
    }
  }
}

TEST(DirectoryChain, ALevelLetGoIsOpenedAgainOnlyAsTheDirectoryEntered) {
  ScratchDir dir;
  EnteredChain entered(dir, 3, 1, nullptr);  // only the deepest is held
  entered.chain.leave();                     // at d/d now, which was let go
  fs::rename(dir.path() / "d/d", dir.path() / "moved");
  fs::create_directory(dir.path() / "d/d");  // another directory under the same name
  EXPECT_EQ(entered.chain.deepest(), -1);
  EXPECT_EQ(errno, EAGAIN);
  entered.chain.leave();  // at d, whose name still leads to it
  const int fd = entered.chain.deepest();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(id_of(fd), entered.ids[0]);
}

}  // namespace
}  // namespace adapter
