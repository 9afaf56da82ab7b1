#pragma once

#include <algorithm>
#include <span>

namespace adapter {

// An inclusive range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint and non-adjacent ranges, generated from the Unicode data files
// (tools/gen_unicode_tables.py).
std::span<const CodePointRange> white_space_ranges();
// Alphabetic, Mark, Decimal_Number, Connector_Punctuation and Join_Control: the characters on
// either side of a word boundary.
std::span<const CodePointRange> word_character_ranges();

inline bool is_in_ranges(std::span<const CodePointRange> ranges, char32_t code_point) {
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), code_point,
      [](char32_t c, const CodePointRange& range) { return c < range.first; });
  return after != ranges.begin() && code_point <= std::prev(after)->last;
}

}  // namespace adapter
