#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "files/beneath.hpp"
#include "files/listing_memory.hpp"
#include "files/walk_root.hpp"

namespace adapter {

// The warm-up's walk. Unlike the index's (list_source_files), it follows links to directories,
// since the files of a linked directory change like any other, and the first directory or entry
// it cannot read ends it with an error, since a changed list with a part of the tree missing
// would report that part's files as deleted. The index's walk descends no link and leaves out
// what it cannot list.

// The text that begins the path of every file a walk of `directory` finds: the directory as
// text (U+FFFD for bytes that are not UTF-8) and a separator, unless the text is empty or ends
// with one.
std::string warmup_path_prefix(std::string_view directory);

// A file the walk found: its path text after the prefix, and its own modification time in
// whole seconds since the epoch, as the listing's directory gives it (a link's own, not its
// target's; negative before the epoch). A failure ends the walk with it.
using WarmupSourceVisitor =
    std::function<Result<void>(std::string_view relative_path, std::int64_t modified_seconds)>;

// Hands every file below the directory `root` whose name is a warm-up source
// (is_warmup_source_name) to `on_file`, depth first in listing order; the root's text starts
// every path handed over and every failure text. Links to directories are followed:
// unconfined as the system follows them, confined only where they resolve below the place's
// root (one that leads elsewhere, or loops, is left out as if it were not there). A directory
// that would re-enter one on the current path is skipped, so link cycles end. A directory
// reached again through other links is walked again, from what its first listing held, and its
// entries count towards the root's bound: past it, the walk fails (walk_bound_text). Stops at
// the first directory that cannot be listed, "read_dir failed for {path}: {err}", or entry that
// cannot be read, "read_dir entry failed: {err}"; a confined root that resolves outside its
// allowed root fails with outside_root_text. What was handed over before stays handed over.
//
// However deep the tree, the walk holds at most 64 directories open, and of those, beside its
// root and the directory it is in, only as many as the root's DescriptorAllowance lets it have
// (a directory is held only while it has directories or links left to enter); one let go is
// opened again when the walk comes back to it, as it was first reached, and a directory found
// there that is not the one listed (moved or replaced meanwhile) fails the walk, "read_dir
// failed for {path}: the directory was moved or replaced during the walk", as a part of the
// tree gone missing would. What the walk keeps of the tree counts in `memory`, waited for on
// the calling thread: past the whole budget the walk fails, listing_over_budget_text(). A
// caller that keeps what it is handed counts that in the same `memory`: one request's list
// waits in the budget's line once, and two parts of it could each hold up the other.
Result<void> walk_warmup_sources(const WalkRoot& root, ListingMemory& memory,
                                 const WarmupSourceVisitor& on_file);
// The same, counted against the root's budget.
Result<void> walk_warmup_sources(const WalkRoot& root, const WarmupSourceVisitor& on_file);

}  // namespace adapter
