#include "files/warmup_sources.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <unordered_set>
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

// A depth-first walk with an explicit stack of open listings, so that the depth of a tree costs
// heap, not the serving thread's stack. `path_` holds the text of the entry being looked at; each
// open listing remembers how much of it names its own directory.
class WarmupWalk {
 public:
  WarmupWalk(const WarmupSourceVisitor& on_file, const LinkCheck& admits_link)
      : on_file_(on_file), admits_link_(admits_link) {}

  Result<void> run(const std::string& directory) {
    path_ = to_lossy_utf8(directory);
    prefix_length_ = warmup_path_prefix(directory).size();
    if (Result<void> entered = enter(DirectoryListing::open(directory)); !entered) {
      return entered;
    }

    while (!stack_.empty()) {
      OpenListing& top = stack_.back();
      const dirent* entry = top.listing.next();
      if (entry == nullptr) {
        if (const int error_number = top.listing.error_number(); error_number != 0) {
          return fail("read_dir entry failed: " + os_error_text(error_number));
        }
        leave();
        continue;
      }
      path_.resize(top.path_length);
      append_name_as_text(path_, entry->d_name);
      if (Result<void> visited = visit(top.listing.descriptor(), entry->d_name, entry->d_type);
          !visited) {
        return visited;
      }
    }
    return {};
  }

 private:
  struct OpenListing {
    DirectoryListing listing;
    std::size_t path_length;
    FileId id;
  };

  Result<void> listing_failure(int error_number) const {
    return fail("read_dir failed for " + path_ + ": " + os_error_text(error_number));
  }

  // `listing` was opened for `path_`.
  Result<void> enter(DirectoryListing listing) {
    if (!listing.is_open()) return listing_failure(listing.error_number());
    struct stat metadata;
    if (fstat(listing.descriptor(), &metadata) != 0) return listing_failure(errno);
    const FileId id = file_id_of(metadata);
    // A link back to a directory being walked: following it would never end.
    if (on_current_path_.contains(id)) return {};
    stack_.push_back(OpenListing{std::move(listing), path_.size(), id});
    on_current_path_.insert(id);
    return {};
  }

  void leave() {
    on_current_path_.erase(stack_.back().id);
    stack_.pop_back();
  }

  // `parent` is the descriptor of the directory listing the entry.
  Result<void> visit(int parent, const char* name, unsigned char listed_type) {
    struct stat own;  // the entry's own metadata, when it has been read already
    const unsigned char type = entry_type(parent, name, listed_type, &own);
    const bool have_own = listed_type == DT_UNKNOWN && type != DT_UNKNOWN;
    bool is_directory = type == DT_DIR;
    if (type == DT_LNK) {
      if (admits_link_ && !admits_link_(path_)) return {};
      // A link counts as what it points to; a dangling one is not a directory.
      struct stat target;
      is_directory = fstatat(parent, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    if (is_directory) return enter(DirectoryListing::open_at(parent, name));
    if (!is_warmup_source_name(name)) return {};
    if (!have_own && fstatat(parent, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone between the listing and this look: it is no longer part of the tree.
      if (errno == ENOENT) return {};
      return fail("read_dir entry failed: " + os_error_text(errno));
    }
    on_file_(std::string_view(path_).substr(prefix_length_), own);
    return {};
  }

  const WarmupSourceVisitor& on_file_;
  const LinkCheck& admits_link_;
  std::size_t prefix_length_ = 0;
  std::string path_;
  std::vector<OpenListing> stack_;
  std::unordered_set<FileId, FileIdHash> on_current_path_;
};

}  // namespace

std::string warmup_path_prefix(std::string_view directory) {
  std::string prefix = to_lossy_utf8(directory);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

Result<void> walk_warmup_sources(const std::string& directory, const WarmupSourceVisitor& on_file,
                                 const LinkCheck& admits_link) {
  return WarmupWalk(on_file, admits_link).run(directory);
}

}  // namespace adapter
