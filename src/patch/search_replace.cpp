#include "patch/search_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_backup_suffix = ".tessmend.bak";
constexpr std::string_view k_temp_name_pattern = ".tessmend-XXXXXX";

// Serialises patches of one file inside the process. An entry lives only while some patch holds
// or waits for it, so the table stays as small as the number of files being patched right now.
class PathLockTable {
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // guarded by the table's mutex
  };

 public:
  // Holds the lock of one path for its lifetime.
  class Guard {
   public:
    Guard(PathLockTable& table, std::string key)
        : table_(table), key_(std::move(key)), entry_(table_.acquire(key_)) {}
    ~Guard() { table_.release(key_, entry_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PathLockTable& table_;
    const std::string key_;
    Entry& entry_;
  };

 private:
  Entry& acquire(const std::string& key) {
    Entry* entry = nullptr;
    {
      std::lock_guard<std::mutex> table_lock(mutex_);
      entry = &entries_[key];  // elements of an unordered_map keep their address on rehash
      ++entry->users;
    }
    entry->mutex.lock();
    return *entry;
  }

  void release(const std::string& key, Entry& entry) {
    entry.mutex.unlock();
    std::lock_guard<std::mutex> table_lock(mutex_);
    if (--entry.users == 0) entries_.erase(key);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

PathLockTable& path_locks() {
  // Never destroyed: a detached connection may still be patching while the process exits.
  static PathLockTable* const table = new PathLockTable;
  return *table;
}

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

  constexpr std::size_t k_min_growth = 64 * 1024;
  std::string& content = file.content;
  content.resize(static_cast<std::size_t>(file.metadata.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) content.resize(content.size() + std::max(k_min_growth, filled));
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return file;
}

std::uint64_t count_occurrences(std::string_view content, std::string_view search) {
  std::uint64_t count = 0;
  std::size_t from = 0;
  while (const void* hit =
             ::memmem(content.data() + from, content.size() - from, search.data(), search.size())) {
    ++count;
    from = static_cast<std::size_t>(static_cast<const char*>(hit) - content.data()) + search.size();
  }
  return count;
}

Result<std::string> replace_occurrences(std::string_view content, std::string_view search,
                                        std::string_view replace, std::uint64_t count) {
  // count * search.size() <= content.size(), so only the grown part can overflow.
  std::uint64_t inserted = 0;
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(count, replace.size(), &inserted) ||
      __builtin_add_overflow(content.size() - count * search.size(), inserted, &size) ||
      size > std::string().max_size()) {
    return os_failure(EFBIG);
  }
  std::string patched;
  patched.reserve(size);
  std::size_t from = 0;
  while (const void* hit =
             ::memmem(content.data() + from, content.size() - from, search.data(), search.size())) {
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - content.data());
    patched.append(content.substr(from, at - from)).append(replace);
    from = at + search.size();
  }
  patched.append(content.substr(from));
  return patched;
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

// Writes `content` to a fresh file in `prefix` with the owner and permission bits of `like`,
// flushes it and renames it over `destination`. On failure the temporary file is removed and
// `destination` is as it was.
Result<void> replace_file(const std::string& prefix, const std::string& destination,
                          std::string_view content, const struct stat& like) {
  std::string temp_path = prefix + std::string(k_temp_name_pattern);
  FileDescriptor fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno);

  Result<void> written = [&]() -> Result<void> {
    // Ownership first: changing the owner clears set-user-ID bits that fchmod sets.
    if (like.st_uid != ::geteuid() || like.st_gid != ::getegid()) {
      if (::fchown(fd.get(), like.st_uid, like.st_gid) != 0) {
        // Without the privilege the file stays ours, as a newly written file would be.
      }
    }
    if (::fchmod(fd.get(), like.st_mode & 07777) != 0) return os_failure(errno);
    if (Result<void> all = write_all(fd.get(), content); !all) return all;
    if (::fsync(fd.get()) != 0) return os_failure(errno);
    if (Result<void> closed = fd.close(); !closed) return closed;
    if (::rename(temp_path.c_str(), destination.c_str()) != 0) return os_failure(errno);
    return {};
  }();
  if (!written) ::unlink(temp_path.c_str());
  return written;
}

Result<std::string> resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return os_failure(errno);
  return std::string(resolved.get());
}

}  // namespace

Result<PatchOutcome> apply_search_replace(const std::string& target, std::string_view search,
                                          std::string_view replace) {
  // The system would read the name only up to the NUL: a different file than the one named.
  if (target.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  Result<std::string> resolved = resolve(target);
  if (!resolved) return fail(std::move(resolved).error());

  // Held from the read to the final rename, so a concurrent patch of the same file can neither
  // read the content this one is about to replace nor have its own result overwritten.
  PathLockTable::Guard guard(path_locks(), *resolved);

  Result<TargetFile> file = read_target(*resolved);
  if (!file) return fail(std::move(file).error());
  if (!is_valid_utf8(file->content)) return fail("stream did not contain valid UTF-8");

  PatchOutcome outcome;
  outcome.target_file = target;
  outcome.replacements = count_occurrences(file->content, search);
  if (outcome.replacements == 0) return outcome;

  Result<std::string> patched =
      replace_occurrences(file->content, search, replace, outcome.replacements);
  if (!patched) return fail(std::move(patched).error());

  const std::string backup = backup_path_of(target);
  const std::string backup_prefix = directory_prefix(target);
  if (Result<void> saved = replace_file(backup_prefix, backup, file->content, file->metadata);
      !saved) {
    return fail(std::move(saved).error());
  }
  if (Result<void> synced = sync_directory(backup_prefix); !synced) {
    return fail(std::move(synced).error());
  }

  // The rename would succeed on a file the caller may not write; refuse it as a write would.
  if (::faccessat(AT_FDCWD, resolved->c_str(), W_OK, AT_EACCESS) != 0) return os_failure(errno);
  const std::string target_prefix = directory_prefix(*resolved);
  if (Result<void> written = replace_file(target_prefix, *resolved, *patched, file->metadata);
      !written) {
    return fail(std::move(written).error());
  }
  // The patch is in place; a directory that cannot be flushed does not undo it.
  (void)sync_directory(target_prefix);

  outcome.backup_file = backup;
  return outcome;
}

}  // namespace adapter
