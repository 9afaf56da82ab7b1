#include "files/source_scan.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace adapter {

namespace {

// Files scanned ahead at most, whatever their size: a batch is read into memory whole.
constexpr std::size_t k_largest_batch = 4096;

bool is_empty(const ScannedPart& part) {
  return part.part.empty() && part.skipped.empty() && part.item_ends.empty();
}

}  // namespace

// What a scan and its work ahead share. Everything below `stopped` is used by one thread at a
// time: the installment's, or the work ahead's while it runs, the two ordered by `mutex`.
struct SourceScan::State {
  State(SourceTree listed, WorkerPool& workers, std::shared_ptr<const SourceFileScan> scan,
        MemoryBudget* budget)
      : tree(std::move(listed)),
        pool(workers),
        scanner(std::move(scan)),
        scans_ahead(budget != nullptr),
        ahead_memory(budget != nullptr ? BudgetHold(*budget) : BudgetHold()) {}

  // Scans batches of files from `next` on and hands their parts to take(part) in walk order,
  // until take returns false (the batch's later parts then wait in `ahead`) or every file is
  // scanned. About `room` bytes of parts are wanted.
  template <typename Take>
  void scan_batches(std::size_t room, const Take& take);
  // The work ahead, posted once an installment is handed over: about `room` bytes of parts for
  // the next one, unless it was taken back (`job` is no longer `id`) before it began.
  void scan_ahead(std::uint64_t id, std::size_t room);
  // Takes the work ahead back before an installment: waits for it while it runs; one that has
  // not begun never will (the pool may have no thread for it, and the installment does it).
  void take_back_ahead();

  SourceTree tree;
  WorkerPool& pool;
  const std::shared_ptr<const SourceFileScan> scanner;
  const bool scans_ahead;
  std::atomic<bool> stopped{false};  // the scan was dropped: the work ahead stops

  std::size_t next = 0;  // the first file not yet scanned
  // Scanned past where the last installment filled, or ahead of the next: handed over first.
  std::deque<ScannedPart> ahead;
  std::size_t ahead_bytes = 0;
  BudgetHold ahead_memory;       // what `ahead` holds, once work ahead was let start
  std::size_t taken_files = 0;   // so far, for the size of batches
  std::size_t taken_bytes = 0;

  std::mutex mutex;  // guards job, job_running and job_ids
  std::condition_variable job_ended;
  std::uint64_t job = 0;  // the posted work ahead that may still begin; 0: none
  bool job_running = false;
  std::uint64_t job_ids = 0;
};

template <typename Take>
void SourceScan::State::scan_batches(std::size_t room, const Take& take) {
  const std::vector<SourceFile>& files = tree.files();
  const std::size_t threads = pool.size() + 1;
  std::size_t taken_now = 0;
  while (next < files.size()) {
    if (stopped.load(std::memory_order_relaxed)) return;
    // About the files a room's worth of parts takes, by those taken so far; more threads' worth
    // at first, to learn it.
    const std::size_t per_file =
        taken_files == 0 ? 0 : std::max<std::size_t>(taken_bytes / taken_files, 1);
    const std::size_t left = room > taken_now ? room - taken_now : 1;
    const std::size_t batch = std::min(
        files.size() - next,
        per_file == 0 ? 4 * threads : std::clamp(left / per_file + 1, threads, k_largest_batch));
    std::vector<std::optional<ScannedPart>> parts(batch);
    // Files are claimed in order; once the batch's parts pass the room left, later files are
    // left for the next batch, so that a few files with huge parts, after many small ones that
    // set the batch's size, hold no more than the room and what the threads had begun.
    std::vector<char> scanned(batch, 0);
    std::atomic<std::size_t> scanned_bytes{0};
    const std::size_t first = next;
    pool.parallel_for(batch, [&](std::size_t k) {
      if (scanned_bytes.load(std::memory_order_relaxed) >= left) return;
      if (stopped.load(std::memory_order_relaxed)) return;
      const SourceFile& file = files[first + k];
      // Nothing of a file is kept but its part, so no second look checks for a write meanwhile.
      Result<std::optional<SourceText>> text = read_source_file(tree, file, WriteCheck::none);
      if (!text) {
        parts[k] = scanner->scan(ScannedFile{file.relative, {}, text.error()});
      } else if (*text) {
        parts[k] = scanner->scan(ScannedFile{file.relative, (*text)->text(), {}});
      }
      if (parts[k]) scanned_bytes.fetch_add(parts[k]->part.size(), std::memory_order_relaxed);
      scanned[k] = 1;
    });
    // The files up to the first one left out are handed over; it and those after it, scanned
    // or not, come again in the next batch.
    const std::size_t done =
        static_cast<std::size_t>(std::find(scanned.begin(), scanned.end(), 0) - scanned.begin());
    parts.resize(done);
    next += done;
    bool full = false;
    for (std::optional<ScannedPart>& part : parts) {
      if (!part) continue;
      if (full) {
        // What the taker had no room for waits, in order.
        if (is_empty(*part)) continue;
        ahead_bytes += part->part.size();
        ahead.push_back(std::move(*part));
        continue;
      }
      // Files with empty parts count too: they make a batch of small parts larger.
      taken_now += part->part.size();
      taken_bytes += part->part.size();
      ++taken_files;
      if (!is_empty(*part)) full = !take(std::move(*part));
    }
    if (full) return;
  }
}

void SourceScan::State::scan_ahead(std::uint64_t id, std::size_t room) {
  {
    const std::lock_guard lock(mutex);
    if (job != id) return;
    job = 0;
    job_running = true;
  }
  scan_batches(room, [&](ScannedPart&& part) {
    ahead_bytes += part.part.size();
    ahead.push_back(std::move(part));
    return ahead_bytes < room;
  });
  // Scanned past the room by the batch's last files: in memory, so counted all the same.
  ahead_memory.resize(ahead_bytes);
  {
    const std::lock_guard lock(mutex);
    job_running = false;
  }
  job_ended.notify_all();
}

void SourceScan::State::take_back_ahead() {
  std::unique_lock lock(mutex);
  job = 0;
  job_ended.wait(lock, [this] { return !job_running; });
}

Result<SourceScan> SourceScan::start(const WalkRoot& root, WorkerPool& pool,
                                     std::shared_ptr<const SourceFileScan> scanner,
                                     ScanAhead ahead) {
  Result<SourceTree> tree = list_source_files(root, pool);
  if (!tree) return std::move(tree).failure();
  auto state = std::make_shared<State>(std::move(*tree), pool, std::move(scanner),
                                       ahead == ScanAhead::next_installment ? root.budget : nullptr);
  const bool done = state->tree.files().empty();
  return SourceScan(std::move(state), done);
}

SourceScan::~SourceScan() {
  if (state_ == nullptr) return;
  state_->stopped = true;
  const std::lock_guard lock(state_->mutex);
  state_->job = 0;
}

void SourceScan::run(std::size_t room, SourceScanSink& sink) {
  State& state = *state_;
  state.take_back_ahead();
  bool full = false;
  while (!full && !state.ahead.empty()) {
    ScannedPart part = std::move(state.ahead.front());
    state.ahead.pop_front();
    state.ahead_bytes -= part.part.size();
    full = !sink.take(std::move(part));
  }
  if (!full) state.scan_batches(room, [&](ScannedPart&& part) { return sink.take(std::move(part)); });
  done_ = state.ahead.empty() && state.next == state.tree.files().size();
  if (!state.scans_ahead) return;
  state.ahead_memory.resize(state.ahead_bytes);
  // The next installment's parts are made while the caller sends these, when the budget has
  // room for them now: a scan never waits for memory it only wants ahead of time.
  if (done_ || state.ahead_bytes >= room || !state.ahead_memory.try_grow(room)) return;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(state.mutex);
    id = ++state.job_ids;
    state.job = id;
  }
  state.pool.post([shared = state_, id, room] { shared->scan_ahead(id, room); },
                  TaskWeight::heavy);
}

}  // namespace adapter
