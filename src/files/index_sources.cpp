#include "files/index_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "files/directory_listing.hpp"
#include "files/source_names.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_invalid_utf8 = "stream did not contain valid UTF-8";
// A reader keeps its buffer between files, but not one this large: a single huge file should
// not pin its size in every thread for the life of the process.
constexpr std::size_t k_kept_buffer_bytes = std::size_t{16} << 20;

std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One directory of the tree, listed whole. Listing closes the directory before anything
// below it is opened, so that the walk holds few descriptors however deep the tree is.
struct Directory {
  std::string path;      // to open it by
  std::string relative;  // below the root
  struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;  // as the listing or lstat tells
    Directory* directory = nullptr;   // for a directory, once the level below is set up
  };
  std::vector<Entry> entries;  // in the order the system lists them

  void list() {
    {
      DirectoryListing listing = DirectoryListing::open(path);
      if (!listing.is_open()) return;  // cannot be listed: left out with what lies below
      while (const dirent* entry = listing.next())
        entries.push_back({entry->d_name, entry->d_type});
    }
    for (Entry& entry : entries) {
      if (entry.type != DT_UNKNOWN) continue;
      // One that has vanished since the listing stays unknown, and is left out.
      entry.type = entry_type(AT_FDCWD, child_path(entry.name).c_str(), DT_UNKNOWN);
    }
  }

  std::string child_path(std::string_view name) const {
    std::string child = path;
    append_path_name(child, name);
    return child;
  }

  std::string child_relative(std::string_view name) const {
    std::string child = relative;
    append_path_name(child, name);
    return child;
  }

  // Appends the selected files below this directory in walk order: each directory's entries
  // in listing order, a directory's contents right after it. A loop, not recursion: trees may
  // be deeper than the stack.
  void collect(std::vector<SourceFile>& files) const {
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
      } else if ((entry.type == DT_REG || entry.type == DT_LNK) &&
                 is_index_source_name(entry.name)) {
        files.push_back({directory->child_relative(entry.name), entry.type == DT_LNK});
      }
    }
  }
};

// Reads whole source files into a buffer it keeps for the next file. Not thread-safe: one per
// thread.
class SourceReader {
 public:
  // The content, valid UTF-8 and valid until the next call; nothing when the path is not a
  // regular file (any more); or the system's error text, or "stream did not contain valid
  // UTF-8".
  Result<std::optional<std::string_view>> read(const std::string& path, bool needs_stat);

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

Result<std::optional<std::string_view>> SourceReader::read(const std::string& path,
                                                           bool needs_stat) {
  if (needs_stat) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  }
  if (capacity_ > k_kept_buffer_bytes) {
    buffer_.reset();
    capacity_ = 0;
  }
  // Non-blocking: should a FIFO or a device replace the file after the listing, opening it must
  // not wait for a writer; fstat then tells it apart.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;  // gone since the listing
    return fail(os_error_text(error));
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    return fail(os_error_text(error));
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // One byte more than the size, so that the end is seen without another growth; a file that
  // grows while it is read is still read whole.
  const auto wanted = static_cast<std::size_t>(status.st_size) + 1;
  if (capacity_ < wanted) {
    buffer_.reset(new char[wanted]);
    capacity_ = wanted;
  }
  std::size_t length = 0;
  for (;;) {
    if (length == capacity_) {
      std::unique_ptr<char[]> larger(new char[capacity_ * 2]);
      std::memcpy(larger.get(), buffer_.get(), length);
      buffer_ = std::move(larger);
      capacity_ *= 2;
    }
    const ssize_t n = ::read(fd, buffer_.get() + length, capacity_ - length);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      return fail(os_error_text(error));
    }
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  const std::string_view text(buffer_.get(), length);
  if (!is_valid_utf8(text)) return fail(std::string(k_invalid_utf8));
  return std::optional<std::string_view>(text);
}

std::string source_path(const std::string& root, const SourceFile& file) {
  if (file.relative.empty()) return root;
  std::string path = root;
  append_path_name(path, file.relative);
  return path;
}

}  // namespace

std::vector<SourceFile> list_source_files(const std::string& root, WorkerPool& pool) {
  std::vector<SourceFile> files;
  // A text with a NUL byte names no file. Cut at the NUL it would name another one, and every
  // directory below it would list that one again, without end.
  if (root.find('\0') != std::string::npos) return files;
  struct stat status;
  if (stat(root.c_str(), &status) != 0) return files;
  if (S_ISREG(status.st_mode) && is_index_source_name(last_name(root))) {
    files.push_back({"", false});
  }
  if (!S_ISDIR(status.st_mode)) return files;
  // The tree is listed a level at a time, the directories of a level in parallel; the order of
  // the walk comes from the listings alone, so it is the same as a sequential walk's.
  std::deque<Directory> directories;
  directories.push_back({root, "", {}});
  std::vector<Directory*> level = {&directories.back()};
  while (!level.empty()) {
    pool.parallel_for(level.size(), [&](std::size_t i) { level[i]->list(); });
    std::vector<Directory*> below;
    for (Directory* directory : level) {
      for (Directory::Entry& entry : directory->entries) {
        if (entry.type != DT_DIR) continue;
        directories.push_back(
            {directory->child_path(entry.name), directory->child_relative(entry.name), {}});
        entry.directory = &directories.back();
        below.push_back(entry.directory);
      }
    }
    level = std::move(below);
  }
  directories.front().collect(files);
  return files;
}

Result<std::optional<SourcePart>> read_source_part(const std::string& root, const SourceFile& file,
                                                   const LinkCheck& admits_link, std::size_t size,
                                                   std::size_t offset, std::size_t length) {
  const std::string path = source_path(root, file);
  if (file.needs_stat && admits_link && !admits_link(path)) return std::nullopt;
  if (offset > size) return std::nullopt;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    return fail(os_error_text(error));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat status;
  if (fstat(fd, &status) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != size) {
    return std::nullopt;
  }
  // From the byte before `offset`, which must end a line.
  const std::size_t from = offset > 0 ? offset - 1 : 0;
  std::string bytes;
  for (std::size_t wanted = std::max<std::size_t>(length, 1);; wanted *= 2) {
    const std::size_t end = std::min(size, offset + std::min(wanted, size - offset));
    const std::size_t had = bytes.size();
    bytes.resize(end - from);
    for (std::size_t at = had; at < bytes.size();) {
      const ssize_t n = pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(from + at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) return std::nullopt;  // shorter than it was
      at += static_cast<std::size_t>(n);
    }
    if (offset > 0 && bytes[0] != '\n') return std::nullopt;
    if (end == size || bytes.find('\n', offset - from) != std::string::npos) break;
  }
  SourcePart part;
  part.reaches_end = from + bytes.size() == size;
  std::size_t stop = bytes.size();
  if (!part.reaches_end) stop = bytes.rfind('\n') + 1;
  part.text.assign(bytes, offset - from, stop - (offset - from));
  if (!is_valid_utf8(part.text)) return fail(std::string(k_invalid_utf8));
  return std::optional<SourcePart>(std::move(part));
}

Result<std::optional<std::string_view>> read_source_file(const std::string& root,
                                                         const SourceFile& file,
                                                         const LinkCheck& admits_link) {
  const std::string path = source_path(root, file);
  if (file.needs_stat && admits_link && !admits_link(path)) return std::nullopt;
  thread_local SourceReader reader;
  return reader.read(path, file.needs_stat);
}

}  // namespace adapter
