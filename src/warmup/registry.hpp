#pragma once

// warmup: the per-root registry of Java files and their stamps, and the scan that compares and
// replaces it; plain values in, a Result out. It uses files and base.

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "files/walk_root.hpp"

namespace adapter {

// A keyed hash of path texts. Every instance draws its own random key, so the layout of a map
// cannot be predicted from the names of the files it holds.
class SeededTextHash {
 public:
  using is_transparent = void;

  SeededTextHash();
  std::size_t operator()(std::string_view text) const;

 private:
  std::uint64_t key0_;
  std::uint64_t key1_;
};

// The Java files of one scanned root and the modification time of each in whole seconds since
// the Unix epoch. A path's text is the prefix (the root as scanned and its separator) followed
// by its relative path. Relative paths are stored once in one byte arena with an index sorted
// byte-wise, so a table costs its relative path bytes plus 16 bytes a file, and two tables are
// compared in one pass that yields the differences already in order. A plain value: copies are
// independent; not thread-safe.
class FileStampTable {
  struct Entry {
    std::uint32_t offset;  // into arena_
    std::uint32_t length;
    std::uint64_t stamp;
  };

 public:
  struct FileStamp {
    std::string_view relative_path;  // valid while the table is neither changed nor destroyed
    std::uint64_t stamp;
  };

  // Gathers the paths of a scan in any order and builds the table in one step. Of two equal
  // paths the one added later keeps its stamp.
  class Builder {
   public:
    explicit Builder(std::string prefix) : prefix_(std::move(prefix)) {}
    void add(std::string_view relative_path, std::uint64_t stamp);
    // What it holds on the heap so far.
    std::size_t memory_bytes() const;
    FileStampTable finish() &&;

   private:
    std::string prefix_;
    std::string arena_;
    std::vector<FileStampTable::Entry> entries_;
  };

  // Empty, with the empty prefix: relative paths are whole texts.
  FileStampTable() = default;

  const std::string& prefix() const { return prefix_; }
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // In byte-wise order of the paths.
  FileStamp operator[](std::size_t position) const;
  // The stamp of the path whose whole text is `path`; nothing when there is none.
  std::optional<std::uint64_t> stamp_of(std::string_view path) const;
  // Adds `relative_path` or restamps it. Each new path shifts the index: for a few paths at a
  // time; a scan builds its table with a Builder.
  void insert_or_assign(std::string_view relative_path, std::uint64_t stamp);
  // What the table holds on the heap: the arena, the index and the prefix.
  std::size_t memory_bytes() const;

  // The same whole path texts with the same stamps, whatever the prefixes.
  friend bool operator==(const FileStampTable& a, const FileStampTable& b);

 private:
  std::string_view relative_path(const Entry& entry) const {
    return std::string_view(arena_).substr(entry.offset, entry.length);
  }

  std::string prefix_;
  std::string arena_;
  std::vector<Entry> index_;  // sorted byte-wise by relative path, without duplicates
};

struct WarmupOutcome {
  // Byte-wise ascending, without duplicates.
  std::vector<std::string> changed_files;
  std::uint64_t reindexed_files = 0;
};

// For every root key warmed up, the table of its last completed warm-up, as long as the tables
// fit in the registry's memory bound together: past it, the least recently warmed-up roots are
// forgotten, and a forgotten root's next warm-up is reported as its first. A table larger than
// the whole bound is not kept at all. Thread-safe: the mutex guards `roots_`, `recency_`,
// `bytes_` and `poisoned_`, and is held only while a new table is compared with the previous
// one and replaces it, never during file-system work.
class WarmupSnapshot {
 public:
  // Runs inside the critical section after the comparison and before the replacement, so that a
  // test can leave the section by an exception.
  using CriticalSectionProbe = std::function<void()>;

  explicit WarmupSnapshot(std::size_t memory_bound) : memory_bound_(memory_bound) {}

  // Compares `table` with the previous table of `root_key`, stores it in its place and returns
  // the paths that were added, removed or restamped. Fails with "warmup snapshot lock poisoned",
  // changing nothing, once an exception has left the critical section.
  Result<WarmupOutcome> update(const std::string& root_key, FileStampTable table,
                               const CriticalSectionProbe& probe = {});

  bool is_poisoned() const;
  // A copy of the stored table of `root_key`; nothing when the root was never warmed up, or has
  // been forgotten since.
  std::optional<FileStampTable> table_of(std::string_view root_key) const;
  // The memory the stored tables count for against the bound, and how many there are.
  std::size_t memory_bytes() const;
  std::size_t size() const;

 private:
  struct Entry {
    FileStampTable table;
    std::size_t bytes = 0;                      // counted against the bound
    std::list<std::string_view>::iterator use;  // its place in recency_
  };

  // Forgets the least recently used roots until the rest fit the bound.
  void evict();

  const std::size_t memory_bound_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, Entry, SeededTextHash, std::equal_to<>> roots_;
  std::list<std::string_view> recency_;  // the keys of roots_, least recently updated first
  std::size_t bytes_ = 0;
};

// Scans `root` and updates `registry`, the service's one (owned by main). A root whose metadata
// cannot be read counts as an empty tree; a scan failure leaves the registry as it was, and so
// does a confined root that resolves outside its allowed root (outside_root_text).
Result<WarmupOutcome> run_warmup(WarmupSnapshot& registry, const WalkRoot& root);

// Adds every file that walk_warmup_sources finds below the directory `root` to `table`, stamped
// with its own modification time; the table's prefix becomes the directory's text and its
// separator (or what it has in common with the prefix before, when the table held paths
// already). Fails, with the table as it was, on the walk's first failure. The table being made
// counts against the root's budget while it is made, as the walk's list does, and past the
// whole budget the scan fails (listing_over_budget_text).
Result<void> scan_java_files(const WalkRoot& root, FileStampTable& table);

}  // namespace adapter
