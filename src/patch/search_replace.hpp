#pragma once

// patch: the search/replace engine, the only code that writes a file; plain values in, a
// Result out. It uses files (how paths are opened below a root) and base.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"
#include "files/beneath.hpp"
#include "files/directory_listing.hpp"
#include "patch/edit_journal.hpp"
#include "patch/file_swap.hpp"

namespace adapter {

struct PatchOutcome {
  std::string target_file;  // the target text exactly as the caller gave it
  std::string backup_file;  // empty when nothing was replaced, and then nothing was written
  std::uint64_t replacements = 0;
  // Not on the wire: the first extended attribute (or ACL) of the target, and its group, that
  // could not be carried over to the new file or the backup, and why; empty when all were.
  CarryOver not_carried_over;
};

// Serialises patches of one file inside the service: one per service, owned by main and handed
// to every patch. It also keeps the journal of committed edits, the patch engine's other shared
// state, so that both live as long as the service. Keyed on the file itself (device and inode), so
// that two names of one file (a bind mount and its source, two hard links) are serialised too. An
// entry lives only while some patch holds or waits for it, so the table stays as small as the
// number of files being patched right now. Thread-safe; the mutex guards the entries and their
// counts of users.
class PatchLocks {
 public:
  PatchLocks() = default;
  PatchLocks(const PatchLocks&) = delete;
  PatchLocks& operator=(const PatchLocks&) = delete;

  EditJournal& journal() { return journal_; }

 private:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;
  };

 public:
  // Holds the lock of one file for its lifetime.
  class Guard {
   public:
    Guard(PatchLocks& locks, FileId file)
        : locks_(locks), file_(file), entry_(locks_.acquire(file)) {}
    ~Guard() { locks_.release(file_, entry_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PatchLocks& locks_;
    const FileId file_;
    Entry& entry_;
  };

 private:
  Entry& acquire(FileId file);
  void release(FileId file, Entry& entry);

  std::mutex mutex_;
  std::unordered_map<FileId, Entry, FileIdHash> entries_;
  EditJournal journal_;  // thread-safe on its own
};

// What a patch names: the target as the client wrote it, and where it and its backup are opened.
struct PatchTarget {
  std::string text;
  Place file;    // the target; its final links are followed
  Place backup;  // the backup; whatever stands at its name is replaced, never followed
};

// The target used as the client named it, relative to the working directory.
PatchTarget unconfined_patch_target(std::string text);

// Where the backup of `target` is written: the target text followed by ".tessmend.bak".
std::string backup_path_of(const std::string& target);

// Where a patch stands when its probe runs: the target read and nothing written yet, or
// everything written and checked but the final exchange.
enum class PatchStage { read, before_swap };

// Runs on the patching thread at each stage: a test's way of changing the file at the worst
// moment.
using PatchProbe = std::function<void(PatchStage)>;

// Replaces every non-overlapping occurrence of `search` (leftmost first, byte for byte) in the
// target with `replace`, after saving the previous content beside the target under the
// target's name followed by ".tessmend.bak". `search` must not be empty.
//
// Every file is reached through a descriptor of its directory, opened once: the target is read
// through it, and each new file is made in it and renamed into place in it, so that no name
// swapped on the way meanwhile can send a read or a write elsewhere (confined, such a swap that
// leads outside the root fails the patch with outside_root_text). A target that is a symbolic
// link has the file it points to replaced; the backup's name is replaced whatever stands there.
// Both files are replaced through a flushed temporary file renamed over them, so a crash or a
// full disk leaves each holding its old or its new content in full. Where the file system
// allows it the temporary file is unnamed until it is complete, so even a killed process leaves
// none behind. The result is written in pieces, so memory holds about the target's size however
// much the replacements add. Owner, permission bits and extended attributes (POSIX ACLs
// included) are carried over to both; an attribute that cannot be is reported in the outcome,
// not failed. When the backup cannot be written the target is untouched; when the target
// cannot be written the backup holds its previous content; no temporary file outlives a
// failure.
//
// Thread-safe: patches of the same file are serialised by `locks` from the read to the final
// rename; patches of different files run in parallel. Other programs take no part in that
// lock: a patch compares the target's identity, size and times (in nanoseconds) as read with
// the same just before the backup and just before the rename, and holds a read lease on it
// from that last look until the file it replaced is seen unchanged after the rename (so that
// another program's open for writing waits, or is seen). The rename is an exchange: the file
// it swapped out must be the one read (same identity, size and modification time), so a file
// another program renamed over the target just before (an editor's save) is put back, never
// lost. When the file changed, or another program has it open for writing, it reads the file
// again and applies the patch anew, at most three times more, then fails with "file changed
// during patch", leaving the target as the other writer left it. What remains: a write through
// a descriptor of the old file (opened before the exchange, or waiting for the lease at the
// last look) that lands after that look is lost with the old file.
//
// Errors: the operating system's text ("No such file or directory (os error 2)"), "File too
// large (os error 27)" for a target or a result above 1 GiB (refused before anything is
// written), "stream did not contain valid UTF-8", or "file changed during patch".
Result<PatchOutcome> apply_search_replace(PatchLocks& locks, const PatchTarget& target,
                                          std::string_view search, std::string_view replace,
                                          const PatchProbe& probe = {});
Result<PatchOutcome> apply_search_replace(PatchLocks& locks, const std::string& target,
                                          std::string_view search, std::string_view replace);

}  // namespace adapter
