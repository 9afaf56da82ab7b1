#include "index/static_index.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "index/file_scan.hpp"
#include "index/source_files.hpp"

namespace adapter {

namespace {

struct FileOutcome {
  std::optional<FileEntry> entry;    // a file with declarations
  std::optional<std::string> error;  // a file that could not be read, or not as UTF-8
};

}  // namespace

Result<void> for_each_indexed_file(const std::string& root,
                                   const std::function<void(FileEntry&& file)>& on_file,
                                   const LinkCheck& admits_link, WorkerPool& pool) {
  const std::vector<SourceFile> files = list_source_files(root, pool);
  std::vector<FileOutcome> outcomes(files.size());
  // Files after a failed one cannot change the answer: a sequential build stops at the first.
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  // Guards `outcomes`, `finished` and `next`: outcomes are handed over in walk order by whichever
  // thread completes the file that the walk order waits for.
  std::mutex order;
  std::vector<char> finished(files.size(), 0);
  std::size_t next = 0;
  std::optional<std::string> failure;
  pool.parallel_for(files.size(), [&](std::size_t i) {
    FileOutcome outcome;
    const std::string path = source_path(root, files[i]);
    const bool admitted = !files[i].needs_stat || !admits_link || admits_link(path);
    if (admitted && i <= first_failure.load(std::memory_order_relaxed)) {
      Result<std::optional<std::string_view>> text =
          thread_source_reader().read(path, files[i].needs_stat);
      if (!text) {
        outcome.error = std::move(text).error();
        std::size_t seen = first_failure.load(std::memory_order_relaxed);
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      } else if (*text) {
        FileEntry entry;
        scan_declarations(**text, entry.classes, entry.methods);
        if (!entry.classes.empty() || !entry.methods.empty()) {
          entry.path = to_lossy_utf8(files[i].relative);
          outcome.entry = std::move(entry);
        }
      }
    }
    const std::lock_guard lock(order);
    outcomes[i] = std::move(outcome);
    finished[i] = 1;
    for (; next < files.size() && finished[next] && !failure; ++next) {
      FileOutcome& ready = outcomes[next];
      if (ready.error) {
        failure = std::move(ready.error);
      } else if (ready.entry) {
        on_file(std::move(*ready.entry));
      }
      ready = FileOutcome{};
    }
  });
  if (failure) return fail(std::move(*failure));
  return {};
}

Result<StaticIndex> build_static_index(const std::string& root, WorkerPool& pool) {
  StaticIndex index;
  index.root = to_lossy_utf8(root);
  Result<void> built = for_each_indexed_file(
      root, [&index](FileEntry&& file) { index.files.push_back(std::move(file)); }, {}, pool);
  if (!built) return std::move(built).failure();
  return index;
}

}  // namespace adapter
