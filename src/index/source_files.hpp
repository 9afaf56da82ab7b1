#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/worker_pool.hpp"

namespace adapter {

// A file the walk selected: its name ends in ".java" and it is, or may be, a regular file.
struct SourceFile {
  std::string relative;  // names below the root joined by "/", as the bytes came; "" for the root
  bool needs_stat = false;  // a link or an entry of unknown type: the regular-file test is to come
};

// The files under `root` in walk order: pre-order, each directory's entries as the system
// lists them. The root is followed when it is a link, links below it are not; directories that
// cannot be listed are left out, and a root that does not exist gives nothing.
std::vector<SourceFile> list_source_files(const std::string& root,
                                          WorkerPool& pool = shared_worker_pool());

// The path to open a listed file by.
std::string source_path(const std::string& root, const SourceFile& file);

// Reads whole source files into a buffer it keeps for the next file. Not thread-safe: one per
// thread.
class SourceReader {
 public:
  // The content, valid UTF-8 and valid until the next call; nothing when the path is not a
  // regular file (any more); or the system's error text, or "stream did not contain valid
  // UTF-8".
  Result<std::optional<std::string_view>> read(const std::string& path, bool needs_stat);

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// The reader of the calling thread.
SourceReader& thread_source_reader();

}  // namespace adapter
