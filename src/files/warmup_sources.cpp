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
#include "files/directory_chain.hpp"
#include "files/directory_listing.hpp"
#include "files/listing_memory.hpp"
#include "files/source_names.hpp"

namespace adapter {

namespace {

// Directories a warm-up holds open at most besides its root, however deep the tree: those
// further up are opened again when the walk comes back to them (DirectoryChain).
constexpr std::size_t k_most_held_directories = 64;
// What a directory's node costs beside its items: the node and its entry in the table of nodes.
constexpr std::size_t k_node_bytes = 96;
// A directory's entries are counted against the budget this often while it is listed, so that
// one huge directory is counted before it is all in memory.
constexpr std::uint64_t k_entries_per_count = 1024;

void append_name_as_text(std::string& path, std::string_view name) {
  if (is_valid_utf8(name)) {
    append_path_name(path, name);
  } else {
    append_path_name(path, to_lossy_utf8(name));
  }
}

// A depth-first walk with an explicit stack, so that the depth of a tree costs heap, not the
// serving thread's stack. Each directory is listed once, whole, as the walk enters it: its
// files are looked at then, and what it held is kept. So the walk holds a directory open only
// while it still has directories or links of it to enter, and no more of those than
// DirectoryChain allows; reached again through another link, a directory is walked from what
// its listing held, with no system call, so a graph of links costs its visits in memory only
// and the bound on them ends it quickly. What the walk keeps counts against the budget.
// `path_` holds the text of the entry being looked at; each frame remembers how much of it
// names its own directory.
class WarmupWalk {
 public:
  WarmupWalk(const WalkRoot& root, ListingMemory& memory, const WarmupSourceVisitor& on_file)
      : root_(root.place.root),
        raw_(root.place.path),
        on_file_(on_file),
        bound_(root.bound),
        memory_(memory),
        descriptors_(root.descriptors) {}

  Result<void> run(const std::string& directory) {
    path_ = to_lossy_utf8(directory);
    prefix_length_ = warmup_path_prefix(directory).size();
    root_fd_.reset(open_place(Place{root_, raw_}, O_RDONLY | O_DIRECTORY));
    if (!root_fd_) {
      if (errno == EXDEV) return fail(outside_root_text(directory));
      return listing_failure(errno);
    }
    struct stat metadata;
    if (fstat(root_fd_.get(), &metadata) != 0) return listing_failure(errno);
    chain_.emplace(root_fd_.get(), k_most_held_directories, descriptors_,
                   [this](int parent, std::size_t level) { return reopen(parent, level); });
    Node& root = new_node(file_id_of(metadata));
    if (Result<void> listed = list(root, root_fd_.get()); !listed) return listed;
    push(root, nullptr, false);

    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next_item == top.node->items.size()) {
        leave();
        continue;
      }
      Item& item = top.node->items[top.next_item++];
      path_.resize(top.path_length);
      append_name_as_text(path_, name_of(item));
      if (is_confined()) {
        raw_.resize(top.raw_length);
        if (raw_ == ".") raw_.clear();
        append_path_name(raw_, name_of(item));
      }
      if (Result<void> reached = reach(top, item); !reached) return reached;
    }
    return {};
  }

 private:
  struct Node;
  enum class ItemKind : std::uint8_t {
    file,        // a warm-up source, with its stamp
    to_open,     // listed as a directory; not reached yet
    to_resolve,  // a link: a directory or a warm-up source; not reached yet
    directory,   // reached: `directory`
    left_out,    // reached: not part of the tree after all
  };
  struct Item {
    std::uint32_t name_offset;  // into names_, the name as the listing gave it
    std::uint16_t name_length;
    ItemKind kind;
    Node* directory = nullptr;
    std::int64_t modified_seconds = 0;
  };
  struct Node {
    bool on_path = false;
    std::uint64_t entries = 0;  // every entry its listing held
    std::vector<Item> items;    // its directories, links and warm-up sources, in listing order
  };
  // A directory on the walk's path. Those walked for the first time come first: the root,
  // then each entered through an item of the one before it, and each of them but the root is
  // a level of chain_ (one fewer than its place on the stack). Those walked again from what
  // their listing held come after, and need no descriptor.
  struct Frame {
    Node* node;
    std::size_t path_length;
    std::size_t raw_length;
    const Item* entered_by;  // in the frame before; null for the root and for walks again
    bool through_link;       // entered by following a link
    std::size_t next_item = 0;
    std::size_t to_reach = 0;  // first walks: items still to open or resolve
  };

  bool is_confined() const { return root_ != nullptr; }

  std::string_view name_of(const Item& item) const {
    return std::string_view(names_).substr(item.name_offset, item.name_length);
  }

  Failure listing_failure(int error_number) const {
    return fail("read_dir failed for " + path_ + ": " + os_error_text(error_number));
  }

  // Counts what the walk keeps now against the budget, with `listing` bytes of items of the
  // directory being listed.
  Result<void> count_memory(std::size_t listing = 0) {
    const std::size_t kept = names_.capacity() + items_bytes_ + listing +
                             storage_.size() * k_node_bytes + stack_.capacity() * sizeof(Frame);
    if (kept > counted_) {
      if (!memory_.grow(kept - counted_)) return fail(listing_over_budget_text());
      counted_ = kept;
    }
    return {};
  }

  Node& new_node(FileId id) {
    Node& node = storage_.emplace_back();
    nodes_.emplace(id, &node);
    return node;
  }

  // Lists the directory open as `fd` (which stays open) whole into `node`: its warm-up sources
  // with their stamps, and its directories and links to reach later.
  Result<void> list(Node& node, int fd) {
    Descriptor copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));  // the listing closes its own
    if (!copy) return listing_failure(errno);
    DirectoryListing listing = DirectoryListing::adopt(std::move(copy));
    if (!listing.is_open()) return listing_failure(listing.error_number());
    const auto items_bytes = [&node] { return node.items.capacity() * sizeof(Item); };
    const std::size_t items_before = items_bytes();
    while (const dirent* entry = listing.next()) {
      if (++node.entries % k_entries_per_count == 0) {
        if (Result<void> counted = count_memory(items_bytes() - items_before); !counted) {
          return counted;
        }
      }
      const char* name = entry->d_name;
      struct stat own;  // the entry's own metadata, when it has been read already
      const unsigned char type = entry_type(listing.descriptor(), name, entry->d_type, &own);
      if (type == DT_DIR) {
        remember(node, name, ItemKind::to_open, 0);
        continue;
      }
      if (type == DT_LNK) {
        remember(node, name, ItemKind::to_resolve, 0);
        continue;
      }
      if (!is_warmup_source_name(name)) continue;
      const bool have_own = entry->d_type == DT_UNKNOWN && type != DT_UNKNOWN;
      if (!have_own && fstatat(listing.descriptor(), name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone between the listing and this look: it is no longer part of the tree.
        if (errno == ENOENT) continue;
        return fail("read_dir entry failed: " + os_error_text(errno));
      }
      remember(node, name, ItemKind::file, own.st_mtim.tv_sec);
    }
    if (const int error_number = listing.error_number(); error_number != 0) {
      return fail("read_dir entry failed: " + os_error_text(error_number));
    }
    items_bytes_ += items_bytes() - items_before;
    return count_memory();
  }

  void remember(Node& node, std::string_view name, ItemKind kind, std::int64_t modified_seconds) {
    if (names_.size() > std::numeric_limits<std::uint32_t>::max() - name.size()) {
      throw std::length_error("warm-up walk above 4 GiB of names");
    }
    node.items.push_back(Item{static_cast<std::uint32_t>(names_.size()),
                              static_cast<std::uint16_t>(name.size()), kind, nullptr,
                              modified_seconds});
    names_.append(name);
  }

  void push(Node& node, const Item* entered_by, bool through_link) {
    node.on_path = true;
    Frame frame{&node, path_.size(), raw_.size(), entered_by, through_link};
    if (entered_by != nullptr || stack_.empty()) {
      for (const Item& item : node.items) {
        frame.to_reach += item.kind == ItemKind::to_open || item.kind == ItemKind::to_resolve;
      }
    }
    stack_.push_back(frame);
  }

  void leave() {
    const Frame& top = stack_.back();
    top.node->on_path = false;
    if (top.entered_by != nullptr) chain_->leave();
    stack_.pop_back();
  }

  // The descriptor of the directory that `frame`, the top one, was listed from.
  int descriptor_of(const Frame& frame) {
    return frame.entered_by == nullptr ? root_fd_.get() : chain_->deepest();
  }

  // Opens a level of chain_ again as the walk first entered it: by its name below the
  // directory before it, or through the same link.
  int reopen(int parent, std::size_t level) const {
    const Frame& frame = stack_[level + 1];
    const std::string name(name_of(*frame.entered_by));
    if (!frame.through_link) {
      return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (!is_confined()) return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = open_below(parent, name, O_RDONLY | O_DIRECTORY, Links::follow);
    if (fd >= 0 || errno != EXDEV) return fd;
    return open_beneath(*root_, raw_.substr(0, frame.raw_length), O_RDONLY | O_DIRECTORY);
  }

  // A directory whose listing is held already: skipped when the walk is inside it (a link
  // back would never end), else walked again from what its listing held.
  Result<void> reenter(Node& node) {
    if (node.on_path) return {};
    repeated_ += node.entries;
    if (repeated_ > bound_) return fail(walk_bound_text(bound_));
    push(node, nullptr, false);
    return {};
  }

  Result<void> hand_over(Item& item, std::int64_t modified_seconds) {
    item.kind = ItemKind::file;
    item.modified_seconds = modified_seconds;
    return on_file_(std::string_view(path_).substr(prefix_length_), modified_seconds);
  }

  // The item that `path_` names, of the directory of `top`.
  Result<void> reach(Frame& top, Item& item) {
    switch (item.kind) {
      case ItemKind::file:
        return on_file_(std::string_view(path_).substr(prefix_length_), item.modified_seconds);
      case ItemKind::directory:
        return reenter(*item.directory);
      case ItemKind::left_out:
        return {};
      case ItemKind::to_open:
      case ItemKind::to_resolve:
        break;
    }
    --top.to_reach;
    const int parent = descriptor_of(top);
    if (parent < 0) {
      // A directory let go and opened again that is no longer the one listed: the tree moved.
      path_.resize(top.path_length);
      if (errno == EAGAIN) return fail("read_dir failed for " + path_ + ": " + k_moved_text);
      return listing_failure(errno);
    }
    const std::string name(name_of(item));
    if (item.kind == ItemKind::to_open) {
      Descriptor fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) return enter_child(top, item, std::move(fd), false);
      if (errno != ELOOP && errno != ENOTDIR) return listing_failure(errno);
      // Replaced since the listing: what stands there now decides.
      struct stat own;
      if (fstatat(parent, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail("read_dir entry failed: " + os_error_text(errno));
        item.kind = ItemKind::left_out;
        return {};
      }
      const unsigned char type = static_cast<unsigned char>(IFTODT(own.st_mode));
      if (type != DT_LNK) {
        // Swapped back and forth meanwhile, a directory is no longer as listed.
        if (type == DT_DIR || !is_warmup_source_name(name.c_str())) {
          item.kind = ItemKind::left_out;
          return {};
        }
        return hand_over(item, own.st_mtim.tv_sec);
      }
    }
    bool left_out = false;
    Descriptor target = resolve_link(parent, name.c_str(), left_out);
    if (!left_out && target) {
      Descriptor fd(openat(target.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return listing_failure(errno);
      target.reset();
      return enter_child(top, item, std::move(fd), true);
    }
    if (left_out || !is_warmup_source_name(name.c_str())) {
      item.kind = ItemKind::left_out;
      return {};
    }
    struct stat own;
    if (fstatat(parent, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail("read_dir entry failed: " + os_error_text(errno));
      item.kind = ItemKind::left_out;
      return {};
    }
    return hand_over(item, own.st_mtim.tv_sec);
  }

  // A link below the root, resolved as the directory or other file it leads to: the directory
  // (O_PATH), or nothing when it is not one. Nothing either, and `left_out` set, when confined
  // and it leads outside the root or loops.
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

  // `fd` is the directory that `path_` names, reached from `parent` through `item`. The edge is
  // kept whether the directory is entered, walked again or skipped: walked again later, the
  // parent meets it in the same place and decides anew.
  Result<void> enter_child(Frame& parent, Item& item, Descriptor fd, bool through_link) {
    struct stat metadata;
    if (fstat(fd.get(), &metadata) != 0) return listing_failure(errno);
    const FileId id = file_id_of(metadata);
    item.kind = ItemKind::directory;
    if (const auto found = nodes_.find(id); found != nodes_.end()) {
      item.directory = found->second;
      return reenter(*found->second);
    }
    Node& child = new_node(id);
    item.directory = &child;
    if (Result<void> listed = list(child, fd.get()); !listed) return listed;
    const bool parent_done = parent.to_reach == 0;
    const bool parent_is_root = parent.entered_by == nullptr;
    push(child, &item, through_link);
    // Held only while it has more to enter: a chain of directories costs one descriptor.
    chain_->enter(stack_.back().to_reach > 0 ? std::move(fd) : Descriptor(), id);
    if (parent_done && !parent_is_root) chain_->let_go(chain_->depth() - 2);
    return {};
  }

  static constexpr const char* k_moved_text = "the directory was moved or replaced during the walk";

  const AllowedRoot* root_;
  std::string raw_;  // confined: the entry's path below the root, as bytes
  const WarmupSourceVisitor& on_file_;
  const std::uint64_t bound_;
  ListingMemory& memory_;
  std::size_t counted_ = 0;      // of what the walk keeps, counted in memory_
  std::size_t items_bytes_ = 0;  // of the items of every node
  DescriptorAllowance* descriptors_;
  Descriptor root_fd_;
  std::optional<DirectoryChain> chain_;  // below root_fd_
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

Result<void> walk_warmup_sources(const WalkRoot& root, ListingMemory& memory,
                                 const WarmupSourceVisitor& on_file) {
  return WarmupWalk(root, memory, on_file).run(root.text);
}

Result<void> walk_warmup_sources(const WalkRoot& root, const WarmupSourceVisitor& on_file) {
  ListingMemory memory(root.budget);
  return walk_warmup_sources(root, memory, on_file);
}

}  // namespace adapter
