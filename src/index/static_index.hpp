#pragma once

// index: the static source index, two line patterns over every Java file of a root; plain
// values in, a Result out. It uses files and base, and knows no envelope or action.

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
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

// What a build hands over, in walk order: a file's declarations whole, or, for a file whose
// declarations are too many for one installment, in parts. The first part of a file opens it
// and its last closes it; every class-like declaration comes before any method. A file without
// declarations is never handed over.
struct FilePart {
  std::string_view path;  // as in FileEntry; valid during the call
  std::vector<MethodEntry> classes;
  std::vector<MethodEntry> methods;
  bool opens = true;
  bool closes = true;
  // For a whole file of a build given a FileEncoder: what it wrote of the file, and then
  // `classes` and `methods` are empty.
  std::string encoded;
};

// Writes a whole file's declarations as the sink will pass them on, on the thread that scanned
// the file: the threads share the writing instead of leaving it all to the one that hands files
// over in order. Called on many threads at once.
using FileEncoder = std::function<void(const FileEntry& file, std::string& out)>;

// Takes the next part, on one thread at a time, not always the caller's; false once the
// installment is full, and the build then stops after this part.
using FilePartSink = std::function<bool(FilePart&& part)>;

// An index build handed over in installments as the caller asks for them, so that a caller
// who writes the map out as its reader takes it holds one installment and never the map.
//
// The first installment lists the tree and reads every file, so that it fails as
// build_static_index does, before the caller has sent anything; but it scans only the files it
// hands over, and the rest are merely checked. Later installments read and scan again only the
// files they hand over, and fail when one of those can no longer be read or has changed so
// much that its part already handed over no longer fits it: the tree changed in between.
// `room` is about the bytes the caller makes of an installment's declarations: files are no
// longer scanned once the installment has taken that many, together with those found and not
// yet taken, and the installment may then end before the sink is full.
class IndexBuild {
 public:
  // Fails as build_static_index does. Every file is read through the walk's descriptor of the
  // root, so later installments read below the same root as the first.
  static Result<IndexBuild> start(const WalkRoot& root, WorkerPool& pool, std::size_t room,
                                  const FilePartSink& sink, FileEncoder encoder = {});
  IndexBuild(IndexBuild&&) noexcept;
  IndexBuild& operator=(IndexBuild&&) noexcept;
  ~IndexBuild();

  bool is_done() const;
  Result<void> resume(std::size_t room, const FilePartSink& sink);

 private:
  struct State;
  explicit IndexBuild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace adapter
