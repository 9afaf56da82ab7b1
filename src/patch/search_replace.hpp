#pragma once

// patch: the search/replace engine, the only code that writes a file; plain values in, a
// Result out. It uses base alone.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace adapter {

struct PatchOutcome {
  std::string target_file;  // the target text exactly as the caller gave it
  std::string backup_file;  // empty when nothing was replaced, and then nothing was written
  std::uint64_t replacements = 0;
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
// Thread-safe: patches of the same file (by resolved path) are serialised within the process
// from the read to the final rename; patches of different files run in parallel.
//
// Errors: the operating system's text ("No such file or directory (os error 2)"), "File too
// large (os error 27)" for a target or a result above 1 GiB (refused before anything is
// written), or "stream did not contain valid UTF-8".
Result<PatchOutcome> apply_search_replace(const std::string& target, std::string_view search,
                                          std::string_view replace);

}  // namespace adapter
