#pragma once

// The patch engine's way of replacing a file in place: read it once, write its successor beside
// it, and swap the two only while nobody else has changed it. Shared by patch.apply and the
// edits; nothing outside the patch folder includes it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "files/beneath.hpp"
#include "files/descriptor.hpp"
#include "files/directory_listing.hpp"

namespace adapter {

// Neither a file nor its successor may be larger: the whole file is held in memory, and a
// result is refused before anything is written, so a runaway replacement cannot fill the disk.
inline constexpr std::uint64_t k_max_file_bytes = std::uint64_t{1} << 30;

inline Failure os_failure(int error_number) { return fail(os_error_text(error_number)); }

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

// The same file with the same size and modification time (to the nanosecond). The change time
// is left out: renaming a file changes it, and the file an exchange set aside was renamed.
inline bool is_same_content_stamp(const Stamp& a, const struct stat& now) {
  return a.id == file_id_of(now) && a.size == now.st_size &&
         a.modified.tv_sec == now.st_mtim.tv_sec && a.modified.tv_nsec == now.st_mtim.tv_nsec;
}

// The whole content of the open file `fd` of about `size` bytes, from its start; EFBIG past
// k_max_file_bytes.
Result<std::string> read_whole(int fd, std::uint64_t size);

Result<void> write_all(int fd, std::string_view bytes);

// A rename is durable only once its directory is flushed; without this a power loss could bring
// back an older backup beside a target that was already patched. A file system that cannot
// flush a directory at all is no reason to fail.
Result<void> sync_directory(int directory);

std::string random_temp_name();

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
  // Gives the lease up before the object goes.
  void release() {
    if (state_ == State::held) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    state_ = State::unavailable;
  }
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
        temp_name_(std::exchange(other.temp_name_, std::string())),
        destination_(std::move(other.destination_)),
        sealed_id_(other.sealed_id_),
        is_aside_(std::exchange(other.is_aside_, false)) {}
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }

  // Flushes the content and names the file, so that what remains to be done is one rename: a
  // caller can look at the destination once more just before it.
  Result<void> seal() {
    if (::fsync(fd_.get()) != 0) return os_failure(errno);
    struct stat sealed;
    if (::fstat(fd_.get(), &sealed) != 0) return os_failure(errno);
    sealed_id_ = file_id_of(sealed);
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

  // Exchanges the sealed file with `destination`: the file it replaces stays under the
  // temporary name, aside, until put_back or discard_aside settles it (dropping the file puts it
  // back). True when it did; false when the file system cannot exchange two names, and then
  // the file was renamed over `destination` as by replace, with nothing aside.
  Result<bool> exchange(const std::string& destination);
  // What stands aside now: the file the exchange replaced, unless another program renamed
  // something over the destination meanwhile and this was called after a put_back.
  std::optional<struct stat> aside_status() const;
  // The file aside goes back to `destination`, and the sealed file is removed. Should another
  // program have renamed a file over the destination since the exchange, that file is newer
  // than the one aside and stays: the one aside is removed instead.
  Result<void> put_back();
  // The exchange stands: the file aside is removed.
  void discard_aside();
  // The sealed file itself, once sealed.
  FileId sealed_id() const { return sealed_id_; }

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
  std::string temp_name_;    // empty while the file has no name
  std::string destination_;  // while is_aside_
  FileId sealed_id_{};
  bool is_aside_ = false;  // the temporary name holds the file the exchange replaced
};

// What could not be carried over from a file to its successor, first failure of each kind; the
// patch goes on without it, and the handler says so once.
struct CarryOver {
  std::string attribute;  // an extended attribute (or ACL), and why
  std::string group;      // the group, and why
};

// Writes a fresh file in `directory` with the owner, group, permission bits and extended
// attributes of the open file `like` (whose metadata is `metadata`), its content put by
// `write_content(fd)`. Without the privilege to give it the owner, it keeps the group when the
// service is a member of it.
Result<PendingFile> prepare_file(int directory, int like, const struct stat& metadata,
                                 CarryOver& lost,
                                 const std::function<Result<void>(int)>& write_content);

// A file's directory, open, and its name in it.
struct Located {
  Descriptor directory;
  std::string name;
};

enum class FinalLink { follow, replace };

// Opens the directory of the file at `place` (named `text` by the client). With
// FinalLink::follow, a link at the name is followed to the file it leads to, its directory
// opened in turn, as many times as it takes; confined, every step stays below the root.
Result<Located> locate(const Place& place, FinalLink final_link, const std::string& text);

// The name still stands for the file as read.
bool still_stamped(const Located& file, const Stamp& expected);

}  // namespace adapter
