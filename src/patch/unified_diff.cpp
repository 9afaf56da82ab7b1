/*
 * Turns a text and the edits made to it into a unified diff without comparing the two texts as a
 * whole. Each apply cuts the piece list at the edited spans and then replaces the text, so the
 * pieces and the text stay in step; changes reads the gaps and insertions off the pieces as byte
 * ranges. unified_diff widens those ranges to whole lines, merges the ones that meet, trims equal
 * lines at both ends and groups the rest into hunks. Offsets and line numbers count from 0 inside
 * and from 1 in the output.
 */
#include "patch/unified_diff.hpp"

#include <algorithm>
#include <utility>

namespace adapter {

namespace {

constexpr std::size_t k_context_lines = 3;

// The start of every line of `text`, and one past its end: a text ending in a line break has no
// empty last line here, as diff counts them.
std::vector<std::size_t> line_starts(std::string_view text) {
  // Line i is [starts[i], starts[i + 1]), so the line count is size() - 1: "a\nb" gives 0, 2, 3,
  // "a\n" gives 0, 2, and an empty text gives 0 alone, which is no lines.
  std::vector<std::size_t> starts{0};
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  if (starts.back() != text.size()) starts.push_back(text.size());
  return starts;
}

// The index of the line holding byte `offset` (a line start gives its own line).
std::size_t line_of(const std::vector<std::size_t>& starts, std::size_t offset) {
  // The first start past `offset` belongs to the next line, hence the step back. An offset at the
  // end of the text gives the line count, still a valid index into `starts`.
  return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                  starts.begin()) -
         1;
}

bool is_line_start(std::string_view text, std::size_t offset) {
  return offset == 0 || text[offset - 1] == '\n';
}

// Lines [old_first, old_first + old_count) became [new_first, new_first + new_count).
struct LineChange {
  std::size_t old_first, old_count, new_first, new_count;
};

// The line keeps its line break, so "b" and "b\n" differ and a change of the final break alone
// counts as a changed line. `line` must be below the line count, as the next start is read too.
std::string_view line_text(std::string_view text, const std::vector<std::size_t>& starts,
                           std::size_t line) {
  return text.substr(starts[line], starts[line + 1] - starts[line]);
}

void append_line(std::string& out, char mark, std::string_view line) {
  out.push_back(mark);
  out.append(line);
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

// "a,b" as a hunk header writes a range: the start alone for one line, the line before for none.
std::string range_text(std::size_t first, std::size_t count) {
  // `first` counts from 0: (4, 1) gives "5", (4, 2) gives "5,2" and (4, 0) gives "4,0".
  if (count == 1) return std::to_string(first + 1);
  return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

}  // namespace

// The parameter has been moved from by the time `text_` is set, so the copy is taken from
// `original_`, which must stay declared before `text_`.
EditedText::EditedText(std::string original) : original_(std::move(original)), text_(original_) {
  if (!original_.empty()) pieces_.push_back(Piece{true, 0, original_.size()});
}

// Builds the new piece list from the old one while `text_` still holds the text the spans refer
// to. Afterwards the piece lengths again add up to the size of `text_`.
void EditedText::apply(const std::vector<Span>& spans) {
  if (spans.empty()) return;
  std::vector<std::size_t> piece_starts;
  std::size_t at = 0;
  for (const Piece& piece : pieces_) {
    piece_starts.push_back(at);
    at += piece.length;
  }
  std::vector<Piece> next;
  // Drops empty pieces and joins neighbours: two insertions always, two original runs only when
  // their bytes also adjoin in the original. A gap between original runs must survive, since it is
  // how changes sees a deletion.
  const auto push = [&next](Piece piece) {
    if (piece.length == 0) return;
    if (!next.empty() && next.back().original == piece.original &&
        (!piece.original ||
         next.back().original_begin + next.back().length == piece.original_begin)) {
      next.back().length += piece.length;
      return;
    }
    next.push_back(piece);
  };
  // The pieces of the current text's bytes [from, to).
  const auto keep = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    // Finds the piece holding `from`; the first start is 0, so the step back cannot go below the
    // first piece.
    std::size_t p =
        static_cast<std::size_t>(std::upper_bound(piece_starts.begin(), piece_starts.end(), from) -
                                 piece_starts.begin()) -
        1;
    for (; p < pieces_.size() && piece_starts[p] < to; ++p) {
      const std::size_t begin = std::max(from, piece_starts[p]);
      const std::size_t end = std::min(to, piece_starts[p] + pieces_[p].length);
      Piece part = pieces_[p];
      // A piece cut at its front starts later in the original by the same amount; an inserted
      // piece has no place there to move.
      if (part.original) part.original_begin += begin - piece_starts[p];
      part.length = end - begin;
      push(part);
    }
  };
  std::size_t from = 0;
  for (const Span& span : spans) {
    keep(from, span.begin);
    // A replacement counts as put in even where its bytes equal those it replaces; unified_diff
    // trims such lines later.
    push(Piece{false, 0, span.replacement.size()});
    from = span.end;
  }
  keep(from, text_.size());
  pieces_ = std::move(next);
  text_ = apply_spans(text_, spans);
}

// Original pieces stay in ascending order, so one walk finds each change between two of them. With
// "abc" and b replaced by XY, the pieces are original 0 to 1, two bytes put in, original 2 to 3,
// which gives old [1, 2) and new [1, 3).
std::vector<EditedText::Change> EditedText::changes() const {
  std::vector<Change> changes;
  std::size_t original_at = 0;
  std::size_t text_at = 0;
  std::size_t inserted_from = 0;
  bool inserting = false;
  for (const Piece& piece : pieces_) {
    if (!piece.original) {
      if (!inserting) inserted_from = text_at;
      inserting = true;
      text_at += piece.length;
      continue;
    }
    // A jump in the original with nothing put in is a pure deletion, so its new range is empty and
    // stands at `text_at`.
    if (inserting || piece.original_begin != original_at) {
      changes.push_back(
          Change{original_at, piece.original_begin, inserting ? inserted_from : text_at, text_at});
    }
    inserting = false;
    original_at = piece.original_begin + piece.length;
    text_at += piece.length;
  }
  if (inserting || original_at != original_.size()) {
    changes.push_back(
        Change{original_at, original_.size(), inserting ? inserted_from : text_at, text_at});
  }
  return changes;
}

FileDiff unified_diff(const EditedText& edited, std::string_view path, std::size_t most_bytes) {
  const std::string_view old_text = edited.original();
  const std::string_view new_text = edited.text();
  const std::vector<std::size_t> old_starts = line_starts(old_text);
  const std::vector<std::size_t> new_starts = line_starts(new_text);

  // Each change widened to whole lines, and merged with the next where they share one.
  std::vector<EditedText::Change> widened;
  for (EditedText::Change change : edited.changes()) {
    const std::size_t old_line_start = old_starts[line_of(old_starts, change.old_begin)];
    // The bytes from the line start to the change are alike in both texts, so both begins move
    // back equally. If an earlier change shares the line this value is wrong, but the merge below
    // then discards it.
    change.new_begin -= change.old_begin - old_line_start;
    change.old_begin = old_line_start;
    // Both ends must stand at a line start. If only the old one does, the next old line has been
    // joined to the inserted text and belongs to the change.
    if (!is_line_start(old_text, change.old_end) || !is_line_start(new_text, change.new_end)) {
      const std::size_t feed = old_text.find('\n', change.old_end);
      const std::size_t line_end = feed == std::string_view::npos ? old_text.size() : feed + 1;
      change.new_end += line_end - change.old_end;
      change.old_end = line_end;
    }
    if (!widened.empty() && change.old_begin <= widened.back().old_end) {
      widened.back().old_end = std::max(widened.back().old_end, change.old_end);
      // The new end comes from the later change, which counts the shifts of both. For "a b c\n"
      // with a to xx and c to yyy, the first widens to old [0, 6), new [0, 7); the merge makes it
      // new [0, 9).
      widened.back().new_end = change.new_end + (widened.back().old_end - change.old_end);
      continue;
    }
    widened.push_back(change);
  }

  std::vector<LineChange> line_changes;
  for (const EditedText::Change& change : widened) {
    std::size_t old_first = line_of(old_starts, change.old_begin);
    std::size_t new_first = line_of(new_starts, change.new_begin);
    // The last line is found from the last byte, as the end offset already belongs to the next
    // line; an empty range has no last byte and stays empty.
    std::size_t old_last = change.old_end == change.old_begin
                               ? old_first
                               : line_of(old_starts, change.old_end - 1) + 1;
    std::size_t new_last = change.new_end == change.new_begin
                               ? new_first
                               : line_of(new_starts, change.new_end - 1) + 1;
    while (old_first < old_last && new_first < new_last &&
           line_text(old_text, old_starts, old_first) ==
               line_text(new_text, new_starts, new_first)) {
      ++old_first;
      ++new_first;
    }
    while (old_last > old_first && new_last > new_first &&
           line_text(old_text, old_starts, old_last - 1) ==
               line_text(new_text, new_starts, new_last - 1)) {
      --old_last;
      --new_last;
    }
    if (old_first == old_last && new_first == new_last) continue;
    line_changes.push_back(
        LineChange{old_first, old_last - old_first, new_first, new_last - new_first});
  }

  FileDiff diff;
  if (line_changes.empty()) return diff;
  const std::size_t old_lines = old_starts.size() - 1;
  const std::size_t new_lines = new_starts.size() - 1;
  diff.text.append("--- ").append(path).append("\n+++ ").append(path).append("\n");
  // Past the bound the text is dropped at once, not held, and only the changed lines go on.
  const auto emit = [&](char mark, std::string_view line) {
    if (diff.is_too_long) return;
    append_line(diff.text, mark, line);
    if (diff.text.size() > most_bytes) {
      diff.is_too_long = true;
      diff.text.clear();
      diff.text.shrink_to_fit();
    }
  };
  for (std::size_t first = 0; first < line_changes.size();) {
    // Changes whose contexts touch or overlap make one hunk.
    std::size_t last = first;
    // Changes are in order and apart, so the subtraction cannot wrap. A gap of 6 unchanged lines
    // joins two changes; a gap of 7 starts a new hunk.
    while (last + 1 < line_changes.size() &&
           line_changes[last + 1].old_first -
                   (line_changes[last].old_first + line_changes[last].old_count) <=
               2 * k_context_lines) {
      ++last;
    }
    const LineChange& head = line_changes[first];
    const LineChange& tail = line_changes[last];
    const std::size_t before = std::min(k_context_lines, head.old_first);
    const std::size_t old_begin = head.old_first - before;
    // The context before the first change is the same lines in both texts, so one count serves
    // both sides.
    const std::size_t new_begin = head.new_first - before;
    const std::size_t old_tail_end = tail.old_first + tail.old_count;
    const std::size_t after = std::min(k_context_lines, old_lines - old_tail_end);
    const std::size_t old_end = old_tail_end + after;
    const std::size_t new_end = tail.new_first + tail.new_count + after;
    // With the text given up, the remaining hunks still report their changed lines.
    if (diff.is_too_long) {
      for (std::size_t c = first; c <= last; ++c) {
        diff.changed_lines.push_back(
            LineRange{line_changes[c].new_first + 1, line_changes[c].new_count});
      }
      first = last + 1;
      continue;
    }
    diff.text.append("@@ -")
        .append(range_text(old_begin, old_end - old_begin))
        .append(" +")
        .append(range_text(new_begin, new_end - new_begin))
        .append(" @@\n");
    std::size_t old_at = old_begin;
    for (std::size_t c = first; c <= last; ++c) {
      const LineChange& change = line_changes[c];
      // Context is read from the old text: first the unchanged lines up to this change, then its
      // removed lines, then its added ones.
      for (; old_at < change.old_first; ++old_at) {
        emit(' ', line_text(old_text, old_starts, old_at));
      }
      for (std::size_t i = 0; i < change.old_count; ++i) {
        emit('-', line_text(old_text, old_starts, change.old_first + i));
      }
      for (std::size_t i = 0; i < change.new_count; ++i) {
        emit('+', line_text(new_text, new_starts, change.new_first + i));
      }
      old_at = change.old_first + change.old_count;
      diff.changed_lines.push_back(LineRange{change.new_first + 1, change.new_count});
    }
    for (; old_at < old_end; ++old_at) {
      emit(' ', line_text(old_text, old_starts, old_at));
    }
    first = last + 1;
  }
  (void)new_lines;
  if (diff.is_too_long) diff.text.clear();
  return diff;
}

}  // namespace adapter
