/*
 * Keeps a path of entered directories in which some levels have no open descriptor, and reopens
 * those on demand, comparing device and inode with what was recorded on entry. Entering a level
 * offers the previous deepest one to a bounded set of held levels, and leaving takes the new
 * deepest out of that set. The queue of held levels, the descriptors and the counted flags must
 * change together.
 */
#include "files/directory_chain.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace adapter {

DirectoryChain::DirectoryChain(int base, std::size_t most_held, DescriptorAllowance* shared,
                               Reopen reopen)
    : base_(base),
      most_held_(std::max<std::size_t>(most_held, 1)),
      shared_(shared),
      reopen_(std::move(reopen)) {}

// Clears `counted` as it gives back, so closing a level twice returns its share once. Removing the
// level from held_ is left to the caller.
void DirectoryChain::close(Level& level) {
  level.fd.reset();
  if (std::exchange(level.counted, false) && shared_ != nullptr) shared_->give_back();
}

void DirectoryChain::forget_held(std::size_t level) {
  const auto found = std::find(held_.begin(), held_.end(), level);
  if (found != held_.end()) held_.erase(found);
}

bool DirectoryChain::hold_above(std::size_t level, Descriptor& fd) {
  if (most_held_ == 1) return false;
  // The shallowest goes first: a walk that goes back up needs the deepest levels first.
  const auto let_shallowest_go = [this] {
    close(levels_[held_.front()]);
    held_.pop_front();
  };
  bool counted = false;
  if (shared_ != nullptr) {
    counted = shared_->try_take();
    if (!counted) {
      // None left: a deeper level is worth more than a shallower one.
      if (held_.empty() || held_.front() > level) return false;
      let_shallowest_go();
      // This can still fail; the level just let go then stays closed until deepest() needs it.
      counted = shared_->try_take();
      if (!counted) return false;
    }
  }
  // The deepest level uses one place of the bound: with most_held_ 4 and three levels in held_, 3
  // + 1 >= 4, so one goes first. The bound is at least 2 here, so held_ cannot be empty.
  if (held_.size() + 1 >= most_held_) let_shallowest_go();
  Level& held = levels_[level];
  held.fd = std::move(fd);
  held.counted = counted;
  held_.push_back(level);
  return true;
}

void DirectoryChain::enter(Descriptor fd, FileId id) {
  if (!levels_.empty() && levels_.back().fd) {
    const std::size_t above = levels_.size() - 1;
    Descriptor kept = std::move(levels_.back().fd);
    hold_above(above, kept);  // when not held, `kept` closes here
  }
  levels_.push_back(Level{std::move(fd), id, false});
}

void DirectoryChain::leave() {
  if (levels_.empty()) return;
  close(levels_.back());
  levels_.pop_back();
  if (levels_.empty()) return;
  // The new deepest is held for nothing.
  Level& deepest = levels_.back();
  if (deepest.fd) {
    forget_held(levels_.size() - 1);
    if (std::exchange(deepest.counted, false) && shared_ != nullptr) shared_->give_back();
  }
}

void DirectoryChain::clear() {
  for (Level& level : levels_) close(level);
  levels_.clear();
  held_.clear();
}

void DirectoryChain::let_go(std::size_t level) {
  if (level + 1 >= levels_.size() || !levels_[level].fd) return;
  close(levels_[level]);
  forget_held(level);
}

int DirectoryChain::deepest() {
  if (levels_.empty()) return base_;
  if (levels_.back().fd) return levels_.back().fd.get();
  const std::size_t target = levels_.size() - 1;
  // With level 2 open and 3 to 5 closed, this stops at 3, and the loop below opens 3, 4 and 5 in
  // turn.
  std::size_t from = target;  // the first level to open again
  while (from > 0 && !levels_[from - 1].fd) --from;
  Descriptor passing;  // the level just opened, when it is not held
  for (std::size_t level = from; level <= target; ++level) {
    const int parent = level == 0              ? base_
                       : levels_[level - 1].fd ? levels_[level - 1].fd.get()
                                               : passing.get();
    Descriptor fd(reopen_(parent, level));
    if (!fd) return -1;
    struct stat metadata;
    if (fstat(fd.get(), &metadata) != 0) return -1;
    if (file_id_of(metadata) != levels_[level].id) {
      errno = EAGAIN;
      return -1;
    }
    if (level == target) {
      levels_[level].fd = std::move(fd);
    } else if (!hold_above(level, fd)) {
      // The previous `passing` closes only now, after its child was opened from it.
      passing = std::move(fd);
    }
  }
  return levels_.back().fd.get();
}

}  // namespace adapter
