#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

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

// The Java files of one scanned root: path text to modification time in whole seconds since
// the Unix epoch.
using FileStampTable =
    std::unordered_map<std::string, std::uint64_t, SeededTextHash, std::equal_to<>>;

struct WarmupOutcome {
  // Byte-wise ascending, without duplicates.
  std::vector<std::string> changed_files;
  std::uint64_t reindexed_files = 0;
};

// For every root key ever warmed up, the table of its last completed warm-up. Thread-safe: the
// mutex guards `roots_` and `poisoned_` and is held only while a new table is compared with the
// previous one and replaces it, never during file-system work.
class WarmupSnapshot {
 public:
  // Runs inside the critical section after the comparison and before the replacement, so that a
  // test can leave the section by an exception.
  using CriticalSectionProbe = std::function<void()>;

  // Compares `table` with the previous table of `root_key`, stores it in its place and returns
  // the paths that were added, removed or restamped. Fails with "warmup snapshot lock poisoned",
  // changing nothing, once an exception has left the critical section.
  Result<WarmupOutcome> update(const std::string& root_key, FileStampTable table,
                               const CriticalSectionProbe& probe = {});

  bool is_poisoned() const;
  // A copy of the stored table of `root_key`; nothing when the root was never warmed up.
  std::optional<FileStampTable> table_of(std::string_view root_key) const;

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, FileStampTable, SeededTextHash, std::equal_to<>> roots_;
};

// Scans `root` and updates the process's one registry (created on first use). A root whose
// metadata cannot be read counts as an empty tree; a scan failure leaves the registry as it was.
Result<WarmupOutcome> run_warmup(std::string root);

// Adds every Java file below `directory` to `table`, depth first in listing order, following
// links to directories. A directory that would re-enter one on the current path is skipped, so
// link cycles end. Stops at the first directory or entry that cannot be read.
Result<void> scan_java_files(const std::string& directory, FileStampTable& table);

}  // namespace adapter
