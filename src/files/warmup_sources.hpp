#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/link_check.hpp"
#include "base/result.hpp"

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

// A file the walk found: its path text after the prefix, and its own metadata as the listing's
// directory gives it (a link's own, not its target's).
using WarmupSourceVisitor =
    std::function<void(std::string_view relative_path, const struct stat& own)>;

// Hands every file below `directory` whose name is a warm-up source (is_warmup_source_name) to
// `on_file`, depth first in listing order, following links to directories that `admits_link`
// admits. A directory that would re-enter one on the current path is skipped, so link cycles
// end. Stops at the first directory that cannot be listed, "read_dir failed for {path}: {err}",
// or entry that cannot be read, "read_dir entry failed: {err}"; what was handed over before
// stays handed over.
Result<void> walk_warmup_sources(const std::string& directory, const WarmupSourceVisitor& on_file,
                                 const LinkCheck& admits_link = {});

}  // namespace adapter
