#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/descriptor_allowance.hpp"
#include "files/descriptor.hpp"
#include "files/directory_listing.hpp"

namespace adapter {

// The directories that a walk or a resolution by hand has entered, from below a base down to
// the one it is in, each entered from the one above it, of which only some are held open.
// Holding one descriptor a level, a walk as deep as a tree goes takes every descriptor the
// process may have in a chain of a few thousand directories, which a cloned repository can hold
// (its paths stay near 4 KiB). Here the deepest level is always held, at most `most_held` levels
// are, and every held level but the deepest takes one descriptor from `shared` (when given), or
// is let go. A level let go is opened again, when it is needed, from the nearest held level
// above it (or the base), and must then be the very directory that was entered: should anything
// have been renamed into its place meanwhile, the open fails (EAGAIN), so that nothing but what
// was entered, as it was entered, is ever reached this way. Used by one thread.
class DirectoryChain {
 public:
  // Opens `level` again from `parent`, the descriptor of the level above it (or the base), as
  // it was first reached: a descriptor, or -1 with errno set.
  using Reopen = std::function<int(int parent, std::size_t level)>;

  // `base` stays open as long as the chain is used.
  DirectoryChain(int base, std::size_t most_held, DescriptorAllowance* shared, Reopen reopen);
  ~DirectoryChain() { clear(); }
  DirectoryChain(const DirectoryChain&) = delete;
  DirectoryChain& operator=(const DirectoryChain&) = delete;

  std::size_t depth() const { return levels_.size(); }
  // Enters `fd`, a directory reached from the deepest level (or the base), whose identity is
  // `id`: it is the deepest level now.
  void enter(Descriptor fd, FileId id);
  void leave();
  void clear();
  // Closes the descriptor of a level that is not the deepest; it is opened again when needed.
  void let_go(std::size_t level);
  // The descriptor of the deepest level, opened again when it was let go; -1 with errno set
  // when that fails, EAGAIN when a directory on the way is no longer the one entered.
  int deepest();
  // How many levels hold a descriptor.
  std::size_t held() const { return held_.size() + (!levels_.empty() && levels_.back().fd); }

 private:
  struct Level {
    Descriptor fd;
    FileId id;
    bool counted = false;  // its descriptor took one from shared_
  };

  // Holds `fd` for `level`, a level above the deepest, when the bounds allow; false otherwise,
  // and `fd` is left as it was.
  bool hold_above(std::size_t level, Descriptor& fd);
  void close(Level& level);
  void forget_held(std::size_t level);

  const int base_;
  const std::size_t most_held_;
  DescriptorAllowance* const shared_;
  const Reopen reopen_;
  std::vector<Level> levels_;
  std::deque<std::size_t> held_;  // the held levels above the deepest, shallowest first
};

}  // namespace adapter
