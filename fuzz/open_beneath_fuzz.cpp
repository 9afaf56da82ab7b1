// libFuzzer target for opening paths below a root. The input is a path (any bytes) resolved
// below a fixed scratch tree that holds every kind of link (relative and absolute, inside and
// climbing out, loops, links to /proc). Whatever opens must be a file of the tree itself, never
// one outside it, and the kernel's resolution and the one by components must agree on whether
// the path opens and on what.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "files/beneath.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void finding(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s: %s\n", what, path.c_str());
  std::abort();
}

struct Tree {
  std::string base;
  std::optional<adapter::AllowedRoot> root;
  int subdirectory = -1;  // root/a, for open_below
  std::set<std::pair<dev_t, ino_t>> inside;
};

const Tree& tree() {
  static const Tree made = [] {
    Tree t;
    char pattern[] = "/tmp/open-beneath-fuzz-XXXXXX";
    t.base = ::mkdtemp(pattern);
    const fs::path root = fs::path(t.base) / "root";
    const fs::path outside = fs::path(t.base) / "outside";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside / "b");
    for (const fs::path& file : {root / "f", root / "a" / "g", root / "a" / "b" / "h",
                                 outside / "s", outside / "b" / "h"}) {
      std::FILE* out = std::fopen(file.c_str(), "w");
      std::fputs("x", out);
      std::fclose(out);
    }
    fs::create_symlink("..", root / "a" / "up");
    fs::create_symlink("b/h", root / "a" / "down");
    fs::create_symlink("../f", root / "a" / "sibling");
    fs::create_symlink((root / "a").string(), root / "absolute_in");
    fs::create_symlink(outside.string(), root / "absolute_out");
    fs::create_symlink("../outside", root / "climbs");
    fs::create_symlink("a/../../outside/s", root / "climbs_late");
    fs::create_symlink("/proc/self/cwd", root / "magic");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("missing", root / "dangling");
    t.root = adapter::AllowedRoot::open(root.string());
    t.subdirectory = ::open((root / "a").c_str(), O_PATH | O_DIRECTORY);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      struct stat metadata;
      if (::lstat(entry.path().c_str(), &metadata) == 0) {
        t.inside.insert({metadata.st_dev, metadata.st_ino});
      }
    }
    struct stat metadata;
    ::stat(root.c_str(), &metadata);
    t.inside.insert({metadata.st_dev, metadata.st_ino});
    return t;
  }();
  return made;
}

// What opened, as an identity; nothing when the open failed.
std::optional<std::pair<dev_t, ino_t>> identity_of(int fd) {
  if (fd < 0) return std::nullopt;
  struct stat metadata;
  const int status = ::fstat(fd, &metadata);
  ::close(fd);
  if (status != 0) return std::nullopt;
  return std::pair<dev_t, ino_t>{metadata.st_dev, metadata.st_ino};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 512) return 0;
  const Tree& t = tree();
  const bool below_subdirectory = (data[0] & 1) != 0;
  const adapter::Links links = (data[0] & 2) != 0 ? adapter::Links::refuse : adapter::Links::follow;
  const std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::pair<dev_t, ino_t>> opened[2];
  for (const bool chain : {false, true}) {
    adapter::use_component_chain_only(chain);
    const int fd = below_subdirectory ? adapter::open_below(t.subdirectory, path, O_PATH, links)
                                      : adapter::open_beneath(*t.root, path, O_PATH);
    opened[chain] = identity_of(fd);
    if (opened[chain] && !t.inside.contains(*opened[chain])) finding("opened outside", path);
  }
  adapter::use_component_chain_only(false);
  if (opened[0] != opened[1]) finding("the two resolutions disagree", path);
  return 0;
}
