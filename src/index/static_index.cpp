#include "index/static_index.hpp"

#include <mutex>
#include <optional>

#include "base/lowest_index.hpp"
#include "base/text.hpp"
#include "files/index_sources.hpp"
#include "index/file_scan.hpp"

namespace adapter {

namespace {

struct FileOutcome {
  std::optional<FileEntry> entry;    // a file with declarations
  std::optional<std::string> error;  // a file that could not be read, or not as UTF-8
};

}  // namespace

Result<void> for_each_indexed_file(const WalkRoot& root,
                                   const std::function<void(FileEntry&& file)>& on_file,
                                   WorkerPool& pool) {
  Result<SourceTree> tree = list_source_files(root, pool);
  if (!tree) return std::move(tree).failure();
  const std::vector<SourceFile>& files = tree->files();
  std::vector<FileOutcome> outcomes(files.size());
  // Files after a failed one cannot change the answer: a sequential build stops at the first.
  LowestIndex first_failure;
  // Guards `outcomes`, `finished`, `next`, `emitting` and `failure`. Outcomes are handed over in
  // walk order by one thread at a time, the emitter, outside the lock, so that the others go on
  // scanning while it hands over; it takes each ready run under the lock.
  std::mutex order;
  std::vector<char> finished(files.size(), 0);
  std::size_t next = 0;
  bool emitting = false;
  std::optional<std::string> failure;
  pool.parallel_for(files.size(), [&](std::size_t i) {
    FileOutcome outcome;
    if (first_failure.may_matter(i)) {
      Result<std::optional<SourceText>> text = read_source_file(*tree, files[i]);
      if (!text) {
        outcome.error = std::move(text).error();
        first_failure.record(i);
      } else if (*text) {
        FileEntry entry;
        scan_declarations((*text)->text(), entry.classes, entry.methods);
        if (!entry.classes.empty() || !entry.methods.empty()) {
          entry.path = to_lossy_utf8(files[i].relative);
          outcome.entry = std::move(entry);
        }
      }
    }
    std::unique_lock lock(order);
    outcomes[i] = std::move(outcome);
    finished[i] = 1;
    if (emitting) return;  // the emitter will find this one
    emitting = true;
    std::vector<FileEntry> ready;
    for (;;) {
      for (; next < files.size() && finished[next] && !failure; ++next) {
        FileOutcome& done = outcomes[next];
        if (done.error) {
          failure = std::move(done.error);
        } else if (done.entry) {
          ready.push_back(std::move(*done.entry));
        }
        done = FileOutcome{};
      }
      if (ready.empty()) break;
      lock.unlock();
      for (FileEntry& entry : ready) on_file(std::move(entry));
      ready.clear();
      lock.lock();
    }
    emitting = false;
  });
  if (failure) return fail(std::move(*failure));
  return {};
}

Result<StaticIndex> build_static_index(const std::string& root, WorkerPool& pool) {
  return build_static_index(unconfined_walk_root(root), pool);
}

Result<StaticIndex> build_static_index(const WalkRoot& root, WorkerPool& pool) {
  StaticIndex index;
  index.root = to_lossy_utf8(root.text);
  Result<void> built = for_each_indexed_file(
      root, [&index](FileEntry&& file) { index.files.push_back(std::move(file)); }, pool);
  if (!built) return std::move(built).failure();
  return index;
}

}  // namespace adapter
