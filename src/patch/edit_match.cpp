#include "patch/edit_match.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

namespace adapter {

namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";
// Similar windows are looked for only while lines × search lines stays below this; past it a
// miss names no candidates rather than take seconds.
constexpr std::uint64_t k_most_compared_lines = 1'000'000;
// Of each line, the first bytes are compared for similarity.
constexpr std::size_t k_compared_line_bytes = 160;
constexpr std::size_t k_candidate_text_bytes = 2048;

// One line of a text: its bytes from `begin` to `text_end`, then its line break (LF or CR LF)
// up to `end`. The last line has none; a text ending in a line break ends with an empty line.
struct Line {
  std::size_t begin;
  std::size_t text_end;
  std::size_t end;
};

std::vector<Line> lines_of(std::string_view text, std::size_t from = 0) {
  std::vector<Line> lines;
  std::size_t begin = from;
  for (;;) {
    const std::size_t feed = text.find('\n', begin);
    if (feed == std::string_view::npos) {
      lines.push_back(Line{begin, text.size(), text.size()});
      return lines;
    }
    const std::size_t text_end = feed > begin && text[feed - 1] == '\r' ? feed - 1 : feed;
    lines.push_back(Line{begin, text_end, feed + 1});
    begin = feed + 1;
  }
}

std::string_view text_of(std::string_view text, const Line& line) {
  return text.substr(line.begin, line.text_end - line.begin);
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view without_trailing_blanks(std::string_view line) {
  while (!line.empty() && is_blank_byte(line.back())) line.remove_suffix(1);
  return line;
}

std::string_view indentation_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && is_blank_byte(line[n])) ++n;
  return line.substr(0, n);
}

std::string_view stripped(std::string_view line) {
  line = without_trailing_blanks(line);
  return line.substr(indentation_of(line).size());
}

// Where the next occurrence of `search` at or after `from` begins, or npos; linear, in bounded
// windows for the sanitizers' sake (as the patcher does).
std::size_t find_next(std::string_view content, std::size_t from, std::string_view search) {
  constexpr std::size_t k_window = 64 * 1024;
  while (from < content.size() && content.size() - from >= search.size()) {
    const std::size_t length = std::min(content.size() - from, k_window + search.size() - 1);
    if (const void* hit = ::memmem(content.data() + from, length, search.data(), search.size())) {
      return static_cast<std::size_t>(static_cast<const char*>(hit) - content.data());
    }
    from += k_window;
  }
  return std::string_view::npos;
}

// The search text as lines: split at LF, each without a CR before it. A search that ends in a
// line break ends with an empty piece.
std::vector<std::string_view> pieces_of(std::string_view search) {
  std::vector<std::string_view> pieces;
  for (std::size_t begin = 0;;) {
    const std::size_t feed = search.find('\n', begin);
    if (feed == std::string_view::npos) {
      pieces.push_back(search.substr(begin));
      return pieces;
    }
    std::string_view piece = search.substr(begin, feed - begin);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    pieces.push_back(piece);
    begin = feed + 1;
  }
}

// Line numbers from 1 of offsets given in increasing order.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  std::uint64_t line_at(std::size_t offset) {
    line_ += static_cast<std::uint64_t>(
        std::count(text_.begin() + static_cast<std::ptrdiff_t>(at_),
                   text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    at_ = offset;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::uint64_t line_ = 1;
};

// A found occurrence: its span, and at the whole-line levels the content line it starts on.
struct Found {
  std::size_t begin;
  std::size_t end;
  std::size_t first_line;
};

std::vector<Found> find_exact(std::string_view content, std::string_view search) {
  std::vector<Found> found;
  for (std::size_t at = find_next(content, 0, search); at != std::string_view::npos;
       at = find_next(content, at + search.size(), search)) {
    found.push_back(Found{at, at + search.size(), 0});
  }
  return found;
}

// LF against CR LF: the first piece ends a content line, the middle ones are whole lines and
// the last begins one, each byte for byte apart from the line breaks.
std::vector<Found> find_line_endings(std::string_view content, const std::vector<Line>& lines,
                                     const std::vector<std::string_view>& pieces) {
  std::vector<Found> found;
  const std::size_t k = pieces.size() - 1;
  if (k == 0 || lines.size() < k + 1) return found;
  for (std::size_t i = 0; i + k < lines.size(); ++i) {
    const std::string_view first = text_of(content, lines[i]);
    if (!first.ends_with(pieces[0])) continue;
    bool matches = true;
    for (std::size_t j = 1; j < k && matches; ++j) {
      matches = text_of(content, lines[i + j]) == pieces[j];
    }
    if (!matches || !text_of(content, lines[i + k]).starts_with(pieces[k])) continue;
    found.push_back(
        Found{lines[i].text_end - pieces[0].size(), lines[i + k].begin + pieces[k].size(), i});
    if (found.back().end > found.back().begin) i += k - 1;  // no overlaps
  }
  return found;
}

// Whole lines compared as `normal` makes them: the search's lines (without a final empty
// piece) against as many content lines.
template <typename Normal>
std::vector<Found> find_whole_lines(std::string_view content, const std::vector<Line>& lines,
                                    const std::vector<std::string_view>& pieces, Normal normal) {
  std::vector<Found> found;
  const bool ends_with_break = pieces.size() > 1 && pieces.back().empty();
  const std::size_t m = pieces.size() - (ends_with_break ? 1 : 0);
  if (m == 0 || lines.size() < m) return found;
  std::vector<std::string_view> wanted;
  for (std::size_t j = 0; j < m; ++j) wanted.push_back(normal(pieces[j]));
  for (std::size_t i = 0; i + m <= lines.size(); ++i) {
    bool matches = true;
    for (std::size_t j = 0; j < m && matches; ++j) {
      matches = normal(text_of(content, lines[i + j])) == wanted[j];
    }
    const Line& last = lines[i + m - 1];
    if (!matches || (ends_with_break && last.end == last.text_end)) continue;
    found.push_back(Found{lines[i].begin, ends_with_break ? last.end : last.text_end, i});
    i += m - 1;
  }
  return found;
}

// The line break the replacement is written with: the first in the text it replaces, else the
// content's first, else LF.
std::string_view line_break_for(std::string_view content, const Found& found) {
  std::size_t feed = content.find('\n', found.begin);
  if (feed == std::string_view::npos || feed >= found.end) feed = content.find('\n');
  if (feed == std::string_view::npos) return "\n";
  return feed > 0 && content[feed - 1] == '\r' ? "\r\n" : "\n";
}

bool is_made_of(std::string_view text, char c) {
  return !text.empty() && text.find_first_not_of(c) == std::string_view::npos;
}

// The indentation a replacement line has beyond the search line it is like, in the file's terms
// when the two indent with one character each, in whole units: a tab for a search line's tab
// where the file line has eight spaces, makes eight spaces. Otherwise as written.
std::string translated_indentation(std::string_view rest, std::string_view own,
                                   std::string_view theirs) {
  if (rest.empty() || !is_made_of(own, own.empty() ? ' ' : own.front()) ||
      !is_made_of(theirs, theirs.empty() ? ' ' : theirs.front()) || own.front() == theirs.front() ||
      !is_made_of(rest, own.front()) || (rest.size() * theirs.size()) % own.size() != 0) {
    return std::string(rest);
  }
  return std::string(rest.size() * theirs.size() / own.size(), theirs.front());
}

// The replace text for a tolerant match: its lines joined with the content's line break and, at
// the indentation level, each non-blank line re-indented: the search line whose indentation is
// the longest prefix of its own gives it the indentation of the content line that search line
// matched, followed by the rest of its own (see translated_indentation).
std::string tolerant_replacement(std::string_view content, const std::vector<Line>& lines,
                                 const std::vector<std::string_view>& pieces,
                                 std::string_view replace, MatchLevel level, const Found& found) {
  const std::string_view line_break = line_break_for(content, found);
  const std::vector<std::string_view> replace_lines = pieces_of(replace);
  std::string out;
  for (std::size_t r = 0; r < replace_lines.size(); ++r) {
    if (r > 0) out.append(line_break);
    const std::string_view line = replace_lines[r];
    if (level != MatchLevel::indentation || stripped(line).empty()) {
      out.append(line);
      continue;
    }
    const std::string_view indent = indentation_of(line);
    std::optional<std::size_t> model;
    for (std::size_t j = 0; j < pieces.size(); ++j) {
      if (stripped(pieces[j]).empty()) continue;
      const std::string_view own = indentation_of(pieces[j]);
      if (indent.starts_with(own) &&
          (!model || own.size() > indentation_of(pieces[*model]).size())) {
        model = j;
      }
    }
    if (!model || found.first_line + *model >= lines.size()) {
      out.append(line);
      continue;
    }
    const std::string_view own = indentation_of(pieces[*model]);
    const std::string_view theirs =
        indentation_of(text_of(content, lines[found.first_line + *model]));
    out.append(theirs);
    out.append(translated_indentation(indent.substr(own.size()), own, theirs));
    out.append(line.substr(indent.size()));
  }
  return out;
}

std::vector<std::uint64_t> first_lines(std::string_view content, const std::vector<Found>& found) {
  std::vector<std::uint64_t> numbers;
  LineCounter counter(content);
  for (std::size_t i = 0; i < found.size() && i < k_most_listed_occurrences; ++i) {
    numbers.push_back(counter.line_at(found[i].begin));
  }
  return numbers;
}

// The byte pairs of a line without its indentation and trailing blanks, sorted, for the Dice
// coefficient of two lines.
std::vector<std::uint16_t> pairs_of(std::string_view line) {
  line = stripped(line).substr(0, k_compared_line_bytes);
  std::vector<std::uint16_t> pairs;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    pairs.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(line[i]) << 8 |
                                               static_cast<unsigned char>(line[i + 1])));
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

double similarity(const std::vector<std::uint16_t>& a, std::string_view a_line,
                  const std::vector<std::uint16_t>& b, std::string_view b_line) {
  if (a.empty() || b.empty()) return stripped(a_line) == stripped(b_line) ? 1.0 : 0.0;
  std::size_t common = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) {
      ++common;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return 2.0 * static_cast<double>(common) / static_cast<double>(a.size() + b.size());
}

// The valid UTF-8 prefix of `text` of at most `bytes` bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The windows of as many lines as the search that are most like it, best first and never
// overlapping one another.
std::vector<Candidate> similar_windows(std::string_view content, const std::vector<Line>& lines,
                                       const std::vector<std::string_view>& pieces) {
  std::vector<std::string_view> wanted(pieces.begin(), pieces.end());
  if (wanted.size() > 1 && wanted.back().empty()) wanted.pop_back();
  const std::size_t m = wanted.size();
  if (m == 0 || lines.size() < m ||
      static_cast<std::uint64_t>(lines.size()) * m > k_most_compared_lines) {
    return {};
  }
  std::vector<std::vector<std::uint16_t>> wanted_pairs;
  for (std::string_view piece : wanted) wanted_pairs.push_back(pairs_of(piece));
  std::vector<std::vector<std::uint16_t>> line_pairs;
  line_pairs.reserve(lines.size());
  for (const Line& line : lines) line_pairs.push_back(pairs_of(text_of(content, line)));

  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i + m <= lines.size(); ++i) {
    double total = 0;
    for (std::size_t j = 0; j < m; ++j) {
      total +=
          similarity(wanted_pairs[j], wanted[j], line_pairs[i + j], text_of(content, lines[i + j]));
    }
    scored.emplace_back(total / static_cast<double>(m), i);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Candidate> candidates;
  std::vector<std::size_t> taken;
  for (const auto& [score, i] : scored) {
    if (candidates.size() == k_most_candidates || score <= 0) break;
    const bool overlaps = std::any_of(taken.begin(), taken.end(),
                                      [&, i = i](std::size_t t) { return i < t + m && t < i + m; });
    if (overlaps) continue;
    taken.push_back(i);
    const std::string_view window =
        content.substr(lines[i].begin, lines[i + m - 1].text_end - lines[i].begin);
    candidates.push_back(Candidate{i + 1, i + m, std::round(score * 100) / 100,
                                   std::string(utf8_prefix(window, k_candidate_text_bytes))});
  }
  return candidates;
}

struct LevelFound {
  MatchLevel level;
  std::vector<Found> found;
};

// The first level with any occurrence, within what `mode` allows.
LevelFound find_first_level(std::string_view content, const std::vector<Line>& lines,
                            const std::vector<std::string_view>& pieces, std::string_view search,
                            MatchMode mode) {
  std::vector<Found> exact = find_exact(content, search);
  if (!exact.empty() || mode == MatchMode::exact) return {MatchLevel::exact, std::move(exact)};
  if (std::vector<Found> found = find_line_endings(content, lines, pieces); !found.empty()) {
    return {MatchLevel::line_endings, std::move(found)};
  }
  if (std::vector<Found> found = find_whole_lines(content, lines, pieces, without_trailing_blanks);
      !found.empty()) {
    return {MatchLevel::trailing_whitespace, std::move(found)};
  }
  return {MatchLevel::indentation, find_whole_lines(content, lines, pieces, stripped)};
}

}  // namespace

std::string_view match_level_name(MatchLevel level) {
  switch (level) {
    case MatchLevel::exact:
      return "exact";
    case MatchLevel::line_endings:
      return "line_endings";
    case MatchLevel::trailing_whitespace:
      return "trailing_whitespace";
    case MatchLevel::indentation:
      return "indentation";
  }
  return "exact";
}

std::variant<EditMatch, MatchRefusal> match_edit(std::string_view content, std::string_view search,
                                                 std::string_view replace, Occurrences occurrences,
                                                 MatchMode mode) {
  // The lines start after a byte order mark, so that it is never part of a matched line.
  const std::vector<Line> lines =
      mode == MatchMode::tolerant
          ? lines_of(content, content.starts_with(k_byte_order_mark) ? k_byte_order_mark.size() : 0)
          : std::vector<Line>{};
  const std::vector<std::string_view> pieces =
      mode == MatchMode::tolerant ? pieces_of(search) : std::vector<std::string_view>{};
  LevelFound first = find_first_level(content, lines, pieces, search, mode);

  const std::uint64_t count = first.found.size();
  const bool is_exact = first.level == MatchLevel::exact;
  const bool count_fits = is_exact ? count > 0 && (occurrences.all || count == occurrences.count)
                                   : count == 1 && (occurrences.all || occurrences.count == 1);
  if (count_fits) {
    EditMatch match{first.level, {}};
    for (const Found& found : first.found) {
      match.spans.push_back(Span{
          found.begin, found.end,
          is_exact ? std::string(replace)
                   : tolerant_replacement(content, lines, pieces, replace, first.level, found)});
    }
    return match;
  }
  if (count > 0) {
    MatchRefusal refusal;
    refusal.kind = MatchRefusal::Kind::ambiguous;
    refusal.level = first.level;
    refusal.count = count;
    refusal.lines = first_lines(content, first.found);
    return refusal;
  }
  MatchRefusal refusal;
  refusal.kind = MatchRefusal::Kind::miss;
  if (!replace.empty()) {
    const std::vector<Line> replace_lines = mode == MatchMode::tolerant ? lines : lines_of(content);
    refusal.already_applied =
        !find_first_level(content, replace_lines, pieces_of(replace), replace, mode).found.empty();
  }
  const std::vector<Line> all_lines = mode == MatchMode::tolerant ? lines : lines_of(content);
  refusal.candidates =
      similar_windows(content, all_lines, mode == MatchMode::tolerant ? pieces : pieces_of(search));
  return refusal;
}

std::string apply_spans(std::string_view content, const std::vector<Span>& spans) {
  std::string out;
  std::size_t from = 0;
  for (const Span& span : spans) {
    out.append(content.substr(from, span.begin - from));
    out.append(span.replacement);
    from = span.end;
  }
  out.append(content.substr(from));
  return out;
}

}  // namespace adapter
