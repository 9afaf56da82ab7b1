#include "base/text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/unicode_tables.hpp"

namespace adapter {

namespace {

// The length of the well-formed sequence starting at `p`, or 0 when it is ill-formed. `n` is
// the number of bytes available.
std::size_t valid_sequence_length(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (lead < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (lead < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// How many bytes of an ill-formed sequence at `p` form its maximal subpart (at least one).
std::size_t maximal_subpart_length(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  std::size_t expected = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead < 0xE0) {
    expected = 2;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    expected = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    expected = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t length = 1;
  if (length < n && length < expected && p[1] >= lo && p[1] <= hi) {
    ++length;
    while (length < n && length < expected && (p[length] & 0xC0) == 0x80) ++length;
  }
  return length;
}

// Decodes one character of valid UTF-8 at `p`; returns its length.
std::size_t decode(const unsigned char* p, char32_t& code_point) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if (lead < 0xE0) {
    code_point = (char32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (lead < 0xF0) {
    code_point = (char32_t{lead & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  code_point = (char32_t{lead & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
               (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  return 4;
}

// The length of the White_Space character at `p`, or 0 when the character there is not one.
std::size_t white_space_length(const unsigned char* p) {
  char32_t code_point = 0;
  const std::size_t length = decode(p, code_point);
  return is_white_space(code_point) ? length : 0;
}

// The length of the White_Space character that ends just before `end`, or 0.
std::size_t white_space_length_before(const unsigned char* begin, const unsigned char* end) {
  const unsigned char* start = end - 1;
  while (start > begin && (*start & 0xC0) == 0x80 && end - start < 4) --start;
  char32_t code_point = 0;
  const std::size_t length = decode(start, code_point);
  if (start + length != end) return 0;
  return is_white_space(code_point) ? length : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    // Sources and request lines are mostly ASCII: skip such bytes 32, then 8 at a time, so
    // that checking a whole tree of files runs at memory speed.
#if defined(__SSE2__)
    while (end - p >= 32) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) break;
      p += 32;
    }
#endif
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    // Up to 16 bytes one character at a time, so that text with many non-ASCII characters
    // does not pay for a failed wide test after each of them.
    for (const auto* const stop = end - p > 16 ? p + 16 : end; p < stop;) {
      const std::size_t length = valid_sequence_length(p, static_cast<std::size_t>(end - p));
      if (length == 0) return false;
      p += length;
    }
  }
  return true;
}

std::string to_lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    const auto available = static_cast<std::size_t>(end - p);
    const std::size_t length = valid_sequence_length(p, available);
    if (length != 0) {
      text.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      text.append("\xEF\xBF\xBD");
      p += maximal_subpart_length(p, available);
    }
  }
  return text;
}

bool is_white_space_beyond_ascii(char32_t c) { return is_in_ranges(white_space_ranges(), c); }

bool is_word_character(char32_t c) { return is_in_ranges(word_character_ranges(), c); }

std::size_t decode_utf8_at(std::string_view text, std::size_t at, char32_t& code_point) {
  return decode(reinterpret_cast<const unsigned char*>(text.data()) + at, code_point);
}

char32_t code_point_before(std::string_view text, std::size_t at) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* start = begin + at - 1;
  while (start > begin && (*start & 0xC0) == 0x80) --start;
  char32_t code_point = 0;
  decode(start, code_point);
  return code_point;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string_view trim_white_space(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  // Lines of source are trimmed on their way to a map: indentation is skipped eight spaces at a
  // time, and ASCII, nearly all of what is met at either end, is judged without decoding.
  constexpr std::uint64_t k_eight_spaces = 0x2020202020202020;
  for (std::uint64_t eight = 0; end - begin >= 8; begin += 8) {
    std::memcpy(&eight, begin, 8);
    if (eight != k_eight_spaces) break;
  }
  while (begin != end) {
    if (*begin < 0x80) {
      if (!is_white_space(*begin)) break;
      ++begin;
      continue;
    }
    const std::size_t length = white_space_length(begin);
    if (length == 0) break;
    begin += length;
  }
  while (end != begin) {
    if (end[-1] < 0x80) {
      if (!is_white_space(end[-1])) break;
      --end;
      continue;
    }
    const std::size_t length = white_space_length_before(begin, end);
    if (length == 0) break;
    end -= length;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const unsigned char* token = nullptr;
  while (p != end) {
    const std::size_t space = white_space_length(p);
    if (space != 0) {
      if (token != nullptr) {
        tokens.emplace_back(reinterpret_cast<const char*>(token), static_cast<std::size_t>(p - token));
        token = nullptr;
      }
      p += space;
      continue;
    }
    if (token == nullptr) token = p;
    char32_t ignored = 0;
    p += decode(p, ignored);
  }
  if (token != nullptr) {
    tokens.emplace_back(reinterpret_cast<const char*>(token), static_cast<std::size_t>(end - token));
  }
  return tokens;
}

}  // namespace adapter
