#include "files/warmup_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "files/directory_listing.hpp"
#include "files/source_names.hpp"

namespace adapter {

namespace {

void append_name_as_text(std::string& path, std::string_view name) {
  if (is_valid_utf8(name)) {
    append_path_name(path, name);
  } else {
    append_path_name(path, to_lossy_utf8(name));
  }
}

// A depth-first walk with an explicit stack, so that the depth of a tree costs heap, not the
// serving thread's stack. Each directory is listed once, by descriptor, and what its listing
// held is kept: reached again through another link, it is walked from there, with no system
// call, so a graph of links costs its visits in memory only and the bound on them ends it
// quickly. `path_` holds the text of the entry being looked at; each frame remembers how much
// of it names its own directory.
class WarmupWalk {
 public:
  WarmupWalk(const Place& place, const WarmupSourceVisitor& on_file, std::uint64_t bound)
      : root_(place.root), raw_(place.path), on_file_(on_file), bound_(bound) {}

  Result<void> run(const std::string& directory) {
    path_ = to_lossy_utf8(directory);
    prefix_length_ = warmup_path_prefix(directory).size();
    Descriptor fd(open_place(Place{root_, raw_}, O_RDONLY | O_DIRECTORY));
    if (!fd) {
      if (errno == EXDEV) return fail(outside_root_text(directory));
      return listing_failure(errno);
    }
    if (Result<Node*> entered = enter(std::move(fd)); !entered) return std::move(entered).failure();

    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (!top.listing) {
        if (Result<void> replayed = replay_next(top); !replayed) return replayed;
        continue;
      }
      const dirent* entry = top.listing->next();
      if (entry == nullptr) {
        if (const int error_number = top.listing->error_number(); error_number != 0) {
          return fail("read_dir entry failed: " + os_error_text(error_number));
        }
        top.node->complete = true;
        leave();
        continue;
      }
      ++top.node->entries;
      path_.resize(top.path_length);
      append_name_as_text(path_, entry->d_name);
      if (is_confined()) {
        raw_.resize(top.raw_length);
        if (raw_ == ".") raw_.clear();
        append_path_name(raw_, entry->d_name);
      }
      if (Result<void> visited =
              visit(top.listing->descriptor(), *top.node, entry->d_name, entry->d_type);
          !visited) {
        return visited;
      }
    }
    return {};
  }

 private:
  struct Node;
  struct Item {
    std::uint32_t name_offset;  // into names_, the name as text
    std::uint32_t name_length;
    Node* directory;  // null for a file
    std::int64_t modified_seconds;
  };
  struct Node {
    bool complete = false;
    bool on_path = false;
    std::uint64_t entries = 0;  // every entry its listing held
    std::vector<Item> items;    // its directories and warm-up sources, in listing order
  };
  struct Frame {
    Node* node;
    std::size_t path_length;
    std::size_t raw_length;
    std::optional<DirectoryListing> listing;  // none: walked again from `node`
    std::size_t next_item = 0;
  };

  bool is_confined() const { return root_ != nullptr; }

  Failure listing_failure(int error_number) const {
    return fail("read_dir failed for " + path_ + ": " + os_error_text(error_number));
  }

  // `fd` is the directory that `path_` names, open for listing. Its node, new or met before.
  Result<Node*> enter(Descriptor fd) {
    struct stat metadata;
    if (fstat(fd.get(), &metadata) != 0) return listing_failure(errno);
    auto [found, is_new] = nodes_.try_emplace(file_id_of(metadata), nullptr);
    if (!is_new) {
      if (Result<void> entered = reenter(*found->second); !entered) {
        return std::move(entered).failure();
      }
      return found->second;
    }
    DirectoryListing listing = DirectoryListing::adopt(std::move(fd));
    if (!listing.is_open()) {
      nodes_.erase(found);
      return listing_failure(listing.error_number());
    }
    found->second = &storage_.emplace_back();
    push(*found->second, std::move(listing));
    return found->second;
  }

  // A directory whose listing is held already: skipped when the walk is inside it (a link
  // back would never end), else walked again from what its listing held.
  Result<void> reenter(Node& node) {
    if (node.on_path) return {};
    repeated_ += node.entries;
    if (repeated_ > bound_) return fail(walk_bound_text(bound_));
    push(node, std::nullopt);
    return {};
  }

  void push(Node& node, std::optional<DirectoryListing> listing) {
    node.on_path = true;
    stack_.push_back(Frame{&node, path_.size(), raw_.size(), std::move(listing)});
  }

  void leave() {
    stack_.back().node->on_path = false;
    stack_.pop_back();
  }

  Result<void> replay_next(Frame& frame) {
    if (frame.next_item == frame.node->items.size()) {
      leave();
      return {};
    }
    const Item& item = frame.node->items[frame.next_item++];
    path_.resize(frame.path_length);
    append_path_name(path_, std::string_view(names_).substr(item.name_offset, item.name_length));
    if (item.directory != nullptr) return reenter(*item.directory);
    on_file_(std::string_view(path_).substr(prefix_length_), item.modified_seconds);
    return {};
  }

  // Keeps the entry that `path_` names after `parent_length` bytes in `node`'s listing.
  void remember(Node& node, std::size_t parent_length, Node* directory,
                std::int64_t modified_seconds) {
    std::string_view name = std::string_view(path_).substr(parent_length);
    if (name.starts_with('/')) name.remove_prefix(1);
    if (names_.size() > std::numeric_limits<std::uint32_t>::max() - name.size()) {
      throw std::length_error("warm-up walk above 4 GiB of names");
    }
    node.items.push_back(Item{static_cast<std::uint32_t>(names_.size()),
                              static_cast<std::uint32_t>(name.size()), directory,
                              modified_seconds});
    names_.append(name);
  }

  // A link below the root, resolved as the directory or other file it leads to: the directory
  // open for listing, or nothing when it is not one. Nothing either, and `left_out` set, when
  // confined and it leads outside the root or loops.
  Descriptor resolve_link(int parent, const char* name, bool& left_out) {
    left_out = false;
    Descriptor target;
    if (!is_confined()) {
      target.reset(openat(parent, name, O_PATH | O_CLOEXEC));
    } else {
      target.reset(open_below(parent, name, O_PATH, Links::follow));
      // Below the listed directory failed; the root may still hold what the link names.
      if (!target && errno == EXDEV) target.reset(open_beneath(*root_, raw_, O_PATH));
      if (!target && (errno == EXDEV || errno == ELOOP)) left_out = true;
    }
    // A dangling link, or one whose target cannot be looked at, is not a directory.
    struct stat metadata;
    if (!target || fstat(target.get(), &metadata) != 0 || !S_ISDIR(metadata.st_mode)) return {};
    return target;
  }

  // `parent` is the descriptor of the directory listing the entry, `node` its node.
  Result<void> visit(int parent, Node& node, const char* name, unsigned char listed_type) {
    struct stat own;  // the entry's own metadata, when it has been read already
    unsigned char type = entry_type(parent, name, listed_type, &own);
    bool have_own = listed_type == DT_UNKNOWN && type != DT_UNKNOWN;
    if (type == DT_DIR) {
      Descriptor fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) return enter_child(node, std::move(fd));
      if (errno != ELOOP && errno != ENOTDIR) return listing_failure(errno);
      // Replaced since the listing: what stands there now decides.
      if (fstatat(parent, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail("read_dir entry failed: " + os_error_text(errno));
      }
      type = static_cast<unsigned char>(IFTODT(own.st_mode));
      have_own = true;
      if (type == DT_DIR) return {};  // swapped back and forth meanwhile: no longer as listed
    }
    if (type == DT_LNK) {
      bool left_out = false;
      Descriptor target = resolve_link(parent, name, left_out);
      if (left_out) return {};
      if (target) {
        Descriptor fd(openat(target.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return listing_failure(errno);
        return enter_child(node, std::move(fd));
      }
    }
    if (!is_warmup_source_name(name)) return {};
    if (!have_own && fstatat(parent, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone between the listing and this look: it is no longer part of the tree.
      if (errno == ENOENT) return {};
      return fail("read_dir entry failed: " + os_error_text(errno));
    }
    remember(node, stack_.back().path_length, nullptr, own.st_mtim.tv_sec);
    on_file_(std::string_view(path_).substr(prefix_length_), own.st_mtim.tv_sec);
    return {};
  }

  // The edge is kept whether the directory was entered, walked again or skipped: walked again
  // later, the parent meets it in the same place and decides anew.
  Result<void> enter_child(Node& parent, Descriptor fd) {
    const std::size_t parent_length = stack_.back().path_length;
    Result<Node*> child = enter(std::move(fd));
    if (!child) return std::move(child).failure();
    remember(parent, parent_length, *child, 0);
    return {};
  }

  const AllowedRoot* root_;
  std::string raw_;  // confined: the entry's path below the root, as bytes
  const WarmupSourceVisitor& on_file_;
  const std::uint64_t bound_;
  std::uint64_t repeated_ = 0;
  std::size_t prefix_length_ = 0;
  std::string path_;
  std::vector<Frame> stack_;
  std::deque<Node> storage_;
  std::unordered_map<FileId, Node*, FileIdHash> nodes_;
  std::string names_;
};

}  // namespace

std::string warmup_path_prefix(std::string_view directory) {
  std::string prefix = to_lossy_utf8(directory);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

Result<void> walk_warmup_sources(const WalkRoot& root, const WarmupSourceVisitor& on_file) {
  return WarmupWalk(root.place, on_file, root.bound).run(root.text);
}

}  // namespace adapter
