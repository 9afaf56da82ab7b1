#include "index/static_index.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/lowest_index.hpp"
#include "base/text.hpp"
#include "files/index_sources.hpp"
#include "index/file_scan.hpp"

namespace adapter {

namespace {

// What one installment learned of a file.
struct FileOutcome {
  std::optional<FileEntry> entry;  // scanned whole: a file with declarations
  std::size_t bytes = 0;           // of `entry`, by declaration_bytes
  // Its declarations are more than one scan may hold: it is handed over in parts.
  bool large = false;
  // Read and checked, but not scanned: the installment had no room left for it.
  bool unscanned = false;
  std::string prepared;  // what the sink's prepare made of `entry`
  SourceVersion version;  // of the text read, for a large file
};

// A scan may hold about this much of one file before the file is handed over in parts instead.
constexpr std::size_t k_smallest_file_cap = std::size_t{64} << 10;
// The parts of a large file are about this large.
constexpr std::size_t k_part_bytes = std::size_t{64} << 10;
// A large file is read again for each installment, this much of it at a time: only as much as
// the installment scans, not the whole file each time.
constexpr std::size_t k_chunk_bytes = std::size_t{1} << 20;
// Installments after the first scan the files in batches of at most this many.
constexpr std::size_t k_largest_batch = 8192;
// The first installment reads and checks every file, this many at a time: what a batch holds
// for each of its files would otherwise be held for every file of the tree at once, by every
// map being started.
constexpr std::size_t k_check_batch = 4096;

std::size_t bytes_of(const std::vector<MethodEntry>& classes,
                     const std::vector<MethodEntry>& methods) {
  std::size_t bytes = 0;
  for (const MethodEntry& found : classes) bytes += declaration_bytes(found);
  for (const MethodEntry& found : methods) bytes += declaration_bytes(found);
  return bytes;
}

}  // namespace

struct IndexBuild::State {
  explicit State(WorkerPool& workers) : pool(workers) {}

  // How far a file handed over in part has got.
  struct Split {
    DeclarationKind kind = DeclarationKind::class_like;
    ScanCursor cursor;
    SourceVersion version;  // of the file its parts are scanned in, all of them
    bool opened = false;   // a part has been handed over
  };

  Result<void> run(std::size_t room, FileSink& sink, bool check_all);
  // Scans files [next, end) in parallel and hands them over in order until the sink is full.
  // With `check_all` every file is read, and the first failure in walk order among them is the
  // result; otherwise files are read only while there is room, and a failure is the result
  // once the hand-over reaches it.
  Result<void> run_batch(std::size_t end, std::size_t room, FileSink& sink, bool check_all);
  // Reads files [first, end) in parallel to check them, handing nothing over: the first failure
  // in walk order among them is the result.
  Result<void> check_batch(std::size_t first, std::size_t end);
  // Reads files[next] again, a chunk at a time, and hands over the rest of it from `split`;
  // true when it is all handed over (`split` is then reset), false when the sink filled first.
  Result<bool> continue_split(FileSink& sink);
  // What hand_over_in_parts stopped at.
  enum class PartsEnd { file_done, sink_full, text_done };
  // Hands over parts of files[next] from `split`, scanning `text`: the file's bytes from
  // `text_offset` on, to its end when `to_end`, else to a line's end.
  PartsEnd hand_over_in_parts(std::string_view text, std::size_t text_offset, bool to_end,
                              const std::string& path, FileSink& sink);
  // Hands `part` over; false once the sink is full.
  bool take(FileSink& sink, FilePart&& part) {
    const std::size_t bytes = bytes_of(part.classes, part.methods);
    return take(sink, std::move(part), bytes);
  }
  // The same for a part of `bytes` by declaration_bytes.
  bool take(FileSink& sink, FilePart&& part, std::size_t bytes) {
    handed_bytes += bytes;
    installment_bytes.fetch_add(bytes);
    if (!sink.take(std::move(part))) sink_full = true;
    return !sink_full;
  }
  const std::vector<SourceFile>& files() const { return tree.files(); }
  std::size_t batch_size(std::size_t room) const {
    const std::size_t threads = pool.size() + 1;
    if (handed_files == 0 || handed_bytes == 0) return 4 * threads;
    const std::size_t per_file = std::max<std::size_t>(handed_bytes / handed_files, 1);
    return std::clamp(room / per_file + 1, threads, k_largest_batch);
  }

  WorkerPool& pool;
  SourceTree tree;
  std::size_t next = 0;  // the first file not handed over whole
  std::optional<Split> split;  // for files[next], once part of it is handed over
  bool sink_full = false;  // during one installment
  // During one installment: a batch stopped at a file left unscanned for want of room. Another
  // batch would scan a file or two and stop the same way, each time after reading ahead.
  bool room_reached = false;
  std::size_t handed_bytes = 0;  // so far, by declaration_bytes, for the size of batches
  // Handed over in this installment, by declaration_bytes; read by the scanning threads, which
  // stop scanning once this and what waits to be handed over reach the room.
  std::atomic<std::size_t> installment_bytes{0};
  std::size_t handed_files = 0;
};

IndexBuild::State::PartsEnd IndexBuild::State::hand_over_in_parts(std::string_view text,
                                                                  std::size_t text_offset,
                                                                  bool to_end,
                                                                  const std::string& path,
                                                                  FileSink& sink) {
  for (;;) {
    if (split->cursor.offset < text_offset) return PartsEnd::text_done;  // methods start again
    FilePart part;
    part.path = path;
    part.closes = false;
    std::vector<MethodEntry>& found =
        split->kind == DeclarationKind::class_like ? part.classes : part.methods;
    ScanCursor cursor{split->cursor.offset - text_offset, split->cursor.line};
    const bool ended = scan_declarations_of(text, split->kind, cursor, k_part_bytes, found);
    split->cursor = ScanCursor{text_offset + cursor.offset, cursor.line};
    const bool kind_ended = ended && to_end;
    if (kind_ended && split->kind == DeclarationKind::class_like) {
      split->kind = DeclarationKind::method;
      split->cursor = ScanCursor{};
    } else if (kind_ended) {
      part.closes = true;
    }
    if (!found.empty() || (part.closes && split->opened)) {
      part.opens = !split->opened;
      split->opened = true;
      const bool closes = part.closes;
      const bool room_left = take(sink, std::move(part));
      if (closes) return PartsEnd::file_done;
      if (!room_left) return PartsEnd::sink_full;
    } else if (part.closes) {
      return PartsEnd::file_done;  // nothing in it after all
    }
    if (ended && !kind_ended) return PartsEnd::text_done;
  }
}

Result<bool> IndexBuild::State::continue_split(FileSink& sink) {
  const std::string path = to_lossy_utf8(files()[next].relative);
  for (;;) {
    Result<std::optional<SourcePart>> chunk =
        read_source_part(tree, files()[next], split->version, split->cursor.offset, k_chunk_bytes);
    if (!chunk) return std::move(chunk).failure();
    // A file handed over in parts is scanned from one version of it: one that changed since
    // its first part could give declarations that neither version has.
    if (!*chunk) return fail("file changed while its map was written: " + path);
    const PartsEnd end = hand_over_in_parts((*chunk)->text, split->cursor.offset,
                                            (*chunk)->reaches_end, path, sink);
    if (end == PartsEnd::sink_full) return false;
    if (end == PartsEnd::file_done) break;
  }
  split.reset();
  return true;
}

Result<void> IndexBuild::State::run_batch(std::size_t end, std::size_t room, FileSink& sink,
                                          bool check_all) {
  const std::size_t first = next;
  const std::size_t count = end - first;
  const std::size_t file_cap = std::max(room / 2, k_smallest_file_cap);
  std::vector<FileOutcome> outcomes(count);
  std::vector<std::optional<std::string>> errors(count);
  // Files after a failed one cannot change the answer: a sequential build stops at the first.
  LowestIndex first_failure;
  // Nothing more is handed over in this installment: the sink is full, or the hand-over has
  // reached a file it cannot hand over (one not scanned, or one that failed).
  std::atomic<bool> closed{false};
  // Found by scans and not yet handed over; no file is scanned while this passes `room`.
  std::atomic<std::size_t> pending{0};
  // Files are handed over in walk order by one thread at a time, the emitter, while the others
  // go on scanning. A scanning thread leaves its outcome in its own slot and marks it finished;
  // the emitter reads a slot only once it is marked. Whoever holds `emitting` is the emitter
  // and alone touches `emitted`, `failure`, the sink and the build's own state. No lock: with
  // one taken for each file by every thread, handing over set the pace of an installment.
  std::vector<std::atomic<bool>> finished(count);
  std::size_t emitted = 0;
  std::atomic<bool> emitting{false};
  std::optional<std::string> failure;
  // Whether file k may still be scanned. The first always is, so that every installment gets
  // somewhere. A file scanned beyond the room would only be dropped and scanned again next
  // time: with threads running ahead of the hand-over, that was most of the files of an
  // installment.
  const auto may_scan = [&](std::size_t k) {
    return k == 0 || (!closed.load() && pending.load() + installment_bytes.load() < room);
  };
  // Hands over what is finished, in order, unless another thread is doing so. A thread that
  // finds one emitting leaves its file to it: the emitter looks again after it lets go, and so
  // sees every file marked before then (these atomics are all sequentially consistent).
  const auto emit_finished = [&] {
    for (;;) {
      if (emitting.load() || emitting.exchange(true)) return;
      while (emitted < count && finished[emitted].load() && !closed.load()) {
        if (errors[emitted]) {
          if (!check_all) failure = errors[emitted];
          closed = true;
          break;
        }
        FileOutcome current = std::move(outcomes[emitted]);
        outcomes[emitted] = FileOutcome{};
        if (current.unscanned) {
          // Not scanned for want of room: so is what follows, and the installment is done.
          room_reached = true;
          closed = true;
          break;
        }
        bool whole = true;
        if (current.large) {
          // Read again, a chunk at a time: the scan that found it large kept nothing of it.
          split = Split{};
          split->version = current.version;
          Result<bool> done = continue_split(sink);
          if (!done) {
            // Reported in walk order with the others.
            if (check_all) {
              errors[emitted] = std::move(done).error();
              first_failure.record(emitted);
            } else {
              failure = std::move(done).error();
            }
            closed = true;
            break;
          }
          whole = *done;
        } else if (current.entry) {
          pending.fetch_sub(current.bytes);
          FileEntry& entry = *current.entry;
          take(sink,
               FilePart{entry.path, std::move(entry.classes), std::move(entry.methods), true, true,
                        std::move(current.prepared)},
               current.bytes);
        }
        if (whole) {
          ++emitted;
          ++next;
          ++handed_files;
        }
        if (!whole || sink_full) closed = true;
      }
      const std::size_t reached = emitted;
      emitting = false;
      if (reached == count || closed.load() || !finished[reached].load()) return;
    }
  };
  pool.parallel_for(count, [&](std::size_t k) {
    FileOutcome outcome;
    // Past the room a file is not even read: the installment ends before it, and the next reads
    // it. (The first installment reads every file all the same, to check it.)
    const bool wanted = check_all ? first_failure.may_matter(k) : may_scan(k);
    if (wanted) {
      Result<std::optional<SourceText>> text = read_source_file(tree, files()[first + k]);
      if (!text) {
        errors[k] = std::move(text).error();
        first_failure.record(k);
      } else if (*text && !may_scan(k)) {
        outcome.unscanned = true;
      } else if (*text) {
        FileEntry entry;
        if (!scan_declarations_within((*text)->text(), file_cap, entry.classes, entry.methods)) {
          outcome.large = true;
          outcome.version = (*text)->version();
        } else if (!entry.classes.empty() || !entry.methods.empty()) {
          entry.path = to_lossy_utf8(files()[first + k].relative);
          outcome.bytes = bytes_of(entry.classes, entry.methods);
          pending.fetch_add(outcome.bytes);
          FilePart whole{entry.path, std::move(entry.classes), std::move(entry.methods), true, true,
                         {}};
          sink.prepare(whole);
          entry.classes = std::move(whole.classes);
          entry.methods = std::move(whole.methods);
          outcome.prepared = std::move(whole.prepared);
          outcome.entry = std::move(entry);
        }
      }
    } else {
      outcome.unscanned = true;
    }
    // Nothing more is handed over in this batch: the outcome would only wait for the emitter.
    if (closed.load()) return;
    outcomes[k] = std::move(outcome);
    finished[k] = true;
    emit_finished();
  });
  if (check_all) {
    if (const std::optional<std::size_t> failed = first_failure.index()) {
      return fail(std::move(*errors[*failed]));
    }
  }
  if (failure) return fail(std::move(*failure));
  return {};
}

Result<void> IndexBuild::State::check_batch(std::size_t first, std::size_t end) {
  LowestIndex first_failure;
  std::mutex failure_mutex;  // guards failure
  std::optional<std::pair<std::size_t, std::string>> failure;
  pool.parallel_for(end - first, [&](std::size_t k) {
    if (!first_failure.may_matter(k)) return;
    Result<std::optional<SourceText>> text = read_source_file(tree, files()[first + k]);
    if (text) return;
    first_failure.record(k);
    const std::lock_guard lock(failure_mutex);
    if (!failure || k < failure->first) failure.emplace(k, std::move(text).error());
  });
  if (failure) return fail(std::move(failure->second));
  return {};
}

Result<void> IndexBuild::State::run(std::size_t room, FileSink& sink, bool check_all) {
  sink_full = false;
  room_reached = false;
  installment_bytes = 0;
  if (split) {
    Result<bool> finished = continue_split(sink);
    if (!finished) return std::move(finished).failure();
    if (!*finished) return {};
    ++next;
    ++handed_files;
    if (sink_full) return {};
  }
  if (check_all) {
    // Once the installment is full, the rest is only read.
    for (std::size_t checked = next; checked < files().size();) {
      const std::size_t end = std::min(files().size(), checked + k_check_batch);
      const bool handing_over =
          next == checked && !sink_full && !room_reached && installment_bytes.load() < room;
      Result<void> batch =
          handing_over ? run_batch(end, room, sink, true) : check_batch(checked, end);
      if (!batch) return batch;
      checked = end;
    }
    return {};
  }
  // Once the room is used by the index's own count, the sink may still take a little, but a
  // further batch would read a batch of files to scan only its first.
  while (!sink_full && !room_reached && next < files().size() && installment_bytes.load() < room) {
    const std::size_t end = std::min(files().size(), next + batch_size(room));
    if (Result<void> batch = run_batch(end, room, sink, false); !batch) return batch;
  }
  return {};
}

IndexBuild::IndexBuild(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexBuild::IndexBuild(IndexBuild&&) noexcept = default;
IndexBuild& IndexBuild::operator=(IndexBuild&&) noexcept = default;
IndexBuild::~IndexBuild() = default;

Result<IndexBuild> build_static_index(const WalkRoot& root, WorkerPool& pool, std::size_t room,
                                      FileSink& sink) {
  auto state = std::make_unique<IndexBuild::State>(pool);
  Result<SourceTree> tree = list_source_files(root, pool);
  if (!tree) return std::move(tree).failure();
  state->tree = std::move(*tree);
  if (Result<void> first = state->run(room, sink, true); !first) return std::move(first).failure();
  // Until the next installment: a map waiting for its client holds no descriptor.
  state->tree.close_root();
  return IndexBuild(std::move(state));
}

bool IndexBuild::is_done() const { return state_->next == state_->files().size() && !state_->split; }

Result<void> IndexBuild::resume(std::size_t room, FileSink& sink) {
  if (Result<void> reopened = state_->tree.reopen_root(); !reopened) return reopened;
  Result<void> installment = state_->run(room, sink, false);
  state_->tree.close_root();
  return installment;
}

}  // namespace adapter
