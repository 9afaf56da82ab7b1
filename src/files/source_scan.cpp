#include "files/source_scan.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

namespace adapter {

namespace {

// Files scanned ahead at most, whatever their size: a batch is read into memory whole.
constexpr std::size_t k_largest_batch = 4096;

}  // namespace

SourceScan::SourceScan(SourceTree tree, WorkerPool& pool) : tree_(std::move(tree)), pool_(&pool) {}

Result<SourceScan> SourceScan::start(const WalkRoot& root, WorkerPool& pool) {
  Result<SourceTree> tree = list_source_files(root, pool);
  if (!tree) return std::move(tree).failure();
  return SourceScan(std::move(*tree), pool);
}

bool SourceScan::is_done() const { return ahead_.empty() && next_ == tree_.files().size(); }

void SourceScan::run(std::size_t room, SourceScanSink& sink) {
  while (!ahead_.empty()) {
    ScannedPart part = std::move(ahead_.front());
    ahead_.pop_front();
    taken_bytes_ += part.part.size();
    ++taken_files_;
    if (!sink.take(std::move(part))) return;
  }
  const std::vector<SourceFile>& files = tree_.files();
  const std::size_t threads = pool_->size() + 1;
  std::size_t taken_now = 0;
  while (next_ < files.size()) {
    // About the files a room's worth of parts takes, by those taken so far; more threads' worth
    // at first, to learn it.
    const std::size_t per_file =
        taken_files_ == 0 ? 0 : std::max<std::size_t>(taken_bytes_ / taken_files_, 1);
    const std::size_t left = room > taken_now ? room - taken_now : 1;
    const std::size_t batch = std::min(
        files.size() - next_,
        per_file == 0 ? 4 * threads : std::clamp(left / per_file + 1, threads, k_largest_batch));
    std::vector<std::optional<ScannedPart>> parts(batch);
    // Files are claimed in order; once the batch's parts pass the room left, later files are
    // left for the next batch, so that a few files with huge parts, after many small ones that
    // set the batch's size, hold no more than the room and what the threads had begun.
    std::vector<char> scanned(batch, 0);
    std::atomic<std::size_t> scanned_bytes{0};
    const std::size_t first = next_;
    pool_->parallel_for(batch, [&](std::size_t k) {
      if (scanned_bytes.load(std::memory_order_relaxed) >= left) return;
      const SourceFile& file = files[first + k];
      Result<std::optional<SourceText>> text = read_source_file(tree_, file);
      if (!text) {
        parts[k] = sink.scan(ScannedFile{file.relative, {}, text.error()});
      } else if (*text) {
        parts[k] = sink.scan(ScannedFile{file.relative, (*text)->text(), {}});
      }
      if (parts[k]) scanned_bytes.fetch_add(parts[k]->part.size(), std::memory_order_relaxed);
      scanned[k] = 1;
    });
    // The files up to the first one left out are handed over; it and those after it, scanned
    // or not, come again in the next batch.
    const std::size_t done =
        static_cast<std::size_t>(std::find(scanned.begin(), scanned.end(), 0) - scanned.begin());
    parts.resize(done);
    next_ += done;
    bool full = false;
    for (std::optional<ScannedPart>& part : parts) {
      if (!part) continue;
      if (full) {
        // What the sink had no room for waits for the next installment, in order.
        ahead_.push_back(std::move(*part));
        continue;
      }
      taken_now += part->part.size();
      taken_bytes_ += part->part.size();
      ++taken_files_;
      full = !sink.take(std::move(*part));
    }
    if (full) return;
  }
}

}  // namespace adapter
