#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace adapter {

// How an edit's search text may be found: byte for byte, or, when that finds nothing, also by
// the tolerant levels in turn.
enum class MatchMode { exact, tolerant };

// The level at which a search text was found. The tolerant ones, in the order they are tried:
// LF against CR LF; and trailing white space; and indentation too. Each compares whole lines but
// the first, which keeps the search's partial first and last lines.
enum class MatchLevel { exact, line_endings, trailing_whitespace, indentation };

std::string_view match_level_name(MatchLevel level);

// How many occurrences an edit expects: a number, or every one there is.
struct Occurrences {
  std::uint64_t count = 1;
  bool all = false;
};

// A replacement of the bytes [begin, end) of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string replacement;
};

struct EditMatch {
  MatchLevel level = MatchLevel::exact;
  std::vector<Span> spans;  // in text order, never overlapping
};

// A window of lines like the search text, for a client to fix its search with.
struct Candidate {
  std::uint64_t line = 0;      // its first line, from 1
  std::uint64_t end_line = 0;  // its last line
  double score = 0;            // 0 to 1, to two decimals
  std::string text;            // its lines, at most about 2 KiB of them
};

inline constexpr std::size_t k_most_listed_occurrences = 20;
inline constexpr std::size_t k_most_candidates = 3;

struct MatchRefusal {
  enum class Kind { ambiguous, miss };
  Kind kind = Kind::miss;
  MatchLevel level = MatchLevel::exact;  // ambiguous: the level at which the count was taken
  std::uint64_t count = 0;               // ambiguous: the occurrences found
  std::vector<std::uint64_t> lines;      // ambiguous: the first line of each, the first 20
  bool already_applied = false;          // miss: the replace text is there
  std::vector<Candidate> candidates;     // miss: the most similar windows, best first
};

// Finds where `search` (not empty) stands in `content`, and what replaces it. Exact matching
// counts every non-overlapping occurrence, leftmost first, and wants as many as `occurrences`
// says; the tolerant levels are tried only when there is none, and each wants exactly one (an
// edit that expects a number above one takes no tolerant match). A tolerant replacement is
// written with the line ending of the text it replaces (or else the content's first) and, at
// the indentation level, re-indented as the lines it replaces. No byte outside the spans is
// touched, so a byte order mark, a missing final line break or other line endings stay.
std::variant<EditMatch, MatchRefusal> match_edit(std::string_view content, std::string_view search,
                                                 std::string_view replace, Occurrences occurrences,
                                                 MatchMode mode);

// `content` with every span replaced.
std::string apply_spans(std::string_view content, const std::vector<Span>& spans);

}  // namespace adapter
