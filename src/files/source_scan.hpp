#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "files/index_sources.hpp"
#include "files/walk_root.hpp"

namespace adapter {

// One listed file as a scan hands it to its sink: its text, or why there is none.
struct ScannedFile {
  std::string_view relative;  // as listed: names below the root joined by "/"
  std::string_view text;      // valid UTF-8, when `failure` is empty
  // Why the file could not be read: the system's text, "File too large (os error 27)", or
  // "stream did not contain valid UTF-8". Empty when it was read.
  std::string_view failure;
};

// What one file gives a scan: a part of the answer in the sink's own form, and, for a file that
// could not be read, why (the answer names it as skipped rather than failing).
struct ScannedPart {
  std::string part;
  std::string skipped;
  // For a part made of items that its sink may keep only some of (an answer with a limit) or
  // order across files (a ranking): where each item ends in `part`, and each one's key. Empty
  // when the sink has no use for them.
  std::vector<std::size_t> item_ends = {};
  std::vector<std::uint64_t> item_keys = {};
};

// What a scan makes of each file. Shared by the scan and the work it does ahead of its sink,
// which may outlive the scan by the files it had begun, so it is held by shared_ptr.
class SourceFileScan {
 public:
  virtual ~SourceFileScan() = default;
  // On the pool's threads, many at once: what one file gives. A file that is no longer a
  // regular file when it is read (a link that now leads nowhere, a directory swapped in) gives
  // nothing and is not asked for.
  virtual ScannedPart scan(const ScannedFile& file) const = 0;
};

// What a scan hands its parts to.
class SourceScanSink {
 public:
  // In walk order, one call at a time, on the thread that called run; false once the
  // installment has what it has room for, and the scan stops after this part. A file whose part
  // is empty, with nothing skipped, is not handed over.
  virtual bool take(ScannedPart&& part) = 0;

 protected:
  ~SourceScanSink() = default;
};

// Whether a scan goes on scanning, between installments, the files the next one will want.
enum class ScanAhead {
  // Once an installment is handed over, the next one's worth of parts (as much as the last took)
  // is made on the pool while the caller sends what it has, counted against the root's budget
  // for as long as it waits; not when the budget has no room for it now, or the root none.
  next_installment,
  none,  // for a caller that asks for the next installment at once
};

// Every Java source file of a tree (the index's walk: list_source_files), read and handed to a
// sink in walk order, in installments, for an answer made as its client takes it: a caller that
// asks for the next installment as the client takes the last holds one installment, and at most
// one more scanned ahead, not the answer. Files are claimed in walk order and read and scanned
// on the pool and the calling thread, which hands the parts over as they are ready; an
// installment ends once the sink has taken about `room` bytes of parts, and what is scanned
// ahead of the sink meanwhile is about that much too. Unlike a map, a scan fails on no file: one
// that cannot be read is handed over with why. Move-only (not assignable: dropping one is a
// step of its own); one installment at a time. Dropping it stops the work ahead, waits for the
// reads the pool had begun (never for their scans) and gives the memory it counted back.
class SourceScan {
 public:
  // Lists the tree; fails as list_source_files does.
  static Result<SourceScan> start(const WalkRoot& root, WorkerPool& pool,
                                  std::shared_ptr<const SourceFileScan> scanner,
                                  ScanAhead ahead = ScanAhead::next_installment);
  SourceScan(SourceScan&&) noexcept = default;
  SourceScan& operator=(SourceScan&&) = delete;
  ~SourceScan();

  // Scans and hands over the next files until the sink is full or every file is handed over.
  void run(std::size_t room, SourceScanSink& sink);
  bool is_done() const { return done_; }

 private:
  struct State;
  SourceScan(std::shared_ptr<State> state, bool done) : state_(std::move(state)), done_(done) {}

  std::shared_ptr<State> state_;
  bool done_ = false;  // every file handed over; written by run's thread only
};

}  // namespace adapter
