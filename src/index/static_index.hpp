#pragma once

// index: the static source index, two line patterns over every Java file of a root; plain
// values in, a Result out. It uses files and base, and knows no envelope or action.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "files/walk_root.hpp"

namespace adapter {

// One declaration; the same record serves class-like types and methods.
struct MethodEntry {
  std::string name;
  std::string signature;  // the whole line without leading and trailing white space
  std::uint64_t line = 0;  // 1-based
};

// A Java source file with at least one declaration.
struct FileEntry {
  std::string path;  // relative to the root, names joined by "/"; empty when the root is the file
  std::vector<MethodEntry> classes;  // in line order
  std::vector<MethodEntry> methods;  // in line order
};

// The one language the index reads.
inline constexpr std::string_view k_index_language = "java";

struct StaticIndex {
  std::string root;  // as given, made valid UTF-8
  std::string language{k_index_language};
  std::vector<FileEntry> files;  // in walk order
};

// Walks `root` and scans every file named *.java for declarations, on `pool` and the calling
// thread. Fails with the error of the first file, in walk order, that cannot be read, is larger
// than 1 GiB or is not valid UTF-8, or with the walk's own failure (list_source_files); a root
// that does not exist, and directories that cannot be listed, give no files.
Result<StaticIndex> build_static_index(const WalkRoot& root, WorkerPool& pool);
// The same for a root used as the client named it, relative to the working directory.
Result<StaticIndex> build_static_index(const std::string& root, WorkerPool& pool);

// The same build, handing each FileEntry to `on_file` in walk order as soon as it and every
// file before it are scanned, instead of keeping them all: a caller that writes them out holds
// only the files that finished early. `on_file` runs on one thread at a time, not always the
// caller's. On failure some entries may have been handed over already; the result is the same
// error build_static_index gives.
Result<void> for_each_indexed_file(const WalkRoot& root,
                                   const std::function<void(FileEntry&& file)>& on_file,
                                   WorkerPool& pool);

}  // namespace adapter
