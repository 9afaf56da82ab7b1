#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/link_check.hpp"
#include "base/result.hpp"
#include "base/worker_pool.hpp"

namespace adapter {

// The index's walk. Unlike the warm-up's (walk_warmup_sources), it descends no link to a
// directory below the root, so a map lists every directory once and no link cycle can make it
// loop, and it never fails: what cannot be listed is left out. The warm-up's walk follows such
// links and stops at the first directory it cannot read.

// A file the walk selected: its name is an index source (is_index_source_name) and it is, or
// may be, a regular file.
struct SourceFile {
  std::string relative;  // names below the root joined by "/", as the bytes came; "" for the root
  bool needs_stat = false;  // a link or an entry of unknown type: the regular-file test is to come
};

// The files under `root` in walk order: pre-order, each directory's entries as the system
// lists them. The root is followed when it is a link; below it a link to a directory is not
// descended, and a link to a file is listed for read_source_file to check. Directories that
// cannot be listed are left out, and a root that does not exist (or whose text holds a NUL
// byte, and so names no file) gives nothing.
std::vector<SourceFile> list_source_files(const std::string& root,
                                          WorkerPool& pool);

// The content of a listed file, read on the calling thread into a buffer that thread keeps for
// its next file: valid UTF-8 and valid until the thread's next call. Nothing when the file is
// not a regular file (any more), or when it is a link that `admits_link` refuses; else the
// system's error text, or "stream did not contain valid UTF-8". The one place where the index
// opens a file.
Result<std::optional<std::string_view>> read_source_file(const std::string& root,
                                                         const SourceFile& file,
                                                         const LinkCheck& admits_link);

// Part of a listed file that an earlier read_source_file found to be `size` bytes of valid text:
// from `offset` (0, or just after a line feed) on, about `length` bytes, cut after the last line
// feed within them unless the file ends there (then `reaches_end`); a line longer than that comes
// whole. Valid UTF-8. Nothing when the file is no longer what was read, as far as can be seen:
// gone, no longer a regular file, or a link that `admits_link` refuses, of another size, or
// with no line starting at `offset`. Else the system's error text, or "stream did not contain
// valid UTF-8". For a file too large to scan at once, read a part at a time.
struct SourcePart {
  std::string text;
  bool reaches_end = false;
};
Result<std::optional<SourcePart>> read_source_part(const std::string& root, const SourceFile& file,
                                                   const LinkCheck& admits_link, std::size_t size,
                                                   std::size_t offset, std::size_t length);

}  // namespace adapter
