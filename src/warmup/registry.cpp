#include "warmup/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "base/text.hpp"
#include "files/listing_memory.hpp"
#include "files/warmup_sources.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_poisoned = "warmup snapshot lock poisoned";

// `bits` must lie between 1 and 63: at 0 or 64 one of the two shifts would be by the full width,
// which is undefined.
std::uint64_t rotate_left(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // The additions wrap modulo 2^64, as unsigned arithmetic defines. Each statement uses results of
  // earlier ones, so their order is part of the hash.
  void round() {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  }

  // One round for each word is the "1" in SipHash-1-3. The word goes into v3 before the round and
  // into v0 after it.
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t random_word(std::random_device& source) {
  return (static_cast<std::uint64_t>(source()) << 32) | source();
}

// Sets the poisoned flag when the scope is left by an exception. Declared after the lock, so it
// runs while the lock is still held.
class PoisonOnUnwind {
 public:
  // Remembers how many exceptions are already in flight, so a guard created during some other
  // unwinding does not take that exception for one of its own scope.
  explicit PoisonOnUnwind(bool& poisoned)
      : poisoned_(poisoned), exceptions_on_entry_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_on_entry_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  int exceptions_on_entry_;
};

// A negative time cannot be held in the unsigned stamp, so the current time stands in for it. Such
// a file may therefore compare as restamped at the next warm-up.
std::uint64_t stamp_of(std::int64_t modified_seconds) {
  if (modified_seconds >= 0) return static_cast<std::uint64_t>(modified_seconds);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds >= 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Compares the texts a + b and c + d byte-wise without joining them.
int compare_joined(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  // Only the sign of the result has a meaning: this branch may return any magnitude. It orders
  // bytes as unsigned, as the loop below does, so both branches agree on names with bytes above
  // 0x7f.
  if (a == c) return b.compare(d);  // one root, the usual case
  const std::size_t left = a.size() + b.size();
  const std::size_t right = c.size() + d.size();
  // The split between root and relative path may differ on the two sides: "/r/" + "x" and "/r/x" +
  // "" match over four bytes and compare equal.
  for (std::size_t i = 0; i < left && i < right; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : b[i - a.size()]);
    const auto y = static_cast<unsigned char>(i < c.size() ? c[i] : d[i - c.size()]);
    if (x != y) return x < y ? -1 : 1;
  }
  return left < right ? -1 : (left > right ? 1 : 0);
}

std::string joined(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  return text;
}

// Offsets and lengths are 32 bits wide: the arena of one table stays below 4 GiB.
std::uint32_t checked_offset(std::size_t value) {
  // 4294967295 still passes; 4294967296 throws instead of being cut to 0 and pointing at the wrong
  // path.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("file stamp table above 4 GiB of paths");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Hash values can be compared only between objects with the same key: a copy shares it, a newly
// constructed hash does not.
SeededTextHash::SeededTextHash() {
  std::random_device source;
  key0_ = random_word(source);
  key1_ = random_word(source);
}

// SipHash-1-3: keyed, so colliding names cannot be prepared without knowing the key.
std::size_t SeededTextHash::operator()(std::string_view text) const {
  SipState state{key0_ ^ 0x736f6d6570736575u, key1_ ^ 0x646f72616e646f6du,
                 key0_ ^ 0x6c7967656e657261u, key1_ ^ 0x7465646279746573u};
  const char* bytes = text.data();
  std::size_t remaining = text.size();
  for (; remaining >= 8; bytes += 8, remaining -= 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, since the text may start at any alignment.
    std::memcpy(&word, bytes, 8);
    state.absorb(word);
  }
  // The last word holds the length modulo 256 in its top byte and the up to seven leftover bytes
  // below it. For "abc" it is 0x0300000000636261. It is absorbed even when nothing is left over,
  // so the empty text takes this path too.
  std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
  for (std::size_t i = 0; i < remaining; ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  state.absorb(last);
  // The finalisation: three rounds without input, the "3" in SipHash-1-3.
  state.v2 ^= 0xff;
  state.round();
  state.round();
  state.round();
  return static_cast<std::size_t>(state.v0 ^ state.v1 ^ state.v2 ^ state.v3);
}

void FileStampTable::Builder::add(std::string_view relative_path, std::uint64_t stamp) {
  entries_.push_back(
      Entry{checked_offset(arena_.size()), checked_offset(relative_path.size()), stamp});
  arena_.append(relative_path);
  // Checks the end of the new path as well as its start, so offset plus length fits in 32 bits for
  // every entry accepted.
  checked_offset(arena_.size());
}

std::size_t FileStampTable::Builder::memory_bytes() const {
  return arena_.capacity() + entries_.capacity() * sizeof(Entry);
}

FileStampTable FileStampTable::Builder::finish() && {
  auto text = [this](const Entry& entry) {
    return std::string_view(arena_).substr(entry.offset, entry.length);
  };
  // Stable, so that of equal paths the last one added ends its run and is the one kept.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [&](const Entry& x, const Entry& y) { return text(x) < text(y); });
  std::size_t kept = 0;
  std::size_t kept_bytes = 0;
  // Compacts in place: `kept` never passes `i`, so entries still to be compared are not
  // overwritten. Adding a:1, b:2, a:3 sorts to a:1, a:3, b:2; the first is skipped because its
  // successor has the same path, leaving a:3 and b:2.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && text(entries_[i]) == text(entries_[i + 1])) continue;
    entries_[kept++] = entries_[i];
    kept_bytes += entries_[i].length;
  }
  entries_.resize(kept);

  // Copied in order into storage of exactly the size needed: no slack from growing, no
  // replaced duplicates, and neighbours in the index are neighbours in memory.
  FileStampTable table;
  table.prefix_ = std::move(prefix_);
  table.arena_.reserve(kept_bytes);
  table.index_.reserve(kept);
  for (const Entry& entry : entries_) {
    // The offset is the arena's size before this path is appended, so the push must come before
    // the append.
    table.index_.push_back(
        Entry{static_cast<std::uint32_t>(table.arena_.size()), entry.length, entry.stamp});
    table.arena_.append(text(entry));
  }
  std::string().swap(arena_);  // move-assigning a short string would keep the old buffer
  std::vector<Entry>().swap(entries_);
  return table;
}

// `position` is not checked and must be below size().
FileStampTable::FileStamp FileStampTable::operator[](std::size_t position) const {
  const Entry& entry = index_[position];
  return FileStamp{relative_path(entry), entry.stamp};
}

std::optional<std::uint64_t> FileStampTable::stamp_of(std::string_view path) const {
  // The prefix is compared as plain text: with the prefix "/r/", "/r/A.java" is looked up as
  // "A.java", while "r/A.java" has no stamp.
  if (!path.starts_with(prefix_)) return std::nullopt;
  const std::string_view relative = path.substr(prefix_.size());
  const auto found = std::lower_bound(
      index_.begin(), index_.end(), relative,
      [this](const Entry& entry, std::string_view text) { return relative_path(entry) < text; });
  if (found == index_.end() || relative_path(*found) != relative) return std::nullopt;
  return found->stamp;
}

void FileStampTable::insert_or_assign(std::string_view relative, std::uint64_t stamp) {
  const auto found = std::lower_bound(
      index_.begin(), index_.end(), relative,
      [this](const Entry& entry, std::string_view text) { return relative_path(entry) < text; });
  // A restamp leaves arena and index order alone; lower_bound gives the first entry not below the
  // path, so one equality test settles whether it is present.
  if (found != index_.end() && relative_path(*found) == relative) {
    found->stamp = stamp;
    return;
  }
  // The text goes to the arena's end and only the index is kept sorted: adding "b" to the arena
  // "ac" gives "acb" with index offsets 0, 2, 1. `found` stays valid meanwhile, because the append
  // does not touch the index.
  const Entry entry{checked_offset(arena_.size()), checked_offset(relative.size()), stamp};
  arena_.append(relative);
  checked_offset(arena_.size());
  index_.insert(found, entry);
}

std::size_t FileStampTable::memory_bytes() const {
  // A short prefix sits inside the string itself.
  const std::size_t prefix_heap =
      prefix_.capacity() > std::string().capacity() ? prefix_.capacity() : 0;
  const std::size_t arena_heap =
      arena_.capacity() > std::string().capacity() ? arena_.capacity() : 0;
  return prefix_heap + arena_heap + index_.capacity() * sizeof(Entry);
}

bool operator==(const FileStampTable& a, const FileStampTable& b) {
  // Both tables are sorted without duplicates, so equal tables match position by position.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const FileStampTable::FileStamp x = a[i];
    const FileStampTable::FileStamp y = b[i];
    if (x.stamp != y.stamp ||
        compare_joined(a.prefix(), x.relative_path, b.prefix(), y.relative_path) != 0) {
      return false;
    }
  }
  return true;
}

Result<WarmupOutcome> WarmupSnapshot::update(const std::string& root_key, FileStampTable table,
                                             const CriticalSectionProbe& probe) {
  const std::lock_guard lock(mutex_);
  // Tested before the guard exists; this return stores nothing.
  if (poisoned_) return fail(std::string(k_poisoned));
  const PoisonOnUnwind guard(poisoned_);

  WarmupOutcome outcome;
  const auto previous = roots_.find(root_key);
  // Both tables are in byte-wise order of their whole paths, so one merged pass finds every
  // difference, and finds them in the order they are reported in.
  const FileStampTable none;
  const FileStampTable& before = previous == roots_.end() ? none : previous->second.table;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < table.size() || j < before.size()) {
    // The default of 1 covers an exhausted new table: whatever is left in the old one was deleted.
    // Example: new a:1, c:2 against old a:1, b:5, c:3 passes over a, reports b as deleted, then c
    // as restamped.
    int order = 1;
    if (j == before.size()) {
      order = -1;
    } else if (i < table.size()) {
      order = compare_joined(table.prefix(), table[i].relative_path, before.prefix(),
                             before[j].relative_path);
    }
    if (order < 0) {  // added
      outcome.changed_files.push_back(joined(table.prefix(), table[i++].relative_path));
    } else if (order > 0) {  // deleted or no longer reachable
      outcome.changed_files.push_back(joined(before.prefix(), before[j++].relative_path));
    } else {
      if (table[i].stamp != before[j].stamp) {
        outcome.changed_files.push_back(joined(table.prefix(), table[i].relative_path));
      }
      ++i;
      ++j;
    }
  }
  outcome.reindexed_files = outcome.changed_files.size();

  // No stored table has been touched yet, so an exception from here leaves the old tables in place
  // but sets the poisoned flag.
  if (probe) probe();
  // What a stored table costs besides its own bytes: its key, the map's node, its place in the
  // recency list.
  constexpr std::size_t k_entry_overhead = 128;
  // Measured before the table is moved from, since afterwards its capacities would no longer be
  // those of the stored data.
  const std::size_t bytes = table.memory_bytes() + root_key.capacity() + k_entry_overhead;
  if (previous == roots_.end()) {
    const auto inserted = roots_.emplace(root_key, Entry{std::move(table), bytes, {}}).first;
    // The list holds a view of the key inside the map's node, not of `root_key`, which belongs to
    // the caller. Nodes of an unordered_map stay put when it rehashes, so the view lasts until the
    // entry is erased.
    inserted->second.use = recency_.insert(recency_.end(), inserted->first);
  } else {
    // The old size leaves the total before the new one is added below: with 1000 in total,
    // replacing 300 by 500 gives 1200.
    bytes_ -= previous->second.bytes;
    previous->second.table = std::move(table);
    previous->second.bytes = bytes;
    // Splicing moves the existing node to the recent end, so `use` stays valid and nothing is
    // allocated.
    recency_.splice(recency_.end(), recency_, previous->second.use);
  }
  bytes_ += bytes;
  evict();
  return outcome;
}

void WarmupSnapshot::evict() {
  // The root just updated is at the back and goes last. With a bound of 100, an older 60 and a new
  // 70 make 130; dropping the older leaves 70. A single table above the bound is removed too,
  // which empties the list.
  while (bytes_ > memory_bound_ && !recency_.empty()) {
    const auto oldest = roots_.find(recency_.front());
    bytes_ -= oldest->second.bytes;
    // The view is dropped before the map entry that owns its characters.
    recency_.pop_front();
    roots_.erase(oldest);
  }
}

std::size_t WarmupSnapshot::memory_bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t WarmupSnapshot::size() const {
  const std::lock_guard lock(mutex_);
  return roots_.size();
}

// Nothing in the class clears the flag, so once true it stays true for the object's lifetime.
bool WarmupSnapshot::is_poisoned() const {
  const std::lock_guard lock(mutex_);
  return poisoned_;
}

// Copied under the lock, so a later update or eviction cannot change what the caller holds.
// Reading does not refresh the root's place in the recency list, and it works on a poisoned
// snapshot too.
std::optional<FileStampTable> WarmupSnapshot::table_of(std::string_view root_key) const {
  const std::lock_guard lock(mutex_);
  const auto found = roots_.find(root_key);
  if (found == roots_.end()) return std::nullopt;
  return found->second.table;
}

Result<WarmupOutcome> run_warmup(WarmupSnapshot& registry, const WalkRoot& root) {
  FileStampTable table;
  // A text with a NUL byte names nothing: open_place refuses it, and it counts as missing.
  const Descriptor exists(open_place(root.place, O_PATH));
  // errno is meaningful only right after the failed open, so it is tested first. Any other failure
  // falls through with an empty table, and the update then reports every file stored for the root
  // as deleted.
  if (!exists && errno == EXDEV) return fail(outside_root_text(root.text));
  if (exists) {
    if (Result<void> scanned = scan_java_files(root, table); !scanned) {
      return fail(std::move(scanned).error());
    }
  }
  return registry.update(to_lossy_utf8(root.text), std::move(table));
}

Result<void> scan_java_files(const WalkRoot& root, FileStampTable& table) {
  FileStampTable::Builder builder(warmup_path_prefix(root.text));
  // The table being filled is the warm-up's own list of the tree: it counts against the budget
  // as it grows, with what the walk keeps.
  ListingMemory memory(root.budget);
  std::size_t counted = 0;
  Result<void> walked = walk_warmup_sources(
      root, memory,
      [&](std::string_view relative_path, std::int64_t modified_seconds) -> Result<void> {
        builder.add(relative_path, stamp_of(modified_seconds));
        if (const std::size_t held = builder.memory_bytes(); held > counted) {
          if (!memory.grow(held - counted)) return fail(listing_over_budget_text());
          counted = held;
        }
        return {};
      });
  if (!walked) return walked;
  FileStampTable found = std::move(builder).finish();
  if (table.empty()) {
    table = std::move(found);
    return {};
  }
  // Rare: paths of two scans in one table. Both are rebased on the prefix they share.
  std::size_t shared = 0;
  const std::string& old_prefix = table.prefix();
  const std::string& new_prefix = found.prefix();
  while (shared < old_prefix.size() && shared < new_prefix.size() &&
         old_prefix[shared] == new_prefix[shared]) {
    ++shared;
  }
  FileStampTable::Builder merged(old_prefix.substr(0, shared));
  for (const FileStampTable* part : {&table, &found}) {
    const std::string_view rest = std::string_view(part->prefix()).substr(shared);
    for (std::size_t i = 0; i < part->size(); ++i) {
      merged.add(joined(rest, (*part)[i].relative_path), (*part)[i].stamp);
    }
  }
  table = std::move(merged).finish();
  return {};
}

}  // namespace adapter
