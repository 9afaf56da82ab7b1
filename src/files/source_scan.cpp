#include "files/source_scan.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace adapter {

namespace {

// Files claimed past the first one not yet handed over, at most, whatever their parts' size:
// each holds a slot until it is handed over, so that a file that takes long to scan does not
// let the others run arbitrarily far ahead.
constexpr std::size_t k_most_files_ahead = 4096;

bool is_empty(const ScannedPart& part) {
  return part.part.empty() && part.skipped.empty() && part.item_ends.empty();
}

// What a part holds in memory.
std::size_t bytes_of(const ScannedPart& part) {
  return part.part.capacity() + part.skipped.capacity() +
         sizeof(std::size_t) * part.item_ends.capacity() +
         sizeof(std::uint64_t) * part.item_keys.capacity();
}

}  // namespace

// What a scan and its workers share. Files are claimed one at a time, in walk order, by the pool's
// workers and by the thread of the installment, which hands the parts over in that order as they
// are ready, scanning files itself while none is, and waiting only for a file another thread has
// begun: an installment never waits for a worker the pool has no thread for. There is no pause at
// the end of a batch or an installment: workers go on while the parts ready but not handed over
// stay below `limit`.
struct SourceScan::State {
  State(SourceTree listed, WorkerPool& threads, std::shared_ptr<const SourceFileScan> scan,
        MemoryBudget* budget)
      : tree(std::move(listed)),
        pool(threads),
        scanner(std::move(scan)),
        scans_ahead(budget != nullptr),
        ahead_memory(budget != nullptr ? BudgetHold(*budget) : BudgetHold()) {}

  struct Slot {
    bool done = false;
    std::optional<ScannedPart> part;  // none: the file is no longer a regular file
    std::size_t bytes = 0;            // what the slot holds, itself included, once done
  };

  // Under mutex.
  bool may_claim() const {
    // Files being scanned count as parts of the size seen so far, so that files with large parts
    // do not each pass the limit on as many threads.
    const std::size_t per_file = scanned_files == 0 ? 0 : scanned_bytes / scanned_files;
    return !stopped && claimed < tree.files().size() &&
           ready_bytes + in_flight * per_file < limit && claimed - handed < k_most_files_ahead;
  }
  // Claims the next file under `lock`, scans it without, and puts its part in its slot.
  void scan_claimed(std::unique_lock<std::mutex>& lock);
  // Posts workers up to the pool's size. Under mutex.
  void add_workers(const std::shared_ptr<State>& self);
  void work();

  SourceTree tree;
  WorkerPool& pool;
  const std::shared_ptr<const SourceFileScan> scanner;
  const bool scans_ahead;
  BudgetHold ahead_memory;  // what is ready ahead of the next installment; its thread's alone

  // Set once the scan is dropped: no file is claimed from then on.
  std::atomic<bool> stopped{false};
  // Files being read: the reads use the root (its allowed root too), which need not outlive
  // the scan, so dropping it waits for them; a text being scanned needs nothing of the root.
  std::atomic<std::size_t> reading{0};

  std::mutex mutex;  // guards everything below
  std::condition_variable slot_done;
  std::size_t handed = 0;   // files handed over, or passed over as giving nothing
  std::size_t claimed = 0;  // files claimed: those from `handed` on are in `slots`
  std::deque<Slot> slots;
  std::size_t ready_bytes = 0;    // what the done slots hold, their parts included
  std::size_t in_flight = 0;      // files claimed and being scanned
  std::size_t scanned_files = 0;  // so far, parts of empty files too
  std::size_t scanned_bytes = 0;
  std::size_t limit = 0;  // files are claimed while ready_bytes is below it
  unsigned workers = 0;   // posted and not yet ended
};

void SourceScan::State::scan_claimed(std::unique_lock<std::mutex>& lock) {
  const std::size_t k = claimed++;
  ++in_flight;
  reading.fetch_add(1);
  slots.emplace_back();
  lock.unlock();
  const SourceFile& file = tree.files()[k];
  std::optional<ScannedPart> part;
  {
    // Nothing of a file is kept but its part, so no second look checks for a write meanwhile.
    Result<std::optional<SourceText>> text = read_source_file(tree, file, WriteCheck::none);
    if (reading.fetch_sub(1) == 1 && stopped.load()) {
      const std::lock_guard stopping(mutex);
      slot_done.notify_all();
    }
    if (!text) {
      part = scanner->scan(ScannedFile{file.relative, {}, text.error()});
    } else if (*text) {
      part = scanner->scan(ScannedFile{file.relative, (*text)->text(), {}});
    }
  }
  const std::size_t bytes = sizeof(Slot) + (part ? bytes_of(*part) : 0);
  lock.lock();
  Slot& slot = slots[k - handed];
  slot.done = true;
  --in_flight;
  ++scanned_files;
  ready_bytes += bytes;
  scanned_bytes += bytes;
  slot.part = std::move(part);
  slot.bytes = bytes;
  if (k == handed) slot_done.notify_all();
}

void SourceScan::State::add_workers(const std::shared_ptr<State>& self) {
  while (workers < pool.size() && may_claim()) {
    ++workers;
    pool.post([self] { self->work(); }, TaskWeight::heavy);
  }
}

void SourceScan::State::work() {
  std::unique_lock lock(mutex);
  while (may_claim()) scan_claimed(lock);
  --workers;
}

Result<SourceScan> SourceScan::start(const WalkRoot& root, WorkerPool& pool,
                                     std::shared_ptr<const SourceFileScan> scanner,
                                     ScanAhead ahead) {
  Result<SourceTree> tree = list_source_files(root, pool);
  if (!tree) return std::move(tree).failure();
  auto state =
      std::make_shared<State>(std::move(*tree), pool, std::move(scanner),
                              ahead == ScanAhead::next_installment ? root.budget : nullptr);
  const bool done = state->tree.files().empty();
  return SourceScan(std::move(state), done);
}

SourceScan::~SourceScan() {
  if (state_ == nullptr) return;
  State& state = *state_;
  {
    std::unique_lock lock(state.mutex);
    state.stopped = true;
    // Files being read on the pool end first (each one file's read at most, never its scan).
    // Workers not yet begun begin nothing, and the last of them to end may drop the state,
    // which by then touches no budget.
    state.slot_done.wait(lock, [&] { return state.reading.load() == 0; });
  }
  state.ahead_memory = BudgetHold();
  state.tree.give_back_memory();
}

void SourceScan::run(std::size_t room, SourceScanSink& sink) {
  State& state = *state_;
  const std::size_t files = state.tree.files().size();
  std::unique_lock lock(state.mutex);
  // What is ready is counted by the installment's room from now on, and so is what the workers
  // add to it meanwhile.
  state.limit = std::max<std::size_t>(room, 1);
  state.add_workers(state_);
  bool full = false;
  while (!full && state.handed < files) {
    if (!state.slots.empty() && state.slots.front().done) {
      std::optional<ScannedPart> part = std::move(state.slots.front().part);
      state.ready_bytes -= state.slots.front().bytes;
      state.slots.pop_front();
      ++state.handed;
      // Room again for workers that stopped at the limit.
      state.add_workers(state_);
      if (!part || is_empty(*part)) continue;
      // Workers go on storing parts while the sink takes this one.
      lock.unlock();
      full = !sink.take(std::move(*part));
      lock.lock();
    } else if (state.may_claim()) {
      state.scan_claimed(lock);
    } else {
      // The next file in walk order is being scanned on another thread.
      state.slot_done.wait(lock, [&] { return state.slots.empty() || state.slots.front().done; });
    }
  }
  done_ = state.handed == files;
  if (done_ || !state.scans_ahead) {
    // Nothing is scanned ahead: what the threads had begun waits in its slots, as a batch's
    // last files did.
    state.limit = 0;
    lock.unlock();
    if (done_) state.ahead_memory.release();
    return;
  }
  // The next installment's parts are made while the caller sends these, as much as this one
  // took, when the budget has room for them now: a scan never waits for memory it only wants
  // ahead of time. What is ready already is in memory, and counted whether or not.
  const std::size_t ready = state.ready_bytes;
  state.limit = 0;
  lock.unlock();
  // The hold is this thread's alone; only the limit it sets is shared.
  state.ahead_memory.resize(ready);
  const bool ahead = state.ahead_memory.try_grow(room);
  lock.lock();
  if (ahead) {
    state.limit = state.ahead_memory.size();
    state.add_workers(state_);
  }
}

}  // namespace adapter
