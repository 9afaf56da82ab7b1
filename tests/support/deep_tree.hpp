#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace adapter::testing_support {

// Nested directories of long names with a Java file at the bottom, deeper than any path the
// system opens, so that the walk meets a directory it cannot list (as root, permissions
// cannot make one). Made and removed one level at a time, relative to the level above.
class TooDeepTree {
 public:
  TooDeepTree(const std::string& parent, int levels) : parent_(parent) {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      ::mkdirat(fd, name_.c_str(), 0755);
      const int child = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = child;
    }
    if (fd < 0) return;
    const int file = ::openat(fd, "Deep.java", O_WRONLY | O_CREAT, 0644);
    if (file >= 0) {
      ok_ = ::write(file, "class Deep {}\n", 14) == 14;
      ::close(file);
    }
    ::close(fd);
  }
  ~TooDeepTree() {
    const int fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    remove(fd);
    ::close(fd);
  }
  TooDeepTree(const TooDeepTree&) = delete;
  TooDeepTree& operator=(const TooDeepTree&) = delete;

  bool ok() const { return ok_; }
  const std::string& top_name() const { return name_; }

 private:
  void remove(int parent_fd) {
    const int fd = ::openat(parent_fd, name_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::unlinkat(fd, "Deep.java", 0);
    remove(fd);
    ::close(fd);
    ::unlinkat(parent_fd, name_.c_str(), AT_REMOVEDIR);
  }

  std::string parent_;
  std::string name_ = std::string(200, 'd');
  bool ok_ = false;
};

}  // namespace adapter::testing_support
