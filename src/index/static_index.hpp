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
  // For a file handed over whole: what the sink's prepare made of it (the sink's own form;
  // prepare may also have emptied the lists, having taken what it needs).
  std::string prepared;
};

// What a build hands its files to.
class FileSink {
 public:
  // Takes the next part, in walk order, one call at a time, not always on the caller's thread;
  // false once the installment is full, and the build then stops after this part.
  virtual bool take(FilePart&& part) = 0;
  // Called for each file about to be handed over whole, on the thread that scanned it, on many
  // threads at once: a sink that turns files into a form of its own does it here, so that the
  // scanning threads share that work instead of leaving it to the one that hands files over.
  virtual void prepare(FilePart& whole_file) const { (void)whole_file; }

 protected:
  ~FileSink() = default;
};

class IndexBuild;

// Walks `root` and scans every file named *.java for declarations, on `pool` and the calling
// thread, and hands them to `sink` in installments: this one, then one for each call of
// IndexBuild::resume, so that a caller who writes the map out as its reader takes it holds one
// installment and never the map. `room` is about the bytes the caller makes of an installment's
// declarations: files are no longer scanned once the installment has taken that many, together
// with those found and not yet taken, and the installment may then end before the sink is full.
//
// This first installment lists the tree and reads every file, so that it fails before the
// caller has sent anything: with the error of the first file, in walk order, that cannot be
// read, is larger than 1 GiB or is not valid UTF-8, or with the walk's own failure
// (list_source_files); a root that does not exist, and directories that cannot be listed, give
// no files. But it scans only the files it hands over, and the rest are merely checked. Every
// file is read through the walk's descriptor of the root, so later installments read below the
// same root as the first; between installments the descriptor is let go, and each later one
// opens the root again and fails when it is no longer the directory walked
// (SourceTree::reopen_root). The tree's file list counts against the root's budget until the
// build goes.
Result<IndexBuild> build_static_index(const WalkRoot& root, WorkerPool& pool, std::size_t room,
                                      FileSink& sink);

// An index build under way. Later installments read and scan again only the files they hand
// over, each as it is then, and fail when one of those can no longer be read, or when a file
// handed over in parts has changed in any way since its first part was read ("file changed
// while its map was written: PATH"): its parts all come from one version of it.
class IndexBuild {
 public:
  IndexBuild(IndexBuild&&) noexcept;
  IndexBuild& operator=(IndexBuild&&) noexcept;
  ~IndexBuild();

  bool is_done() const;
  Result<void> resume(std::size_t room, FileSink& sink);

 private:
  friend Result<IndexBuild> build_static_index(const WalkRoot& root, WorkerPool& pool,
                                               std::size_t room, FileSink& sink);
  struct State;
  explicit IndexBuild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace adapter
