#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/worker_pool.hpp"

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

struct StaticIndex {
  std::string root;  // as given, made valid UTF-8
  std::string language = "java";
  std::vector<FileEntry> files;  // in walk order
};

// Walks `root` and scans every file named *.java for declarations, on `pool` and the calling
// thread. Fails with the error of the first file, in walk order, that cannot be read or is not
// valid UTF-8; a root that does not exist, and directories that cannot be listed, give no files.
Result<StaticIndex> build_static_index(const std::string& root,
                                       WorkerPool& pool = shared_worker_pool());

}  // namespace adapter
