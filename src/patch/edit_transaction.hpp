#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/memory_budget.hpp"
#include "patch/edit_journal.hpp"
#include "patch/edit_match.hpp"
#include "patch/file_swap.hpp"
#include "patch/search_replace.hpp"
#include "patch/unified_diff.hpp"

namespace adapter {

// One replacement of an edit transaction, in a file of the request's list.
struct Replacement {
  std::size_t file = 0;  // index into EditRequest::files
  std::string search;    // not empty
  std::string replace;
  Occurrences occurrences;
};

struct EditRequest {
  // The files the edits name, each once, in the order they are first named. Two texts that
  // reach one file are found to be one and edited as one, under the first text.
  std::vector<PatchTarget> files;
  std::vector<Replacement> edits;
  MatchMode mode = MatchMode::exact;
  bool dry_run = false;
};

struct EditApplied {
  std::size_t edit = 0;
  MatchLevel level = MatchLevel::exact;
  std::uint64_t replacements = 0;
};

struct FileEdited {
  std::string file;         // as the client named it
  std::string backup_file;  // written on a commit; where it would be on a dry run
  std::uint64_t replacements = 0;
  std::vector<EditApplied> edits;
  std::vector<LineRange> changed_lines;
  std::optional<std::string> diff;  // nothing when the answer's diffs would pass their bound
};

struct EditOutcome {
  std::vector<FileEdited> files;
  std::string transaction;  // empty on a dry run
  CarryOver not_carried_over;
  std::string first_file;  // the file of not_carried_over
};

struct EditRefusal {
  enum class Kind { failed, ambiguous, miss };
  Kind kind = Kind::failed;
  std::optional<std::size_t> edit;  // the edit it concerns, when it concerns one
  std::string file;                 // the file as the client named it
  std::string text;                 // failed: why
  MatchRefusal match;               // ambiguous, miss
};

// The diffs of one answer together hold at most this many bytes; the files past it are
// answered without theirs.
inline constexpr std::size_t k_most_diff_bytes = std::size_t{8} << 20;
// A transaction holds every file it edits in memory at once, and about three descriptors for
// each (the file, its directory, its backup's directory) out of the share kept for files.
inline constexpr std::size_t k_most_edit_files = 64;
inline constexpr std::uint64_t k_most_edit_bytes = std::uint64_t{1} << 30;

// Where a transaction stands when its probe runs: every file read and matched and nothing
// written yet; or every file swapped into place, before the last look at what was set aside.
enum class EditStage { checked, swapped };

// Runs on the calling thread at each stage: a test's way of changing a file at the worst moment.
using EditProbe = std::function<void(EditStage)>;

// Checks every edit against the files as they are and, unless it is a dry run or an edit
// fails, writes them all or none. Every file is read through a descriptor of its directory and
// must be valid UTF-8; each edit is matched (match_edit) in the text the edits before it left.
// The commit takes the files' locks in one order (device, inode), so that transactions over the
// same files cannot wait for each other, and checks that each file is still the one read, with
// its size and times. It writes every backup, then every new file, then swaps each into place as
// patch.apply does (see apply_search_replace): the file replaced stays aside until it is seen
// untouched, so that a save or a write by another program is never lost. When any file turns
// out changed, or a step fails, the files already swapped go back, and the transaction fails
// with "file changed while the edit was made" (or the system's text): it is never applied to a
// text other than the one checked. A committed transaction is recorded in `journal`, its images
// counted in `budget`.
std::variant<EditOutcome, EditRefusal> run_edit(PatchLocks& locks, EditJournal& journal,
                                                MemoryBudget& budget, const EditRequest& request,
                                                const EditProbe& probe = {});

struct UndoOutcome {
  std::vector<std::string> files;    // as the client named them
  std::vector<std::string> backups;  // each holding what the undo replaced
};

struct UndoRefusal {
  enum class Kind { not_held, changed, failed };
  Kind kind = Kind::not_held;
  std::vector<std::string> files;    // changed: the files changed since the transaction
  std::vector<std::string> backups;  // not_held: the backups of a forgotten transaction
  std::string text;                  // failed: why
};

// Puts back every file of transaction `id` as it was before it, all or none, as long as each
// holds exactly what the transaction wrote; the replaced content goes to each backup first.
std::variant<UndoOutcome, UndoRefusal> undo_edit(PatchLocks& locks, EditJournal& journal,
                                                 std::string_view id);

}  // namespace adapter
