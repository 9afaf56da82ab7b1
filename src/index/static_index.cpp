#include "index/static_index.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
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
};

// A scan may hold about this much of one file before the file is handed over in parts instead.
constexpr std::size_t k_smallest_file_cap = std::size_t{64} << 10;
// The parts of a large file are about this large.
constexpr std::size_t k_part_bytes = std::size_t{64} << 10;
// Installments after the first scan the files in batches of at most this many.
constexpr std::size_t k_largest_batch = 8192;

std::size_t bytes_of(const FileEntry& entry) {
  std::size_t bytes = 0;
  for (const MethodEntry& found : entry.classes) bytes += declaration_bytes(found);
  for (const MethodEntry& found : entry.methods) bytes += declaration_bytes(found);
  return bytes;
}

}  // namespace

struct IndexBuild::State {
  State(const std::string& tree, const LinkCheck& check, WorkerPool& workers)
      : root(tree), admits_link(check), pool(workers) {}

  // How far a file handed over in part has got.
  struct Split {
    DeclarationKind kind = DeclarationKind::class_like;
    ScanCursor cursor;
    std::size_t size = 0;  // of the text its parts were scanned in
    bool opened = false;   // a part has been handed over
  };

  Result<void> run(std::size_t room, const FilePartSink& sink, bool check_all);
  // Scans files [first, end) in parallel and hands them over in order, from files[next] on,
  // until the sink is full. With `check_all` every file is read, and the first failure in walk
  // order among them is the result; otherwise files are read only while there is room, and a
  // failure is the result once the hand-over reaches it.
  Result<void> run_batch(std::size_t first, std::size_t end, std::size_t room,
                         const FilePartSink& sink, bool check_all);
  // Reads files[next] again and hands over the rest of it; true when it is all handed over.
  Result<bool> continue_split(const FilePartSink& sink);
  // Hands over `text`, the content of files[next], in parts from `split`; true when all of it
  // is handed over, false when the sink filled first.
  bool hand_over_in_parts(std::string_view text, const FilePartSink& sink);
  bool take(const FilePartSink& sink, FilePart&& part) {
    handed_bytes += bytes_of_part(part);
    if (!sink(std::move(part))) sink_full = true;
    return !sink_full;
  }
  static std::size_t bytes_of_part(const FilePart& part) {
    std::size_t bytes = 0;
    for (const MethodEntry& found : part.classes) bytes += declaration_bytes(found);
    for (const MethodEntry& found : part.methods) bytes += declaration_bytes(found);
    return bytes;
  }
  std::size_t batch_size(std::size_t room) const {
    const std::size_t threads = pool.size() + 1;
    if (handed_files == 0 || handed_bytes == 0) return 4 * threads;
    const std::size_t per_file = std::max<std::size_t>(handed_bytes / handed_files, 1);
    return std::clamp(room / per_file + 1, threads, k_largest_batch);
  }

  const std::string root;
  const LinkCheck admits_link;
  WorkerPool& pool;
  std::vector<SourceFile> files;
  std::size_t next = 0;  // the first file not handed over whole
  std::optional<Split> split;  // for files[next], once part of it is handed over
  bool sink_full = false;  // during one installment
  std::size_t handed_bytes = 0;  // so far, by declaration_bytes, for the size of batches
  std::size_t handed_files = 0;
};

bool IndexBuild::State::hand_over_in_parts(std::string_view text, const FilePartSink& sink) {
  const std::string path = to_lossy_utf8(files[next].relative);
  for (;;) {
    FilePart part;
    part.path = path;
    part.closes = false;
    std::vector<MethodEntry>& found =
        split->kind == DeclarationKind::class_like ? part.classes : part.methods;
    const bool ended = scan_declarations_of(text, split->kind, split->cursor, k_part_bytes, found);
    if (ended && split->kind == DeclarationKind::class_like) {
      split->kind = DeclarationKind::method;
      split->cursor = ScanCursor{};
    } else if (ended) {
      part.closes = true;
    }
    if (found.empty() && !part.closes) continue;
    if (part.closes && found.empty() && !split->opened) return true;  // nothing to hand over
    part.opens = !split->opened;
    split->opened = true;
    const bool closes = part.closes;
    const bool room_left = take(sink, std::move(part));
    if (closes) return true;
    if (!room_left) return false;
  }
}

Result<bool> IndexBuild::State::continue_split(const FilePartSink& sink) {
  const std::string changed =
      "file changed while its map was written: " + to_lossy_utf8(files[next].relative);
  Result<std::optional<std::string_view>> text = read_source_file(root, files[next], admits_link);
  if (!text) return std::move(text).failure();
  // The rest must fit what was handed over: the same size, and a line starting where the scan
  // goes on (so that no character is cut and the text from there is valid UTF-8 on its own).
  const std::size_t at = split->cursor.offset;
  if (!*text || (*text)->size() != split->size ||
      (at > 0 && (at > (*text)->size() || (**text)[at - 1] != '\n'))) {
    return fail(changed);
  }
  if (!hand_over_in_parts(**text, sink)) return false;
  split.reset();
  ++next;
  ++handed_files;
  return true;
}

Result<void> IndexBuild::State::run_batch(std::size_t first, std::size_t end, std::size_t room,
                                          const FilePartSink& sink, bool check_all) {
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
  // Guards `outcomes`, `finished`, `emitted`, `emitting` and `failure`. Files are handed over
  // in walk order by one thread at a time, the emitter, outside the lock, so that the others
  // go on scanning meanwhile; it takes each outcome under the lock.
  std::mutex order;
  std::vector<char> finished(count, 0);
  std::size_t emitted = 0;
  bool emitting = false;
  std::optional<std::string> failure;
  pool.parallel_for(count, [&](std::size_t k) {
    FileOutcome outcome;
    const bool wanted = check_all ? first_failure.may_matter(k) : !closed.load();
    if (wanted) {
      Result<std::optional<std::string_view>> text =
          read_source_file(root, files[first + k], admits_link);
      if (!text) {
        errors[k] = std::move(text).error();
        first_failure.record(k);
      } else if (*text && k > 0 && (closed.load() || pending.load() >= room)) {
        // The first file is always scanned, so that every installment gets somewhere.
        outcome.unscanned = true;
      } else if (*text) {
        FileEntry entry;
        if (!scan_declarations_within(**text, file_cap, entry.classes, entry.methods)) {
          outcome.large = true;
        } else if (!entry.classes.empty() || !entry.methods.empty()) {
          entry.path = to_lossy_utf8(files[first + k].relative);
          outcome.bytes = bytes_of(entry);
          pending.fetch_add(outcome.bytes);
          outcome.entry = std::move(entry);
        }
      }
    } else {
      outcome.unscanned = true;
    }
    std::unique_lock lock(order);
    outcomes[k] = std::move(outcome);
    finished[k] = 1;
    if (emitting) return;  // the emitter will find this one
    emitting = true;
    while (emitted < count && finished[emitted] && !closed.load()) {
      if (errors[emitted]) {
        if (!check_all) failure = errors[emitted];
        closed = true;
        break;
      }
      FileOutcome current = std::move(outcomes[emitted]);
      outcomes[emitted] = FileOutcome{};
      if (current.unscanned) {
        closed = true;
        break;
      }
      lock.unlock();
      bool whole = true;
      std::optional<std::string> part_failure;
      if (current.large) {
        // Read again here: the scan that found it large kept nothing of it.
        Result<std::optional<std::string_view>> text =
            read_source_file(root, files[first + emitted], admits_link);
        if (!text) {
          part_failure = std::move(text).error();
        } else if (*text) {
          split = Split{};
          split->size = (*text)->size();
          whole = hand_over_in_parts(**text, sink);
          if (whole) split.reset();
        }
      } else if (current.entry) {
        pending.fetch_sub(current.bytes);
        FileEntry& entry = *current.entry;
        take(sink, FilePart{entry.path, std::move(entry.classes), std::move(entry.methods)});
      }
      lock.lock();
      if (part_failure) {
        failure = std::move(part_failure);
        closed = true;
        break;
      }
      if (whole) {
        ++emitted;
        ++next;
        ++handed_files;
      }
      if (!whole || sink_full) closed = true;
    }
    emitting = false;
  });
  if (check_all) {
    if (const std::optional<std::size_t> failed = first_failure.index()) {
      return fail(std::move(*errors[*failed]));
    }
  }
  if (failure) return fail(std::move(*failure));
  return {};
}

Result<void> IndexBuild::State::run(std::size_t room, const FilePartSink& sink, bool check_all) {
  sink_full = false;
  if (split) {
    Result<bool> finished = continue_split(sink);
    if (!finished) return std::move(finished).failure();
    if (!*finished || sink_full) return {};
  }
  if (check_all) return run_batch(next, files.size(), room, sink, true);
  while (!sink_full && next < files.size()) {
    const std::size_t end = std::min(files.size(), next + batch_size(room));
    if (Result<void> batch = run_batch(next, end, room, sink, false); !batch) return batch;
  }
  return {};
}

IndexBuild::IndexBuild(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexBuild::IndexBuild(IndexBuild&&) noexcept = default;
IndexBuild& IndexBuild::operator=(IndexBuild&&) noexcept = default;
IndexBuild::~IndexBuild() = default;

Result<IndexBuild> IndexBuild::start(const std::string& root, const LinkCheck& admits_link,
                                     WorkerPool& pool, std::size_t room,
                                     const FilePartSink& sink) {
  auto state = std::make_unique<State>(root, admits_link, pool);
  state->files = list_source_files(root, pool);
  if (Result<void> first = state->run(room, sink, true); !first) return std::move(first).failure();
  return IndexBuild(std::move(state));
}

bool IndexBuild::is_done() const { return state_->next == state_->files.size() && !state_->split; }

Result<void> IndexBuild::resume(std::size_t room, const FilePartSink& sink) {
  return state_->run(room, sink, false);
}

Result<StaticIndex> build_static_index(const std::string& root, WorkerPool& pool) {
  StaticIndex index;
  index.root = to_lossy_utf8(root);
  // Room for everything: every file is scanned whole and handed over in one part.
  Result<IndexBuild> built = IndexBuild::start(
      root, {}, pool, SIZE_MAX,
      [&index](FilePart&& part) {
        index.files.push_back(
            FileEntry{std::string(part.path), std::move(part.classes), std::move(part.methods)});
        return true;
      });
  if (!built) return std::move(built).failure();
  return index;
}

}  // namespace adapter
