#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/map_scan.hpp"
#include "client/service_call.hpp"

namespace adapter {

// What a piece of a tool result costs: its bytes of text, and its share of structuredContent
// (compact JSON).
struct PieceSize {
  std::size_t text = 0;
  std::size_t structured = 0;
  PieceSize& operator+=(PieceSize other) {
    text += other.text;
    structured += other.structured;
    return *this;
  }
  friend PieceSize operator+(PieceSize a, PieceSize b) { return a += b; }
};

// The bounds of one tool result: the text at most max_bytes, and structuredContent at most
// max_bytes too, since some harnesses hand the model only the one or the other.
struct AnswerBudget {
  std::size_t max_text;
  std::size_t max_structured;
  explicit AnswerBudget(std::size_t max_bytes) : max_text(max_bytes), max_structured(max_bytes) {}
  bool fits(PieceSize size) const {
    return size.text <= max_text && size.structured <= max_structured;
  }
};

// The bytes that `text` takes inside a JSON string, without the quotes.
std::size_t json_escaped_size(std::string_view text);

// Longer signatures are cut to this many bytes (at a character boundary) and end in "…".
inline constexpr std::size_t k_signature_bytes = 200;
std::string_view cut_signature(std::string_view signature, std::string& storage);

// One file of a map, held as a compact record; its declarations stay in the service's answer.
struct MappedFile {
  std::string path;  // absolute
  std::uint32_t part = 0;
  std::size_t offset = 0;     // of its object in that part's data document
  std::uint32_t types = 0;
  std::uint32_t methods = 0;  // constructors included
  std::uint32_t fields = 0;   // enum constants and record components included
  PieceSize outline;          // of its block in an outline page
};

// A file the service could not read, and why.
struct UnmappedPath {
  std::string path;  // absolute
  std::string reason;
};

// A repository map as the service answered it: its declarations of every file below the root,
// each file read on its own, so that one the service cannot read is named, not fatal.
struct RepoMap {
  std::string root;  // absolute, as asked
  std::vector<ServiceAnswer> parts;
  std::vector<std::string> part_roots;  // the root each part was asked for
  std::vector<MappedFile> files;        // in the service's walk order
  std::vector<UnmappedPath> unmapped;   // the first the service named
  std::uint64_t unmapped_total = 0;     // all it skipped
};

// The absolute path of a file that a part's map names relative to its root.
std::string join_map_path(std::string_view root, std::string_view relative);

// Adds the files of one code.declarations answer to the map, measuring each file's outline
// block, and the files it skipped to `unmapped`.
Result<void> add_map_part(RepoMap& map, std::string part_root, ServiceAnswer answer);

enum class RowOrder { by_path, by_size };

// One page of repo_map: an outline when the one of `path` fits the budget, else a summary of
// the directories below it (see docs/agents.md for the rules).
struct MapPage {
  std::string text;
  std::string structured_json;  // compact, for structuredContent
};

// Where a page starts, as a cursor of repo_map holds it.
struct MapPosition {
  enum class View { outline, summary } view = View::outline;
  std::string start;            // outline: the first file, relative to the path
  std::size_t declaration = 0;  // outline: the first declaration of that file
  std::size_t row = 0;          // summary: the first row
};
std::string encode_map_cursor(std::string_view path, const MapPosition& position, RowOrder order);
Result<MapPosition> decode_map_cursor(std::string_view cursor, std::string_view path,
                                      RowOrder order);

Result<MapPage> render_map_page(const RepoMap& map, std::string_view path,
                                const std::optional<MapPosition>& start, std::size_t max_bytes,
                                RowOrder order);

}  // namespace adapter
