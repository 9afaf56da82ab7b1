#include "patch/search_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <csignal>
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
#include "files/descriptor.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_backup_suffix = ".tessmend.bak";
constexpr std::string_view k_temp_name_stem = ".tessmend-";
constexpr std::string_view k_changed = "file changed during patch";
// Neither a target nor a result may be larger: the whole target is held in memory, and a result
// is refused before its backup is written, so a runaway replacement cannot fill the disk.
constexpr std::uint64_t k_max_file_bytes = std::uint64_t{1} << 30;
// The patched content goes to its file in pieces gathered up to this size, never whole.
constexpr std::size_t k_write_buffer_bytes = std::size_t{1} << 20;
// How often a patch reads the target again after finding it changed by another writer.
constexpr int k_rereads_after_change = 3;
// How often a patch may find, once it holds the lock, that another patch of this service has
// replaced the file since it opened it. Each time means that other patch was done, so the
// bound only ends a patch that a stream of others keeps overtaking.
constexpr int k_most_overtakes = 10000;
// The kernel's own bound on links followed in one resolution.
constexpr int k_most_links = 40;

Failure os_failure(int error_number) { return fail(os_error_text(error_number)); }

// What tells whether a file is still the one that was read: the same file, with the same size
// and the same modification and change times to the nanosecond.
struct Stamp {
  FileId id;
  off_t size;
  struct timespec modified;
  struct timespec changed;

  static Stamp of(const struct stat& metadata) {
    return Stamp{file_id_of(metadata), metadata.st_size, metadata.st_mtim, metadata.st_ctim};
  }
  friend bool operator==(const Stamp& a, const Stamp& b) {
    return a.id == b.id && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// The whole content of the open file `fd` of about `size` bytes, from its start.
Result<std::string> read_whole(int fd, std::uint64_t size) {
  // One byte more than the size, so that a file that grew since fstat shows it at once; it may
  // grow only up to the bound.
  constexpr std::size_t k_min_growth = 64 * 1024;
  constexpr std::size_t k_max_buffer = static_cast<std::size_t>(k_max_file_bytes) + 1;
  std::string content;
  content.resize(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled == k_max_buffer) return os_failure(EFBIG);
      content.resize(std::min(k_max_buffer, content.size() + std::max(k_min_growth, filled)));
    }
    const ssize_t n =
        ::pread(fd, content.data() + filled, content.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > k_max_file_bytes) return os_failure(EFBIG);
  content.resize(filled);
  return content;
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
Result<void> sync_directory(int directory) {
  // Some file systems cannot flush a directory at all; that is no reason to fail the patch.
  if (::fsync(directory) != 0 && errno != EINVAL) return os_failure(errno);
  return {};
}

std::string random_temp_name() {
  constexpr std::string_view k_letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  std::uint64_t bits = (static_cast<std::uint64_t>(source()) << 32) | source();
  std::string name(k_temp_name_stem);
  for (int i = 0; i < 8; ++i, bits /= k_letters.size()) name += k_letters[bits % k_letters.size()];
  return name;
}

// Carries every extended attribute of `from` (POSIX ACLs are ones too) over to `to`. One that
// cannot be read or set is left out: the first such, with why, is the result; empty when none.
std::string copy_attributes(int from, int to) {
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return {};  // the file system keeps none
      return "extended attributes: " + os_error_text(errno);
    }
    if (size == 0) return {};
    names.resize(static_cast<std::size_t>(size));
    const ssize_t listed = ::flistxattr(from, names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    if (errno != ERANGE) return "extended attributes: " + os_error_text(errno);
  }
  std::string first_failure;
  std::string value;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    }
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    }
    if (first_failure.empty()) first_failure = name + ": " + os_error_text(errno);
  }
  return first_failure;
}

// A read lease on the open file about to be replaced, held around the rename. It cannot be
// taken while another program has the file open for writing; once held, another program's
// open for writing first breaks it and then waits until it is released. So a rename made
// under it loses no write, unless the lease was broken meanwhile. Where leases are not to be
// had (not the file's owner, a network file system) it holds nothing.
class ReadLease {
 public:
  enum class State { held, writer_open, unavailable };

  explicit ReadLease(int fd) : fd_(fd) {
    // A broken lease is announced by a signal: this one is ignored unless handled, where the
    // default, SIGIO, would end the process.
    (void)::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      state_ = State::held;
    } else {
      state_ = errno == EAGAIN ? State::writer_open : State::unavailable;
    }
  }
  ~ReadLease() {
    if (state_ == State::held) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  State state() const { return state_; }
  // Another program is waiting to open the file for writing.
  bool is_broken() const { return state_ == State::held && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

 private:
  int fd_;
  State state_ = State::unavailable;
};

// A new file in a directory open as `directory`, written before it replaces its destination
// there. Where the file system allows it the file has no name until it is complete, so that a
// process killed while writing leaves nothing behind; elsewhere it has a temporary name from
// the start. Either way the temporary name is removed when the file is dropped before `replace`
// succeeds. Every name is made, renamed and removed relative to `directory`, which must outlive
// the file.
class PendingFile {
 public:
  static Result<PendingFile> create(int directory) {
    // Owner-only until the caller gives it the bits of the file it replaces.
    const int unnamed = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) return PendingFile(directory, unnamed, std::string());
    // Refused by the file system (EOPNOTSUPP), or by a kernel that does not know the flag.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_failure(errno);
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = random_temp_name();
      const int named = ::openat(directory, name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (named >= 0) return PendingFile(directory, named, std::move(name));
      if (errno != EEXIST) return os_failure(errno);
    }
    return os_failure(EEXIST);
  }

  PendingFile(PendingFile&& other) noexcept
      : directory_(other.directory_),
        fd_(std::move(other.fd_)),
        temp_name_(std::exchange(other.temp_name_, std::string())) {}
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() {
    fd_.reset();
    if (!temp_name_.empty()) ::unlinkat(directory_, temp_name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Flushes the content and names the file, so that what remains to be done is one rename: a
  // caller can look at the destination once more just before it.
  Result<void> seal() {
    if (::fsync(fd_.get()) != 0) return os_failure(errno);
    if (temp_name_.empty()) {
      if (Result<void> linked = link_name(); !linked) return linked;
    }
    // Closed now, so that a deferred write error (network file systems report them here) is seen.
    if (::close(fd_.release()) != 0) return os_failure(errno);
    return {};
  }

  // Renames the sealed file over `destination` in the directory.
  Result<void> replace(const std::string& destination) {
    if (::renameat(directory_, temp_name_.c_str(), directory_, destination.c_str()) != 0) {
      return os_failure(errno);
    }
    temp_name_.clear();
    return {};
  }

  // As replace, but the file it replaces stays under the temporary name until settled: kept,
  // when `is_still_as_read` finds it unchanged, it is removed; else the two are exchanged back,
  // so that what another program wrote to it in the meantime is not lost, and false is the
  // result. Where the file system cannot exchange two names, a plain replace.
  Result<bool> replace_unless_changed(const std::string& destination,
                                      const std::function<bool()>& is_still_as_read) {
    if (::renameat2(directory_, temp_name_.c_str(), directory_, destination.c_str(),
                    RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return os_failure(errno);
      if (Result<void> replaced = replace(destination); !replaced) {
        return std::move(replaced).failure();
      }
      return true;
    }
    if (is_still_as_read()) {
      ::unlinkat(directory_, temp_name_.c_str(), 0);
      temp_name_.clear();
      return true;
    }
    // The file written here goes back under the temporary name, and is removed with it.
    if (::renameat2(directory_, temp_name_.c_str(), directory_, destination.c_str(),
                    RENAME_EXCHANGE) != 0) {
      return os_failure(errno);
    }
    return false;
  }

 private:
  PendingFile(int directory, int fd, std::string temp_name)
      : directory_(directory), fd_(fd), temp_name_(std::move(temp_name)) {}

  // From here to the rename is the only time a killed process leaves a temporary file behind.
  Result<void> link_name() {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = random_temp_name();
      int linked =
          ::linkat(AT_FDCWD, by_descriptor.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno == ENOENT) {
        // No /proc mounted: linking the descriptor itself needs a privilege instead.
        const int proc_error = errno;
        linked = ::linkat(fd_.get(), "", directory_, name.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && errno != EEXIST) return os_failure(proc_error);
      }
      if (linked == 0) {
        temp_name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return os_failure(errno);
    }
    return os_failure(EEXIST);
  }

  int directory_;
  Descriptor fd_;
  std::string temp_name_;  // empty while the file has no name
};

// Writes a fresh file in `directory` with the owner, permission bits and extended attributes of
// the open file `like` (whose metadata is `metadata`), its content put by `write_content(fd)`.
// The first attribute that could not be carried over goes to `attribute_failure`, unless that
// holds one already.
template <typename WriteContent>
Result<PendingFile> prepare_file(int directory, int like, const struct stat& metadata,
                                 std::string& attribute_failure, WriteContent write_content) {
  Result<PendingFile> file = PendingFile::create(directory);
  if (!file) return file;
  // Ownership first: changing the owner clears set-user-ID bits that fchmod sets.
  if (metadata.st_uid != ::geteuid() || metadata.st_gid != ::getegid()) {
    if (::fchown(file->fd(), metadata.st_uid, metadata.st_gid) != 0) {
      // Without the privilege the file stays ours, as a newly written file would be.
    }
  }
  if (::fchmod(file->fd(), metadata.st_mode & 07777) != 0) return os_failure(errno);
  if (Result<void> written = write_content(file->fd()); !written) {
    return std::move(written).failure();
  }
  // After the content: writing clears some attributes (file capabilities) of its own accord.
  std::string not_copied = copy_attributes(like, file->fd());
  if (attribute_failure.empty()) attribute_failure = std::move(not_copied);
  return file;
}

// A file's directory, open, and its name in it.
struct Located {
  Descriptor directory;
  std::string name;
};

// The directory part of `path` to open and the name in it. A path that ends in a directory
// ("src/", "src/..", ".") is that directory itself, and "." in it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {path, "."};
  if (slash == std::string::npos) return {".", std::move(name)};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), std::move(name)};
}

std::optional<std::string> link_target(int directory, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(directory, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;  // not a link, or gone: the open that follows tells which
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

enum class FinalLink { follow, replace };

// Opens the directory of the file at `place` (named `text` by the client). With
// FinalLink::follow, a link at the name is followed to the file it leads to, its directory
// opened in turn, as many times as it takes; confined, every step stays below the root.
Result<Located> locate(const Place& place, FinalLink final_link, const std::string& text) {
  if (place.path.empty()) return os_failure(ENOENT);
  std::string path = place.path;
  for (int links = 0;;) {
    auto [directory_part, name] = split_path(path);
    Descriptor directory(open_place(Place{place.root, directory_part}, O_RDONLY | O_DIRECTORY));
    if (!directory) {
      if (errno == EXDEV) return fail(outside_root_text(text));
      return os_failure(errno);
    }
    if (final_link == FinalLink::replace || name == ".") {
      return Located{std::move(directory), std::move(name)};
    }
    std::optional<std::string> target = link_target(directory.get(), name);
    if (!target || target->empty()) return Located{std::move(directory), std::move(name)};
    if (++links > k_most_links) return os_failure(ELOOP);
    if (target->front() == '/') {
      if (place.root == nullptr) {
        path = std::move(*target);
      } else if (std::optional<std::string> below = place.root->relative_of(*target)) {
        path = std::move(*below);
      } else {
        return fail(outside_root_text(text));
      }
    } else {
      path = directory_part == "." ? std::move(*target) : directory_part + "/" + *target;
    }
  }
}

bool still_stamped(const Located& file, const Stamp& expected) {
  struct stat now;
  return ::fstatat(file.directory.get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         Stamp::of(now) == expected;
}

// One read-and-replace of the target open as `fd`, under its lock. Nothing when the file
// turned out to change under it, so that the caller reads it again.
Result<std::optional<PatchOutcome>> patch_once(const PatchTarget& target, const Located& file,
                                               std::optional<Located>& backup, int fd,
                                               std::string_view search, std::string_view replace,
                                               const PatchProbe& probe) {
  struct stat metadata;
  if (::fstat(fd, &metadata) != 0) return os_failure(errno);
  const Stamp as_read = Stamp::of(metadata);
  Result<std::string> read = read_whole(fd, static_cast<std::uint64_t>(metadata.st_size));
  if (!read) return std::move(read).failure();
  struct stat after;
  if (::fstat(fd, &after) != 0) return os_failure(errno);
  if (!(Stamp::of(after) == as_read)) return std::optional<PatchOutcome>();
  const std::string_view content = *read;
  if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");

  PatchOutcome outcome;
  outcome.target_file = target.text;
  outcome.replacements = count_occurrences(content, search);
  if (outcome.replacements == 0) return std::optional<PatchOutcome>(std::move(outcome));
  // Refused before anything is written, so a result that could not be stored leaves no backup.
  if (!patched_size(content.size(), search, replace, outcome.replacements)) {
    return os_failure(EFBIG);
  }
  if (probe) probe();

  if (!backup) {
    Result<Located> located = locate(target.backup, FinalLink::replace, target.text);
    if (!located) return std::move(located).failure();
    backup = std::move(*located);
  }
  Result<PendingFile> saved =
      prepare_file(backup->directory.get(), fd, metadata, outcome.attribute_not_copied,
                   [&](int out) { return write_all(out, content); });
  if (!saved) return std::move(saved).failure();
  if (Result<void> sealed = saved->seal(); !sealed) return std::move(sealed).failure();
  // A change seen now leaves the backup as it was: it must hold the content a patch replaced.
  if (!still_stamped(file, as_read)) return std::optional<PatchOutcome>();
  if (Result<void> renamed = saved->replace(backup->name); !renamed) {
    return std::move(renamed).failure();
  }
  if (Result<void> synced = sync_directory(backup->directory.get()); !synced) {
    return std::move(synced).failure();
  }

  // The rename would succeed on a file the caller may not write; refuse it as a write would.
  if (::faccessat(file.directory.get(), file.name.c_str(), W_OK, AT_EACCESS) != 0) {
    return os_failure(errno);
  }
  Result<PendingFile> patched =
      prepare_file(file.directory.get(), fd, metadata, outcome.attribute_not_copied,
                   [&](int out) { return write_replaced(out, content, search, replace); });
  if (!patched) return std::move(patched).failure();
  if (Result<void> sealed = patched->seal(); !sealed) return std::move(sealed).failure();
  const ReadLease lease(fd);
  if (lease.state() == ReadLease::State::writer_open) return std::optional<PatchOutcome>();
  if (!still_stamped(file, as_read)) return std::optional<PatchOutcome>();
  // A write can still land between that look and the rename, or while the rename waits for the
  // directory: the file replaced is kept aside until, after the rename, nobody has written to
  // it or waits to.
  Result<bool> replaced = patched->replace_unless_changed(file.name, [&] {
    struct stat now;
    return !lease.is_broken() && ::fstat(fd, &now) == 0 && now.st_size == as_read.size &&
           now.st_mtim.tv_sec == as_read.modified.tv_sec &&
           now.st_mtim.tv_nsec == as_read.modified.tv_nsec;
  });
  if (!replaced) return std::move(replaced).failure();
  if (!*replaced) return std::optional<PatchOutcome>();
  // The patch is in place; a directory that cannot be flushed does not undo it.
  (void)sync_directory(file.directory.get());

  outcome.backup_file = backup_path_of(target.text);
  return std::optional<PatchOutcome>(std::move(outcome));
}

}  // namespace

PatchLocks::Entry& PatchLocks::acquire(FileId file) {
  Entry* entry = nullptr;
  {
    std::lock_guard<std::mutex> table_lock(mutex_);
    entry = &entries_[file];  // elements of an unordered_map keep their address on rehash
    ++entry->users;
  }
  entry->mutex.lock();
  return *entry;
}

void PatchLocks::release(FileId file, Entry& entry) {
  entry.mutex.unlock();
  std::lock_guard<std::mutex> table_lock(mutex_);
  if (--entry.users == 0) entries_.erase(file);
}

// The final component is whatever follows the last separator, so the directory part as written
// (its separators included, and already ending in one) followed by the backup name is the target
// text itself followed by the suffix.
std::string backup_path_of(const std::string& target) {
  return target + std::string(k_backup_suffix);
}

PatchTarget unconfined_patch_target(std::string text) {
  Place file{nullptr, text};
  Place backup{nullptr, backup_path_of(text)};
  return PatchTarget{std::move(text), std::move(file), std::move(backup)};
}

Result<PatchOutcome> apply_search_replace(PatchLocks& locks, const PatchTarget& target,
                                          std::string_view search, std::string_view replace,
                                          const PatchProbe& probe) {
  // The system would read the name only up to the NUL: a different file than the one named.
  if (target.text.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  Result<Located> file = locate(target.file, FinalLink::follow, target.text);
  if (!file) return std::move(file).failure();
  std::optional<Located> backup;  // opened once the patch is known to write

  int changes = 0;
  int overtakes = 0;
  for (;;) {
    // Non-blocking so that a FIFO at the target cannot stall the worker before it is refused.
    Descriptor fd(::openat(file->directory.get(), file->name.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return os_failure(errno);
    struct stat metadata;
    if (::fstat(fd.get(), &metadata) != 0) return os_failure(errno);
    if (S_ISDIR(metadata.st_mode)) return os_failure(EISDIR);
    // A device or FIFO has no content to replace and may never end.
    if (!S_ISREG(metadata.st_mode)) return fail("not a regular file");
    if (static_cast<std::uint64_t>(metadata.st_size) > k_max_file_bytes) return os_failure(EFBIG);

    // Held from the read to the final rename, so a concurrent patch of the same file can neither
    // read the content this one is about to replace nor have its own result overwritten.
    const PatchLocks::Guard guard(locks, file_id_of(metadata));
    // Another patch may have renamed its result over the name between the open and the lock:
    // that result is the file to patch now, under its own lock.
    struct stat named;
    if (::fstatat(file->directory.get(), file->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return os_failure(errno);
    }
    if (!(file_id_of(named) == file_id_of(metadata))) {
      if (++overtakes > k_most_overtakes) return fail(std::string(k_changed));
      continue;
    }
    Result<std::optional<PatchOutcome>> outcome =
        patch_once(target, *file, backup, fd.get(), search, replace, probe);
    if (!outcome) return std::move(outcome).failure();
    if (*outcome) return std::move(**outcome);
    if (++changes > k_rereads_after_change) return fail(std::string(k_changed));
  }
}

Result<PatchOutcome> apply_search_replace(PatchLocks& locks, const std::string& target,
                                          std::string_view search, std::string_view replace) {
  return apply_search_replace(locks, unconfined_patch_target(target), search, replace);
}

}  // namespace adapter
