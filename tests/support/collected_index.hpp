#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "files/walk_root.hpp"
#include "index/static_index.hpp"
#include "support/test_settings.hpp"

// Shared by the tests only; nothing in the library includes this.
namespace adapter::testing_support {

// A whole index in memory, collected from the entries a build hands over: what a test of the
// index compares, where the service writes each file out as it comes.
struct CollectedIndex {
  std::vector<FileEntry> files;  // in walk order
};

// A sink that hands every part to `take_part`, a callable of bool(FilePart&&).
template <typename Take>
struct TakingSink final : FileSink {
  explicit TakingSink(Take take) : take_part(std::move(take)) {}
  bool take(FilePart&& part) override { return take_part(std::move(part)); }
  Take take_part;
};

// Collects `root`'s index in installments of `room` (all in one by default), as a map does.
inline Result<CollectedIndex> collect_static_index(const WalkRoot& root, WorkerPool& pool,
                                                   std::size_t room = SIZE_MAX) {
  struct Collector final : FileSink {
    bool take(FilePart&& part) override {
      if (part.opens) index.files.push_back(FileEntry{std::string(part.path), {}, {}});
      FileEntry& file = index.files.back();
      for (MethodEntry& entry : part.classes) file.classes.push_back(std::move(entry));
      for (MethodEntry& entry : part.methods) file.methods.push_back(std::move(entry));
      return true;
    }
    CollectedIndex index;
  } collector;
  Result<IndexBuild> build = build_static_index(root, pool, room, collector);
  if (!build) return std::move(build).failure();
  while (!build->is_done()) {
    if (Result<void> next = build->resume(room, collector); !next) return std::move(next).failure();
  }
  return std::move(collector.index);
}

inline Result<CollectedIndex> collect_static_index(const std::string& root, WorkerPool& pool) {
  return collect_static_index(test_walk_root(root), pool);
}

}  // namespace adapter::testing_support
