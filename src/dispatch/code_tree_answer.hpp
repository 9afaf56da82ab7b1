#pragma once

// What the code.* actions that read a tree share: the root checked and walked as repo.map's
// is, every file scanned on the pool into its part of the answer, the parts written in walk
// order, an answer larger than its window made as its client takes it, and the files that could
// not be read named in `skipped` rather than failing the answer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_writer.hpp"
#include "dispatch/service_state.hpp"
#include "envelope/error_catalog.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"
#include "files/source_scan.hpp"

namespace adapter {

// At most this many skipped files are named; `skipped_total` counts them all.
inline constexpr std::size_t k_most_skipped_listed = 100;

// The most entries an answer takes from one file, whose part is made whole: a file can declare
// a field, or name an identifier, every two bytes, and each entry holds texts of its own, so a
// hostile file of a few megabytes would otherwise make a part of gigabytes. The JDK's largest
// are 1,438 declarations and 621 occurrences of one name in a file. A file past it is skipped.
inline constexpr std::size_t k_most_per_file = 20'000;

// How a tree action writes one file's items, on the pool's threads, many files at once.
class CodeFileScan {
 public:
  // Appends the file's items to `part.part` and where each ends to `part.item_ends`, at most
  // `most` of them; `path` is the file's as answers name it. A file without items writes
  // nothing. A part starts with a comma (the answer drops it where the part comes first), and
  // may carry text of its own around the items (a file's head and tail): a part cut to its
  // first k items is its bytes up to the end of item k and from the end of its last item on.
  virtual void scan(std::string_view path, std::string_view text, std::size_t most,
                    ScannedPart& part) const = 0;

 protected:
  ~CodeFileScan() = default;
};

// A tree action's document around its one array of parts: `head` up to and with the array's
// `[`, `middle` the members after the array's `]` and before `skipped` (each key sorted, as the
// value tree writes them); the document ends with `"skipped"`, `"skipped_total"` and, for an
// action that takes a limit, `"truncated"`.
struct TreeDocument {
  std::string head;
  std::string middle;
  bool takes_limit = true;
};

// The files a tree's scan could not read: the first k_most_skipped_listed named, all counted.
class SkippedFiles {
 public:
  void add(std::string entry);
  // `,"skipped":[...],"skipped_total":N`.
  void write(JsonWriter& writer) const;

 private:
  std::vector<std::string> listed_;
  std::uint64_t total_ = 0;
};

// A listed file's path as answers name it (relative to the root, U+FFFD for bytes that are not
// UTF-8), and the skipped entry of one that could not be read.
std::string answer_path(std::string_view relative);
ScannedPart skipped_part(const ScannedFile& file);
// The skipped entry of a file with more than k_most_per_file of `what` ("declarations").
ScannedPart too_many_part(std::string_view path, std::string_view what);

// Why a tree action cannot start: the error and its text.
struct TreeRefusal {
  const ErrorKind* kind;
  std::string text;
};

// The root checked against the roots and the file system, then listed, its files to be scanned
// by `scanner`: a path that names nothing is refused (ADAPTER_PATH_NOT_FOUND), as is one outside
// the roots.
std::variant<SourceScan, TreeRefusal> start_tree_walk(const ServiceState& service,
                                                      const std::string& root,
                                                      std::shared_ptr<const SourceFileScan> scanner,
                                                      ScanAhead ahead);

// Answers a tree action: the document, its array the items of every file in walk order (at most
// `limit` of them, `truncated` saying whether there were more), written as the client takes it
// past the first window.
ResponseEnvelope answer_tree(const ServiceState& service, RequestEnvelope&& request,
                             const std::string& root, std::shared_ptr<const CodeFileScan> scan,
                             TreeDocument document, std::optional<std::uint64_t> limit);

// The bytes of an answer's first window, for answers made whole: the room, or all when the
// service makes answers whole.
inline std::size_t first_window_of(const ServiceState& service) {
  return service.answer_window == 0 ? SIZE_MAX : service.answer_window;
}

}  // namespace adapter
