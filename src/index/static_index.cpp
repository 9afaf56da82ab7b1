#include "index/static_index.hpp"

#include <atomic>
#include <limits>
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

Result<StaticIndex> build_static_index(const std::string& root, WorkerPool& pool) {
  const std::vector<SourceFile> files = list_source_files(root, pool);
  std::vector<FileOutcome> outcomes(files.size());
  // Files after a failed one cannot change the answer: a sequential build stops at the first.
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  pool.parallel_for(files.size(), [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    Result<std::optional<std::string_view>> text =
        thread_source_reader().read(source_path(root, files[i]), files[i].needs_stat);
    if (!text) {
      outcomes[i].error = std::move(text).error();
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
      return;
    }
    if (!*text) return;
    FileEntry entry;
    scan_declarations(**text, entry.classes, entry.methods);
    if (entry.classes.empty() && entry.methods.empty()) return;
    entry.path = to_lossy_utf8(files[i].relative);
    outcomes[i].entry = std::move(entry);
  });
  StaticIndex index;
  index.root = to_lossy_utf8(root);
  for (FileOutcome& outcome : outcomes) {
    if (outcome.error) return fail(std::move(*outcome.error));
    if (outcome.entry) index.files.push_back(std::move(*outcome.entry));
  }
  return index;
}

}  // namespace adapter
