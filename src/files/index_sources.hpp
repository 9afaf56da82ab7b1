#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "files/beneath.hpp"
#include "files/descriptor.hpp"
#include "files/directory_listing.hpp"
#include "files/walk_root.hpp"

namespace adapter {

// The index's walk. Unlike the warm-up's (walk_warmup_sources), it descends no link to a
// directory below the root, so a map lists every directory once and no link cycle can make it
// loop, and it never fails on what it cannot list: that is left out. The warm-up's walk follows
// such links and stops at the first directory it cannot read.

// The largest file the index reads, as the patcher: a larger one fails the build with "File too
// large (os error 27)".
inline constexpr std::uint64_t k_max_source_bytes = std::uint64_t{1} << 30;

// A file the walk selected: its name is an index source (is_index_source_name) and it is, or
// may be, a regular file.
struct SourceFile {
  // Names below the root joined by "/", as the bytes came; "" for the root. Followed by a NUL
  // byte: data() is the path as a C string. Valid as long as its tree.
  std::string_view relative;
  bool needs_stat = false;  // a link or an entry of unknown type: the regular-file test is to come
};

// What a read saw of a file: which file (device and inode), how long, and when it was last
// modified and changed, to the nanosecond the file system keeps. A file saved anew by rename is
// another file; one written in place has another stamp, unless it was written within the same
// tick of the file system's clock as the read it is compared with, and is as long.
struct SourceVersion {
  FileId id;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const SourceVersion&, const SourceVersion&) = default;
};

// Whether a read makes sure, with a second look at the file once it is read, that the file was
// not written meanwhile, so that SourceText::version is exact: a caller that reads parts of the
// file later by that version needs it; one that keeps nothing of the file but what it made of
// the text spares a system call per file. Unchecked, the version is the file's as it was opened
// (its size the bytes read, when they differ).
enum class WriteCheck { after_read, none };

class SourceText;
struct SourcePart;

// What a walk found, and the descriptor its files are read through: below the root as it was
// when the walk opened it, whatever its name leads to afterwards. The list is counted against
// the root's budget for as long as the tree is kept. Move-only.
class SourceTree {
 public:
  const std::vector<SourceFile>& files() const { return files_; }

  // For a tree whose files are read in turns with pauses between them (a map made as its client
  // reads it): the root's descriptor is let go until the next turn, so that a map in progress
  // holds none while it waits for its client, and opened again at the start of a turn, where
  // it must be the directory that was walked: "root directory moved or replaced while its map
  // was written: {root}" when it is not (outside_root_text when, confined, it now leads
  // outside). A root that is a file is opened by its place for every read anyway.
  void close_root();
  Result<void> reopen_root();

  // Stops counting the list against the root's budget, for a tree that its last readers may
  // keep after the budget's owner has let it go: from then on the tree touches the budget no
  // more.
  void give_back_memory() { memory_ = BudgetHold(); }

 private:
  friend Result<SourceTree> list_source_files(const WalkRoot& root, WorkerPool& pool);
  friend class SourceText;
  friend Result<std::optional<SourceText>> read_source_file(const SourceTree& tree,
                                                            const SourceFile& file,
                                                            WriteCheck check);
  friend Result<std::optional<SourcePart>> read_source_part(const SourceTree& tree,
                                                            const SourceFile& file,
                                                            const SourceVersion& version,
                                                            std::size_t offset, std::size_t length);

  WalkRoot root_;
  Descriptor directory_;  // the root as listed; none when the root is a file or nothing
  std::optional<FileId> directory_id_;  // of the root, when it is a directory
  std::unique_ptr<char[]> paths_;       // every listed path, back to back
  std::vector<SourceFile> files_;       // views of paths_
  BudgetHold memory_;                   // what paths_ and files_ take
};

// The files under the root in walk order: pre-order, each directory's entries as the system
// lists them. The root is followed when it is a link; below it a link to a directory is not
// descended, and a link to a file is listed for read_source_file to check. Directories that
// cannot be listed are left out, and a root that does not exist (or whose text holds a NUL
// byte, and so names no file) gives nothing. Fails only when a confined root resolves outside
// its allowed root (outside_root_text), when directories reached again (through mounts) pass
// the root's bound (walk_bound_text), or when the list would need more than the root's whole
// budget (listing_over_budget_text). The list counts against that budget as it grows, and the
// walk waits on the calling thread for room when the budget has none (ListingMemory). It
// holds the root's descriptor and one for each directory being listed on a pool thread.
Result<SourceTree> list_source_files(const WalkRoot& root, WorkerPool& pool);

// The content of one file, read on the calling thread. A buffer of at most 8 MiB goes back to
// that thread for its next file when this is dropped; a larger one goes back to the system, so
// that no thread keeps the memory of one large file between requests. Move-only; drop it on
// the thread that read it.
class SourceText {
 public:
  SourceText(SourceText&& other) noexcept;
  SourceText& operator=(SourceText&&) = delete;
  ~SourceText();

  std::string_view text() const { return {buffer_.get(), length_}; }
  // The file as it was when it was read.
  const SourceVersion& version() const { return version_; }

 private:
  friend Result<std::optional<SourceText>> read_source_file(const SourceTree& tree,
                                                            const SourceFile& file,
                                                            WriteCheck check);
  SourceText(std::unique_ptr<char[]> buffer, std::size_t capacity, std::size_t length)
      : buffer_(std::move(buffer)), capacity_(capacity), length_(length) {}

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t length_;
  SourceVersion version_;
};

// The content of a listed file: valid UTF-8. Nothing when the file is not a regular file (any
// more), or when it is a link that leads, confined, outside the allowed root; else the system's
// error text, "File too large (os error 27)" above 1 GiB, or "stream did not contain valid
// UTF-8". It and read_source_part are the only places where the index opens a file.
Result<std::optional<SourceText>> read_source_file(const SourceTree& tree, const SourceFile& file,
                                                   WriteCheck check = WriteCheck::after_read);

// Part of a listed file that an earlier read_source_file found as `version`: from `offset` (0,
// or just after a line feed) on, about `length` bytes, cut after the last line feed within
// them unless the file ends there (then `reaches_end`); a line longer than that comes whole.
// Valid UTF-8. Nothing when the file is no longer the version that was read, in any way that
// can be seen: gone, no longer a regular file, a link that leads, confined, outside the allowed
// root, another file in its place, of another size or stamp, or with no line starting at
// `offset`: its parts must all come from one version of it. Else the system's error text, or
// "stream did not contain valid UTF-8". For a file too large to scan at once, read a part at a
// time; like read_source_file it opens the file through the tree's descriptor, so a later part
// comes from below the same root as the first.
struct SourcePart {
  std::string text;
  bool reaches_end = false;
};
Result<std::optional<SourcePart>> read_source_part(const SourceTree& tree, const SourceFile& file,
                                                   const SourceVersion& version, std::size_t offset,
                                                   std::size_t length);

}  // namespace adapter
