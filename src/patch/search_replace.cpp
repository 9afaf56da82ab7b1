#include "patch/search_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_backup_suffix = ".tessmend.bak";
constexpr std::string_view k_temp_name_stem = ".tessmend-";
constexpr std::string_view k_temp_name_pattern = ".tessmend-XXXXXX";
// Neither a target nor a result may be larger: the whole target is held in memory, and a result
// is refused before its backup is written, so a runaway replacement cannot fill the disk.
constexpr std::uint64_t k_max_file_bytes = std::uint64_t{1} << 30;
// The patched content goes to its file in pieces gathered up to this size, never whole.
constexpr std::size_t k_write_buffer_bytes = std::size_t{1} << 20;

Failure os_failure(int error_number) { return fail(os_error_text(error_number)); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now, so that a deferred write error (network file systems report them here) is seen.
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return os_failure(errno);
    return {};
  }

 private:
  int fd_;
};

struct TargetFile {
  std::string content;
  struct stat metadata {};
};

Result<TargetFile> read_target(const std::string& resolved) {
  // Non-blocking so that a FIFO at the target cannot stall the worker before it is refused.
  FileDescriptor fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return os_failure(errno);
  TargetFile file;
  if (::fstat(fd.get(), &file.metadata) != 0) return os_failure(errno);
  if (S_ISDIR(file.metadata.st_mode)) return os_failure(EISDIR);
  // A device or FIFO has no content to replace and may never end.
  if (!S_ISREG(file.metadata.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::uint64_t>(file.metadata.st_size);
  if (size > k_max_file_bytes) return os_failure(EFBIG);

  // One byte more than the size, so that a file that grew since fstat shows it at once; it may
  // grow only up to the bound.
  constexpr std::size_t k_min_growth = 64 * 1024;
  constexpr std::size_t k_max_buffer = static_cast<std::size_t>(k_max_file_bytes) + 1;
  std::string& content = file.content;
  content.resize(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled == k_max_buffer) return os_failure(EFBIG);
      content.resize(std::min(k_max_buffer, content.size() + std::max(k_min_growth, filled)));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > k_max_file_bytes) return os_failure(EFBIG);
  content.resize(filled);
  return file;
}

// Where the next occurrence of `search` at or after `from` begins, or npos. memmem (linear for
// any search text) runs over a bounded window at a time: the sanitizers check the whole range of
// every call, which over a long content with many occurrences would take quadratic time.
std::size_t find_next(std::string_view content, std::size_t from, std::string_view search) {
  constexpr std::size_t k_window = 64 * 1024;
  while (from < content.size() && content.size() - from >= search.size()) {
    const std::size_t length = std::min(content.size() - from, k_window + search.size() - 1);
    if (const void* hit = ::memmem(content.data() + from, length, search.data(), search.size())) {
      return static_cast<std::size_t>(static_cast<const char*>(hit) - content.data());
    }
    from += k_window;  // the window held every start before this one
  }
  return std::string_view::npos;
}

std::uint64_t count_occurrences(std::string_view content, std::string_view search) {
  std::uint64_t count = 0;
  for (std::size_t at = find_next(content, 0, search); at != std::string_view::npos;
       at = find_next(content, at + search.size(), search)) {
    ++count;
  }
  return count;
}

// The size of the content once every occurrence is replaced, or nothing when it would pass the
// bound.
std::optional<std::uint64_t> patched_size(std::uint64_t content_size, std::string_view search,
                                          std::string_view replace, std::uint64_t count) {
  // count * search.size() <= content_size, so only the grown part can overflow.
  std::uint64_t inserted = 0;
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(count, replace.size(), &inserted) ||
      __builtin_add_overflow(content_size - count * search.size(), inserted, &size) ||
      size > k_max_file_bytes) {
    return std::nullopt;
  }
  return size;
}

// The text up to and including the last separator, or empty for a bare name (the working
// directory). Temporary files go there so that the final rename never crosses file systems.
std::string directory_prefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// The final component is whatever follows the last separator, so the directory part as written
// (its separators included, and already ending in one) followed by the backup name is the target
// text itself followed by the suffix.
std::string backup_path_of(const std::string& target) {
  return target + std::string(k_backup_suffix);
}

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return os_failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Gathers small pieces into few writes; a piece as large as the buffer goes to the file as it is.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) {}

  Result<void> append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > k_write_buffer_bytes) {
      if (Result<void> flushed = flush(); !flushed) return flushed;
      if (bytes.size() >= k_write_buffer_bytes) return write_all(fd_, bytes);
    }
    if (buffer_.capacity() == 0) buffer_.reserve(k_write_buffer_bytes);
    buffer_.append(bytes);
    return {};
  }

  Result<void> flush() {
    Result<void> written = write_all(fd_, buffer_);
    buffer_.clear();
    return written;
  }

 private:
  int fd_;
  std::string buffer_;
};

// Writes `content` with every occurrence of `search` replaced, piece by piece, so that memory
// holds the content read and one buffer however large the result grows.
Result<void> write_replaced(int fd, std::string_view content, std::string_view search,
                            std::string_view replace) {
  BufferedWriter out(fd);
  std::size_t from = 0;
  for (std::size_t at = find_next(content, 0, search); at != std::string_view::npos;
       at = find_next(content, from, search)) {
    if (Result<void> kept = out.append(content.substr(from, at - from)); !kept) return kept;
    if (Result<void> put = out.append(replace); !put) return put;
    from = at + search.size();
  }
  if (Result<void> rest = out.append(content.substr(from)); !rest) return rest;
  return out.flush();
}

// A rename is durable only once its directory is flushed; without this a power loss could bring
// back an older backup beside a target that was already patched.
Result<void> sync_directory(const std::string& prefix) {
  FileDescriptor dir(
      ::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_failure(errno);
  // Some file systems cannot flush a directory at all; that is no reason to fail the patch.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return os_failure(errno);
  return dir.close();
}

std::string random_temp_name(const std::string& prefix) {
  constexpr std::string_view k_letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  std::uint64_t bits = (static_cast<std::uint64_t>(source()) << 32) | source();
  std::string name = prefix + std::string(k_temp_name_stem);
  for (int i = 0; i < 8; ++i, bits /= k_letters.size()) name += k_letters[bits % k_letters.size()];
  return name;
}

// A new file in a directory, written before it replaces its destination. Where the file system
// allows it the file has no name until it is complete, so that a process killed while writing
// leaves nothing behind; elsewhere it has a temporary name from the start. Either way the
// temporary name is removed when the file is dropped before `commit` succeeds.
class PendingFile {
 public:
  static Result<PendingFile> create(const std::string& prefix) {
    const std::string directory = prefix.empty() ? "." : prefix;
    // Owner-only until the caller gives it the bits of the file it replaces.
    const int unnamed = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) return PendingFile(unnamed, prefix, std::string());
    // Refused by the file system (EOPNOTSUPP), or by a kernel that does not know the flag.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_failure(errno);
    std::string temp_path = prefix + std::string(k_temp_name_pattern);
    const int named = ::mkostemp(temp_path.data(), O_CLOEXEC);
    if (named < 0) return os_failure(errno);
    return PendingFile(named, prefix, std::move(temp_path));
  }

  PendingFile(PendingFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        prefix_(std::move(other.prefix_)),
        temp_path_(std::exchange(other.temp_path_, std::string())) {}
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  }

  int fd() const { return fd_; }

  // Flushes the content, names the file and renames it over `destination`.
  Result<void> commit(const std::string& destination) {
    if (::fsync(fd_) != 0) return os_failure(errno);
    if (temp_path_.empty()) {
      if (Result<void> linked = link_name(); !linked) return linked;
    }
    // Closed now, so that a deferred write error (network file systems report them here) is seen.
    if (::close(std::exchange(fd_, -1)) != 0) return os_failure(errno);
    if (::rename(temp_path_.c_str(), destination.c_str()) != 0) return os_failure(errno);
    temp_path_.clear();
    return {};
  }

 private:
  PendingFile(int fd, std::string prefix, std::string temp_path)
      : fd_(fd), prefix_(std::move(prefix)), temp_path_(std::move(temp_path)) {}

  // From here to the rename is the only time a killed process leaves a temporary file behind.
  Result<void> link_name() {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = random_temp_name(prefix_);
      int linked =
          ::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno == ENOENT) {
        // No /proc mounted: linking the descriptor itself needs a privilege instead.
        const int proc_error = errno;
        linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && errno != EEXIST) return os_failure(proc_error);
      }
      if (linked == 0) {
        temp_path_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return os_failure(errno);
    }
    return os_failure(EEXIST);
  }

  int fd_;
  std::string prefix_;
  std::string temp_path_;  // empty while the file has no name
};

// Writes a fresh file in `prefix` with the owner and permission bits of `like`, its content put
// by `write_content(fd)`, flushes it and renames it over `destination`. On failure no temporary
// file remains and `destination` is as it was.
template <typename WriteContent>
Result<void> replace_file(const std::string& prefix, const std::string& destination,
                          const struct stat& like, WriteContent write_content) {
  Result<PendingFile> file = PendingFile::create(prefix);
  if (!file) return fail(std::move(file).error());
  // Ownership first: changing the owner clears set-user-ID bits that fchmod sets.
  if (like.st_uid != ::geteuid() || like.st_gid != ::getegid()) {
    if (::fchown(file->fd(), like.st_uid, like.st_gid) != 0) {
      // Without the privilege the file stays ours, as a newly written file would be.
    }
  }
  if (::fchmod(file->fd(), like.st_mode & 07777) != 0) return os_failure(errno);
  if (Result<void> written = write_content(file->fd()); !written) return written;
  return file->commit(destination);
}

Result<std::string> resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return os_failure(errno);
  return std::string(resolved.get());
}

}  // namespace

PatchLocks::Entry& PatchLocks::acquire(const std::string& key) {
  Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> table_lock(mutex_);
    entry = &entries_[key];  // elements of an unordered_map keep their address on rehash
    ++entry->users;
  }
  entry->mutex.lock();
  return *entry;
}

void PatchLocks::release(const std::string& key, Entry& entry) {
  entry.mutex.unlock();
  std::lock_guard<std::mutex> table_lock(mutex_);
  if (--entry.users == 0) entries_.erase(key);
}

Result<PatchOutcome> apply_search_replace(PatchLocks& locks, const std::string& target,
                                          std::string_view search, std::string_view replace) {
  // The system would read the name only up to the NUL: a different file than the one named.
  if (target.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  Result<std::string> resolved = resolve(target);
  if (!resolved) return fail(std::move(resolved).error());

  // Held from the read to the final rename, so a concurrent patch of the same file can neither
  // read the content this one is about to replace nor have its own result overwritten.
  PatchLocks::Guard guard(locks, *resolved);

  Result<TargetFile> file = read_target(*resolved);
  if (!file) return fail(std::move(file).error());
  if (!is_valid_utf8(file->content)) return fail("stream did not contain valid UTF-8");

  PatchOutcome outcome;
  outcome.target_file = target;
  outcome.replacements = count_occurrences(file->content, search);
  if (outcome.replacements == 0) return outcome;
  // Refused before anything is written, so a result that could not be stored leaves no backup.
  if (!patched_size(file->content.size(), search, replace, outcome.replacements)) {
    return os_failure(EFBIG);
  }

  const std::string_view content = file->content;
  const std::string backup = backup_path_of(target);
  const std::string backup_prefix = directory_prefix(target);
  if (Result<void> saved = replace_file(backup_prefix, backup, file->metadata,
                                        [&](int fd) { return write_all(fd, content); });
      !saved) {
    return fail(std::move(saved).error());
  }
  if (Result<void> synced = sync_directory(backup_prefix); !synced) {
    return fail(std::move(synced).error());
  }

  // The rename would succeed on a file the caller may not write; refuse it as a write would.
  if (::faccessat(AT_FDCWD, resolved->c_str(), W_OK, AT_EACCESS) != 0) return os_failure(errno);
  const std::string target_prefix = directory_prefix(*resolved);
  if (Result<void> written =
          replace_file(target_prefix, *resolved, file->metadata,
                       [&](int fd) { return write_replaced(fd, content, search, replace); });
      !written) {
    return fail(std::move(written).error());
  }
  // The patch is in place; a directory that cannot be flushed does not undo it.
  (void)sync_directory(target_prefix);

  outcome.backup_file = backup;
  return outcome;
}

}  // namespace adapter
