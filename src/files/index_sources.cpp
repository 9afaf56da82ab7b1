#include "files/index_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "files/directory_listing.hpp"
#include "files/listing_memory.hpp"
#include "files/source_names.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_invalid_utf8 = "stream did not contain valid UTF-8";
// A directory's entries are counted against the budget this often while it is listed, so that
// one huge directory is counted before it is all in memory.
constexpr std::size_t k_entries_per_count = 1024;
// A thread keeps its read buffer for the next file, but not one larger than this: one large
// file must not pin its size in every worker after its request has ended.
constexpr std::size_t k_kept_buffer_bytes = std::size_t{8} << 20;

// The buffer the calling thread keeps between files; empty while a SourceText holds it.
struct KeptBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};
thread_local KeptBuffer t_kept_buffer;

std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One directory of the tree, listed whole. Listing closes the directory before anything
// below it is opened, so that the walk holds few descriptors however deep the tree is. Each is
// opened by its path below the walk's root descriptor with no link allowed on the way, which
// is exactly the walk's rule (no link is descended) and leaves a directory swapped for a link
// meanwhile out rather than following it. Only what the walk goes on with is kept of a
// listing: its directories and the entries named as index sources, their names back to back.
struct Directory {
  std::string relative;  // below the root, as the bytes came; "" for the root
  struct Entry {
    std::uint32_t name_offset;  // into names
    std::uint16_t name_length;
    unsigned char type = DT_UNKNOWN;  // as the listing or lstat tells
    Directory* directory = nullptr;   // for a directory, once the level below is set up
  };
  std::string names;
  std::vector<Entry> entries;  // in the order the system lists them
  std::optional<FileId> id;    // once listed
  std::uint64_t listed = 0;    // every entry the listing held

  std::string_view name_of(const Entry& entry) const {
    return std::string_view(names).substr(entry.name_offset, entry.name_length);
  }

  // What this directory holds in memory.
  std::size_t bytes() const {
    return sizeof(Directory) + relative.capacity() + names.capacity() +
           entries.capacity() * sizeof(Entry);
  }

  // False when the list passed the whole budget meanwhile.
  bool list(int root, ListingMemory& memory) {
    Descriptor fd(
        open_below(root, relative.empty() ? "." : relative, O_RDONLY | O_DIRECTORY, Links::refuse));
    if (!fd) return true;  // cannot be listed: left out with what lies below
    struct stat metadata;
    if (fstat(fd.get(), &metadata) == 0) id = file_id_of(metadata);
    DirectoryListing listing = DirectoryListing::adopt(std::move(fd));
    if (!listing.is_open()) return true;
    std::size_t counted = 0;
    while (const dirent* entry = listing.next()) {
      ++listed;
      // One that has vanished since the listing stays unknown, and is left out.
      const unsigned char type = entry_type(listing.descriptor(), entry->d_name, entry->d_type);
      const std::string_view name = entry->d_name;
      if (type != DT_DIR && !((type == DT_REG || type == DT_LNK) && is_index_source_name(name))) {
        continue;
      }
      if (names.size() > std::numeric_limits<std::uint32_t>::max() - name.size()) {
        throw std::length_error("directory listing above 4 GiB of names");
      }
      entries.push_back({static_cast<std::uint32_t>(names.size()),
                         static_cast<std::uint16_t>(name.size()), type, nullptr});
      names.append(name);
      // A huge directory is counted as it is listed, not once it is all in memory.
      if (entries.size() % k_entries_per_count == 0) {
        if (!memory.grow(bytes() - counted)) return false;
        counted = bytes();
      }
    }
    return memory.grow(bytes() - counted);
  }

  // The length of `name`'s path below the root, and the path itself appended to `out`.
  std::size_t child_length(std::string_view name) const {
    return relative.empty() ? name.size() : relative.size() + 1 + name.size();
  }
  void append_child(std::string_view name, std::string& out) const {
    out.append(relative);
    if (!relative.empty()) out.push_back('/');
    out.append(name);
  }
  std::string child_relative(std::string_view name) const {
    std::string child;
    child.reserve(child_length(name));
    append_child(name, child);
    return child;
  }

  // Calls visit(directory, entry) for every selected file below this directory in walk order:
  // each directory's entries in listing order, a directory's contents right after it. A loop,
  // not recursion: trees may be deeper than the stack.
  template <typename Visit>
  void collect(const Visit& visit) const {
    std::vector<std::pair<const Directory*, std::size_t>> stack = {{this, 0}};
    while (!stack.empty()) {
      auto& [directory, next] = stack.back();
      if (next == directory->entries.size()) {
        stack.pop_back();
        continue;
      }
      const Entry& entry = directory->entries[next++];
      if (entry.directory != nullptr) {
        stack.emplace_back(entry.directory, 0);
      } else if (entry.type == DT_REG || entry.type == DT_LNK) {
        visit(*directory, entry);
      }
    }
  }
};

bool is_gone(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

}  // namespace

Result<SourceTree> list_source_files(const WalkRoot& root, WorkerPool& pool) {
  SourceTree tree;
  tree.root_ = root;
  // A text with a NUL byte names no file (open_place refuses it): cut at the NUL it would name
  // another one.
  Descriptor probe(open_place(root.place, O_PATH));
  if (!probe) {
    if (errno == EXDEV) return fail(outside_root_text(root.text));
    return tree;
  }
  struct stat status;
  if (fstat(probe.get(), &status) != 0) return tree;
  if (S_ISREG(status.st_mode) && is_index_source_name(last_name(root.text))) {
    tree.files_.push_back({"", false});
  }
  if (!S_ISDIR(status.st_mode)) return tree;
  tree.directory_.reset(openat(probe.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tree.directory_) return tree;
  tree.directory_id_ = file_id_of(status);
  probe.reset();
  const int directory = tree.directory_.get();

  // The tree is listed a level at a time, the directories of a level in parallel; the order of
  // the walk comes from the listings alone, so it is the same as a sequential walk's.
  ListingMemory memory(root.budget);
  std::atomic<bool> over_budget{false};
  std::deque<Directory> directories;
  directories.push_back({});
  std::vector<Directory*> level = {&directories.back()};
  // No link is descended, so only a mount can show the walk one directory twice.
  std::unordered_set<FileId, FileIdHash> listed;
  std::uint64_t repeated = 0;
  while (!level.empty()) {
    pool.parallel_for(level.size(), [&](std::size_t i) {
      if (!over_budget.load(std::memory_order_relaxed) && !level[i]->list(directory, memory)) {
        over_budget = true;
      }
    });
    if (over_budget) return fail(listing_over_budget_text());
    std::vector<Directory*> below;
    for (Directory* listed_directory : level) {
      if (listed_directory->id && !listed.insert(*listed_directory->id).second) {
        repeated += listed_directory->listed;
        if (repeated > root.bound) return fail(walk_bound_text(root.bound));
      }
      for (Directory::Entry& entry : listed_directory->entries) {
        if (entry.type != DT_DIR) continue;
        directories.push_back(
            {listed_directory->child_relative(listed_directory->name_of(entry)), {}, {}, {}, 0});
        entry.directory = &directories.back();
        below.push_back(entry.directory);
      }
    }
    level = std::move(below);
  }

  // The list in one block: every path back to back, and a view of each. It is counted before
  // it is made, while the listings it is made from are still held.
  const Directory& top = directories.front();
  std::size_t count = 0;
  std::size_t path_bytes = 0;
  top.collect([&](const Directory& parent, const Directory::Entry& entry) {
    ++count;
    path_bytes += parent.child_length(parent.name_of(entry)) + 1;
  });
  if (!memory.grow(path_bytes + count * sizeof(SourceFile))) {
    return fail(listing_over_budget_text());
  }
  tree.paths_ = std::make_unique_for_overwrite<char[]>(path_bytes);
  tree.files_.reserve(count);
  std::string path;
  std::size_t at = 0;
  top.collect([&](const Directory& parent, const Directory::Entry& entry) {
    path.clear();
    parent.append_child(parent.name_of(entry), path);
    char* const copy = tree.paths_.get() + at;
    std::copy(path.begin(), path.end(), copy);
    copy[path.size()] = '\0';  // each path is a C string as well
    tree.files_.push_back({std::string_view(copy, path.size()), entry.type == DT_LNK});
    at += path.size() + 1;
  });
  std::size_t listing_bytes = 0;
  for (const Directory& listed_directory : directories) listing_bytes += listed_directory.bytes();
  directories.clear();
  memory.shrink(listing_bytes);
  tree.memory_ = memory.settle();
  return tree;
}

void SourceTree::close_root() {
  if (directory_id_) directory_.reset();
}

Result<void> SourceTree::reopen_root() {
  if (!directory_id_ || directory_) return {};
  Descriptor probe(open_place(root_.place, O_PATH));
  if (!probe && errno == EXDEV) return fail(outside_root_text(root_.text));
  struct stat status;
  if (probe && fstat(probe.get(), &status) == 0 && file_id_of(status) == *directory_id_) {
    directory_.reset(openat(probe.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory_) return {};
  }
  return fail("root directory moved or replaced while its map was written: " +
              to_lossy_utf8(root_.text));
}

SourceText::SourceText(SourceText&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)),
      version_(other.version_) {}

SourceText::~SourceText() {
  if (buffer_ == nullptr || capacity_ > k_kept_buffer_bytes) return;
  if (capacity_ <= t_kept_buffer.capacity) return;
  t_kept_buffer.data = std::move(buffer_);
  t_kept_buffer.capacity = capacity_;
}

namespace {

// A listed file opened for reading below the walk's root descriptor, with what fstat says of
// it: nothing when it is gone since the listing, is not a regular file (any more), or is a link
// that leads, confined, outside the allowed root.
Result<std::optional<Descriptor>> open_source(const WalkRoot& root, int directory,
                                              const SourceFile& file, struct stat& status) {
  // Non-blocking: should a FIFO or a device replace the file after the listing, opening it must
  // not wait for a writer; fstat then tells it apart.
  constexpr int k_read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  Descriptor fd;
  if (file.relative.empty()) {
    fd.reset(open_place(root.place, k_read_flags));
    if (!fd && errno == EXDEV) return fail(outside_root_text(root.text));
  } else if (!file.needs_stat) {
    // The listing saw a file: a link found in its place now is not followed.
    fd.reset(open_below(directory, file.relative.data(), k_read_flags, Links::refuse));
    if (!fd && (errno == ELOOP || errno == EXDEV)) return std::nullopt;
  } else {
    // A link, followed as the system does unconfined; confined, below the walk's root, else
    // below the allowed root, and left out when it leads further.
    const auto open_link = [&](int flags) {
      if (root.place.root == nullptr) return openat(directory, file.relative.data(), flags);
      int opened = open_below(directory, file.relative.data(), flags, Links::follow);
      if (opened < 0 && errno == EXDEV) {
        opened = open_beneath(*root.place.root, place_below(root.place, file.relative).path, flags);
      }
      return opened;
    };
    // Only a regular file is opened for reading: opening a device can do more than read.
    Descriptor target(open_link(O_PATH | O_CLOEXEC));
    struct stat target_status;
    if (!target || fstat(target.get(), &target_status) != 0 || !S_ISREG(target_status.st_mode)) {
      return std::nullopt;
    }
    fd.reset(open_link(k_read_flags | O_CLOEXEC));
    if (!fd && (errno == ELOOP || errno == EXDEV)) return std::nullopt;
  }
  if (!fd) {
    if (is_gone(errno)) return std::nullopt;  // gone since the listing
    return fail(os_error_text(errno));
  }
  if (fstat(fd.get(), &status) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return std::optional<Descriptor>(std::move(fd));
}

SourceVersion version_of(const struct stat& status) {
  const auto ns = [](const timespec& at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
  };
  return SourceVersion{file_id_of(status), static_cast<std::uint64_t>(status.st_size),
                       ns(status.st_mtim), ns(status.st_ctim)};
}

}  // namespace

Result<std::optional<SourceText>> read_source_file(const SourceTree& tree, const SourceFile& file,
                                                   WriteCheck check) {
  struct stat status;
  Result<std::optional<Descriptor>> opened =
      open_source(tree.root_, tree.directory_.get(), file, status);
  if (!opened) return std::move(opened).failure();
  if (!*opened) return std::nullopt;
  const Descriptor& fd = **opened;
  if (static_cast<std::uint64_t>(status.st_size) > k_max_source_bytes) {
    return fail(os_error_text(EFBIG));
  }

  SourceText content(std::move(t_kept_buffer.data), std::exchange(t_kept_buffer.capacity, 0), 0);
  // One byte more than the size, so that the end is seen without another growth; a file that
  // grows while it is read is still read whole, up to the bound.
  constexpr std::size_t k_largest_buffer = static_cast<std::size_t>(k_max_source_bytes) + 1;
  const auto wanted = static_cast<std::size_t>(status.st_size) + 1;
  if (content.capacity_ < wanted) {
    content.buffer_.reset();  // before the larger one, so that both are never held at once
    content.buffer_.reset(new char[wanted]);
    content.capacity_ = wanted;
  }
  for (;;) {
    if (content.length_ == content.capacity_) {
      if (content.capacity_ >= k_largest_buffer) return fail(os_error_text(EFBIG));
      const std::size_t larger = std::min(k_largest_buffer, content.capacity_ * 2);
      std::unique_ptr<char[]> grown(new char[larger]);
      std::memcpy(grown.get(), content.buffer_.get(), content.length_);
      content.buffer_ = std::move(grown);
      content.capacity_ = larger;
    }
    const ssize_t n = ::read(fd.get(), content.buffer_.get() + content.length_,
                             content.capacity_ - content.length_);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    content.length_ += static_cast<std::size_t>(n);
    // Read short of the buffer at the size fstat gave, the file ends there: asking again would
    // only return 0, one system call more per file of a walk. A file that has grown since fills
    // the buffer and is read on.
    if (content.length_ == static_cast<std::size_t>(status.st_size) &&
        content.length_ < content.capacity_) {
      break;
    }
  }
  if (content.length_ > k_max_source_bytes) return fail(os_error_text(EFBIG));
  if (!is_valid_utf8(content.text())) return fail(std::string(k_invalid_utf8));
  content.version_ = version_of(status);
  // Written while it was read: the text is what the read saw, and a later read compares with
  // the file as it is now, which this text may be only in part.
  if (content.length_ != static_cast<std::size_t>(status.st_size) ||
      (check == WriteCheck::after_read &&
       (fstat(fd.get(), &status) != 0 || !(version_of(status) == content.version_)))) {
    content.version_.size = content.length_;
    content.version_.modified_ns = -1;
  }
  return std::optional<SourceText>(std::move(content));
}

Result<std::optional<SourcePart>> read_source_part(const SourceTree& tree, const SourceFile& file,
                                                   const SourceVersion& version, std::size_t offset,
                                                   std::size_t length) {
  const auto size = static_cast<std::size_t>(version.size);
  if (offset > size) return std::nullopt;
  struct stat status;
  Result<std::optional<Descriptor>> opened =
      open_source(tree.root_, tree.directory_.get(), file, status);
  if (!opened) return std::move(opened).failure();
  if (!*opened) return std::nullopt;
  const int fd = (*opened)->get();
  if (!(version_of(status) == version)) return std::nullopt;
  // From the byte before `offset`, which must end a line.
  const std::size_t from = offset > 0 ? offset - 1 : 0;
  std::string bytes;
  for (std::size_t wanted = std::max<std::size_t>(length, 1);; wanted *= 2) {
    const std::size_t end = std::min(size, offset + std::min(wanted, size - offset));
    const std::size_t had = bytes.size();
    bytes.resize(end - from);
    for (std::size_t at = had; at < bytes.size();) {
      const ssize_t n =
          pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(from + at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) return std::nullopt;  // shorter than it was
      at += static_cast<std::size_t>(n);
    }
    if (offset > 0 && bytes[0] != '\n') return std::nullopt;
    if (end == size || bytes.find('\n', offset - from) != std::string::npos) break;
  }
  // Written to while the part was read: what was read may be of two versions.
  if (fstat(fd, &status) != 0 || !(version_of(status) == version)) return std::nullopt;
  SourcePart part;
  part.reaches_end = from + bytes.size() == size;
  std::size_t stop = bytes.size();
  if (!part.reaches_end) stop = bytes.rfind('\n') + 1;
  part.text.assign(bytes, offset - from, stop - (offset - from));
  if (!is_valid_utf8(part.text)) return fail(std::string(k_invalid_utf8));
  return std::optional<SourcePart>(std::move(part));
}

}  // namespace adapter
