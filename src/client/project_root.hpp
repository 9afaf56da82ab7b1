#pragma once

#include <optional>
#include <string>

namespace adapter {

// What the bridge sees at a project root before and after a warm-up, so that a wrong root is
// said plainly instead of being warmed up as an empty project. The service's warm-up of a root
// that does not exist answers an empty list, as for a project that did not change, so the
// bridge looks itself: names and types only, as the service's own walk does; it opens no file.
enum class RootKind { directory, missing, not_directory, unknown };
RootKind root_kind(const std::string& root);

// Whether a directory or one below it holds a file whose name ends in .java in any letter case
// (with a name before it), following links to directories as the warm-up does; nothing when
// the walk could not tell (a directory that cannot be listed, or more entries than it visits).
std::optional<bool> has_java_file_below(const std::string& root);

}  // namespace adapter
