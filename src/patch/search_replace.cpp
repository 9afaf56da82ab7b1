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
#include "patch/file_swap.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_backup_suffix = ".tessmend.bak";
constexpr std::string_view k_changed = "file changed during patch";
// The patched content goes to its file in pieces gathered up to this size, never whole.
constexpr std::size_t k_write_buffer_bytes = std::size_t{1} << 20;
// How often a patch reads the target again after finding it changed by another writer.
constexpr int k_rereads_after_change = 3;
// How often a patch may find, once it holds the lock, that another patch of this service has
// replaced the file since it opened it. Each time means that other patch was done, so the
// bound only ends a patch that a stream of others keeps overtaking.
constexpr int k_most_overtakes = 10000;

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
  if (probe) probe(PatchStage::read);

  if (!backup) {
    Result<Located> located = locate(target.backup, FinalLink::replace, target.text);
    if (!located) return std::move(located).failure();
    backup = std::move(*located);
  }
  Result<PendingFile> saved =
      prepare_file(backup->directory.get(), fd, metadata, outcome.not_carried_over,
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
      prepare_file(file.directory.get(), fd, metadata, outcome.not_carried_over,
                   [&](int out) { return write_replaced(out, content, search, replace); });
  if (!patched) return std::move(patched).failure();
  if (Result<void> sealed = patched->seal(); !sealed) return std::move(sealed).failure();
  ReadLease lease(fd);
  if (lease.state() == ReadLease::State::writer_open) return std::optional<PatchOutcome>();
  if (!still_stamped(file, as_read)) return std::optional<PatchOutcome>();
  if (probe) probe(PatchStage::before_swap);
  // Another program can still rename a file over the target, or open it for writing, between
  // that look and the exchange: the file replaced stays aside until it is seen to be the one
  // read, untouched, with nobody waiting to write to it.
  Result<bool> exchanged = patched->exchange(file.name);
  if (!exchanged) return std::move(exchanged).failure();
  // Flushed before the last look, not after: an open for writing that found the old file just
  // before the exchange has reached its lease by then, where the look sees it.
  (void)sync_directory(file.directory.get());
  if (*exchanged) {
    const std::optional<struct stat> aside = patched->aside_status();
    struct stat now;
    const bool kept = aside && is_same_content_stamp(as_read, *aside) && !lease.is_broken() &&
                      ::fstat(fd, &now) == 0 && is_same_content_stamp(as_read, now);
    if (!kept) {
      if (Result<void> back = patched->put_back(); !back) return std::move(back).failure();
      return std::optional<PatchOutcome>();
    }
    // Given up right after the look that found it unbroken, before the file aside is removed
    // and anything else is done, so that an open for writing arriving later finds no lease to
    // wait for, and the new file at the name.
    lease.release();
    patched->discard_aside();
  }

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
