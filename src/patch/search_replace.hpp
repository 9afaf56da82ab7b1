#pragma once

// patch: the search/replace engine, the only code that writes a file; plain values in, a
// Result out. It uses base alone.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"

namespace adapter {

struct PatchOutcome {
  std::string target_file;  // the target text exactly as the caller gave it
  std::string backup_file;  // empty when nothing was replaced, and then nothing was written
  std::uint64_t replacements = 0;
};

// Serialises patches of one file inside the service: one per service, owned by main and handed
// to every patch. An entry lives only while some patch holds or waits for it, so the table stays
// as small as the number of files being patched right now. Thread-safe; the mutex guards the
// entries and their counts of users.
class PatchLocks {
 public:
  PatchLocks() = default;
  PatchLocks(const PatchLocks&) = delete;
  PatchLocks& operator=(const PatchLocks&) = delete;

 private:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;
  };

 public:
  // Holds the lock of one file for its lifetime.
  class Guard {
   public:
    Guard(PatchLocks& locks, std::string key)
        : locks_(locks), key_(std::move(key)), entry_(locks_.acquire(key_)) {}
    ~Guard() { locks_.release(key_, entry_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PatchLocks& locks_;
    const std::string key_;
    Entry& entry_;
  };

 private:
  Entry& acquire(const std::string& key);
  void release(const std::string& key, Entry& entry);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Where the backup of `target` is written: the target text followed by ".tessmend.bak".
std::string backup_path_of(const std::string& target);

// Replaces every non-overlapping occurrence of `search` (leftmost first, byte for byte) in the
// file `target` with `replace`, after saving the previous content beside the target under the
// target's name followed by ".tessmend.bak". `target` is used as written, relative to the
// working directory; `search` must not be empty.
//
// Both files are replaced through a flushed temporary file renamed over them, so a crash or a
// full disk leaves each holding its old or its new content in full. Where the file system
// allows it the temporary file is unnamed until it is complete, so even a killed process leaves
// none behind. The result is written in pieces, so memory holds about the target's size however
// much the replacements add. A target that is a symbolic
// link has the file it points to replaced; the backup's name is replaced whatever stands there.
// When the backup cannot be written the target is untouched; when the target cannot be written
// the backup holds its previous content; no temporary file outlives a failure.
//
// Thread-safe: patches of the same file (by resolved path) are serialised by `locks` from the
// read to the final rename; patches of different files run in parallel.
//
// Errors: the operating system's text ("No such file or directory (os error 2)"), "File too
// large (os error 27)" for a target or a result above 1 GiB (refused before anything is
// written), or "stream did not contain valid UTF-8".
Result<PatchOutcome> apply_search_replace(PatchLocks& locks, const std::string& target,
                                          std::string_view search, std::string_view replace);

}  // namespace adapter
