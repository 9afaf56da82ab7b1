/*
 * Splits Java source into tokens and maps positions back to the file. `JavaSource` first turns
 * Unicode escapes into UTF-8 and records where they stood, `JavaLexer` then walks a text one token
 * per call with its offset as the only state, and `JavaLines` turns raw offsets into lines and
 * columns. An offset in translated text has to go through `raw_offset` before `JavaLines` can
 * place it. Malformed input does not stop the lexer: each token before the end covers at least one
 * byte. The SSE2 paths only speed up scans that the byte loops beside them also do.
 */
#include "syntax/java_lexer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"
#include "syntax/java_identifier_tables.hpp"

namespace adapter {

namespace {

// What a byte may be to the lexer, so that the hot loops test one table entry per byte.
enum ByteClass : std::uint8_t {
  // Zero passes no mask test: punctuation and the controls left over (0x0B and 0x1C to 0x1F) land
  // here.
  k_other = 0,
  k_space = 1,      // space, tab, form feed and the line ends: the only white space Java knows
  k_start = 2,      // [A-Za-z_$]: starts and continues an identifier
  k_digit = 4,      // continues an identifier
  k_ignorable = 8,  // the controls an identifier may contain and ignores
  k_high = 16,      // a byte of a multi-byte UTF-8 sequence
};

// Each byte gets exactly one class, which is why callers may compare with `==` for `k_space` and
// `k_high` and use masks for the rest.
constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (const char c : {' ', '\t', '\f', '\n', '\r'})
    classes[static_cast<unsigned char>(c)] = k_space;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = k_start;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = k_start;
  classes['_'] = k_start;
  classes['$'] = k_start;
  for (int c = '0'; c <= '9'; ++c) classes[c] = k_digit;
  for (int c = 0x00; c <= 0x08; ++c) classes[c] = k_ignorable;
  for (int c = 0x0E; c <= 0x1B; ++c) classes[c] = k_ignorable;
  classes[0x7F] = k_ignorable;
  for (int c = 0x80; c <= 0xFF; ++c) classes[c] = k_high;
  return classes;
}

constexpr std::array<std::uint8_t, 256> k_byte_classes = make_byte_classes();

// `char` may be signed; without the cast a byte from 0x80 up would become a huge index.
inline std::uint8_t byte_class(char c) { return k_byte_classes[static_cast<unsigned char>(c)]; }

// `k_high` is left out because such a byte says nothing until its whole sequence is decoded.
constexpr std::uint8_t k_identifier_part = k_start | k_digit | k_ignorable;

// Decodes the well-formed UTF-8 sequence at `at`; 0 when there is none (a stray byte).
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& code_point) {
  // Reads the lead byte at once, so `at` must be below the size of the text.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
  const std::size_t n = text.size() - at;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only begin an overlong form of
  // an ASCII character.
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    // The bytes C3 A9 give (3 << 6) | 0x29, which is U+00E9.
    code_point = (char32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (lead < 0xF0) {
    if (n < 3) return 0;
    // The second byte has a narrower range after two leads: E0 needs at least A0, or the form is
    // overlong, and ED at most 9F, or it encodes a surrogate. ED A0 80 would be U+D800 and is
    // refused.
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    code_point = (char32_t{lead & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  if (lead < 0xF5) {
    if (n < 4) return 0;
    // F0 needs at least 90 to rule out overlong forms; F4 allows at most 8F, which keeps the value
    // at or below U+10FFFF.
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    code_point = (char32_t{lead & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
                 (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

// Writes `c` as UTF-8 at `out`; returns its length.
std::size_t write_utf8(char* out, char32_t c) {
  // The caller provides room for up to four bytes and passes no surrogate, since none is checked
  // for here.
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

constexpr std::array<std::int8_t, 256> make_hex_values() {
  std::array<std::int8_t, 256> values{};
  // Minus one marks a byte that is no hex digit; its sign bit survives an OR with the other
  // digits, which `escape_at` relies on.
  for (auto& value : values) value = -1;
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return values;
}

constexpr std::array<std::int8_t, 256> k_hex_values = make_hex_values();

// The escape whose eligible backslash is at `at`: its length and code unit, or 0.
std::size_t escape_at(std::string_view raw, std::size_t at, char32_t& unit) {
  std::size_t i = at + 1;
  while (i < raw.size() && raw[i] == 'u') ++i;
  // Fails when no `u` follows the backslash or fewer than four bytes are left for the digits.
  if (i == at + 1 || raw.size() - i < 4) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + i);
  const int a = k_hex_values[p[0]], b = k_hex_values[p[1]], c = k_hex_values[p[2]],
            d = k_hex_values[p[3]];
  // One negative value makes the whole OR negative, so a single test covers four digits.
  if ((a | b | c | d) < 0) return 0;
  unit = static_cast<char32_t>((a << 12) | (b << 8) | (c << 4) | d);
  return i + 4 - at;
}

// The next `\u` at or after `from`, or raw.size().
std::size_t next_backslash_u(std::string_view raw, std::size_t from) {
  const char* data = raw.data();
  const std::size_t n = raw.size();
  while (from + 1 < n) {
    // The last byte is kept out of the search: a backslash there has no `u` after it, and the read
    // of `at + 1` stays inside the text.
    const void* hit = std::memchr(data + from, '\\', n - from - 1);
    if (hit == nullptr) return n;
    const std::size_t at = static_cast<const char*>(hit) - data;
    if (data[at + 1] == 'u') return at;
    from = at + 1;
  }
  return n;
}

// The next eligible escape at or after `from`: a backslash preceded by an even number of
// backslashes and followed by `u`. Returns raw.size() when there is none.
std::size_t next_escape(std::string_view raw, std::size_t from, std::size_t& length,
                        char32_t& unit) {
  for (std::size_t at = next_backslash_u(raw, from); at < raw.size();
       at = next_backslash_u(raw, at + 1)) {
    std::size_t before = at;
    while (before > 0 && raw[before - 1] == '\\') --before;
    if ((at - before) % 2 == 1) continue;
    length = escape_at(raw, at, unit);
    // An eligible backslash without four hex digits is passed over and stays in the text as it is.
    if (length != 0) return at;
  }
  return raw.size();
}

// One reserved word, or one of the literals `true`, `false` and `null`, with its token keyword.
struct KeywordEntry {
  std::string_view text;
  JavaKeyword keyword;
};

// The order is free, as the index is built from it, but each position plus one has to fit a byte.
// A word that does not begin with a lower-case letter is not indexed and needs its own branch in
// `keyword_of`, as `_` has.
constexpr KeywordEntry k_keywords[] = {
    {"abstract", JavaKeyword::k_abstract},
    {"assert", JavaKeyword::k_assert},
    {"boolean", JavaKeyword::k_boolean},
    {"break", JavaKeyword::k_break},
    {"byte", JavaKeyword::k_byte},
    {"case", JavaKeyword::k_case},
    {"catch", JavaKeyword::k_catch},
    {"char", JavaKeyword::k_char},
    {"class", JavaKeyword::k_class},
    {"const", JavaKeyword::k_const},
    {"continue", JavaKeyword::k_continue},
    {"default", JavaKeyword::k_default},
    {"do", JavaKeyword::k_do},
    {"double", JavaKeyword::k_double},
    {"else", JavaKeyword::k_else},
    {"enum", JavaKeyword::k_enum},
    {"extends", JavaKeyword::k_extends},
    {"final", JavaKeyword::k_final},
    {"finally", JavaKeyword::k_finally},
    {"float", JavaKeyword::k_float},
    {"for", JavaKeyword::k_for},
    {"goto", JavaKeyword::k_goto},
    {"if", JavaKeyword::k_if},
    {"implements", JavaKeyword::k_implements},
    {"import", JavaKeyword::k_import},
    {"instanceof", JavaKeyword::k_instanceof},
    {"int", JavaKeyword::k_int},
    {"interface", JavaKeyword::k_interface},
    {"long", JavaKeyword::k_long},
    {"native", JavaKeyword::k_native},
    {"new", JavaKeyword::k_new},
    {"package", JavaKeyword::k_package},
    {"private", JavaKeyword::k_private},
    {"protected", JavaKeyword::k_protected},
    {"public", JavaKeyword::k_public},
    {"return", JavaKeyword::k_return},
    {"short", JavaKeyword::k_short},
    {"static", JavaKeyword::k_static},
    {"strictfp", JavaKeyword::k_strictfp},
    {"super", JavaKeyword::k_super},
    {"switch", JavaKeyword::k_switch},
    {"synchronized", JavaKeyword::k_synchronized},
    {"this", JavaKeyword::k_this},
    {"throw", JavaKeyword::k_throw},
    {"throws", JavaKeyword::k_throws},
    {"transient", JavaKeyword::k_transient},
    {"try", JavaKeyword::k_try},
    {"void", JavaKeyword::k_void},
    {"volatile", JavaKeyword::k_volatile},
    {"while", JavaKeyword::k_while},
    {"true", JavaKeyword::k_true},
    {"false", JavaKeyword::k_false},
    {"null", JavaKeyword::k_null},
    {"_", JavaKeyword::k_underscore},
};

// Keywords are all ASCII lower case of 1 to 12 letters: a word is looked up only among those of
// its first letter and length.
struct KeywordIndex {
  // 26 letters by the lengths 0 to 12. An entry is the keyword's position plus one, so that zero
  // can mean empty. The fullest slots hold three words, such as `catch`, `class` and `const`; a
  // fifth word in one slot would not be stored, so the width must grow before that.
  std::array<std::array<std::uint8_t, 4>, 26 * 13> slots{};
  constexpr KeywordIndex() {
    for (std::size_t k = 0; k < std::size(k_keywords); ++k) {
      const std::string_view word = k_keywords[k].text;
      if (word[0] < 'a' || word[0] > 'z') continue;
      // `class` goes to slot 2 * 13 + 5 = 31.
      auto& slot = slots[(word[0] - 'a') * 13 + word.size()];
      for (auto& entry : slot) {
        if (entry == 0) {
          entry = static_cast<std::uint8_t>(k + 1);
          break;
        }
      }
    }
  }
};

constexpr KeywordIndex k_keyword_index{};

JavaKeyword keyword_of(std::string_view word) {
  // The length is checked first because it is part of the table index.
  if (word.size() > 12 || word.size() < 1) return JavaKeyword::none;
  const char first = word[0];
  if (first == '_') return word.size() == 1 ? JavaKeyword::k_underscore : JavaKeyword::none;
  if (first < 'a' || first > 'z') return JavaKeyword::none;
  for (const std::uint8_t entry : k_keyword_index.slots[(first - 'a') * 13 + word.size()]) {
    // Slots fill from the front, so the first zero ends the search.
    if (entry == 0) break;
    const std::string_view keyword = k_keywords[entry - 1].text;
    // The slot already guarantees the first letter and an equal length, so comparing starts at 1
    // and cannot run past the keyword.
    std::size_t k = 1;
    while (k < word.size() && keyword[k] == word[k]) ++k;
    if (k == word.size()) return k_keywords[entry - 1].keyword;
  }
  return JavaKeyword::none;
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

bool is_java_identifier_start(char32_t code_point) {
  if (code_point < 0x80) return (byte_class(static_cast<char>(code_point)) & k_start) != 0;
  return is_in_ranges(java_identifier_start_ranges(), code_point);
}

bool is_java_identifier_part(char32_t code_point) {
  if (code_point < 0x80) {
    return (byte_class(static_cast<char>(code_point)) & k_identifier_part) != 0;
  }
  return is_in_ranges(java_identifier_part_ranges(), code_point);
}

// A quick test with one-sided certainty: false means that no escape yields a character of the
// name, true only that one may. For `run`, an escape of `r` gives true and an escape of `A` does
// not.
bool escapes_may_spell(std::string_view raw, std::string_view name) {
  const bool name_is_ascii = std::all_of(
      name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::size_t length = 0;
  char32_t unit = 0;
  for (std::size_t at = next_escape(raw, 0, length, unit); at < raw.size();
       at = next_escape(raw, at + length, length, unit)) {
    if (unit < 0x80) {
      if (name.find(static_cast<char>(unit)) != std::string_view::npos) return true;
    } else if (!name_is_ascii) {
      return true;  // its UTF-8, or a surrogate's pair, may be in the name: not worth finding out
    }
  }
  return false;
}

std::string_view cut_at_character(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[cut]` is the first byte dropped; while it continues a character, the cut moves back to
  // that character's start. A two-byte character cut at 1 leaves nothing.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Without an escape `text_` stays the raw text and nothing is allocated. Otherwise the loop
// alternates between copying the plain stretch before an escape and writing the escape's
// character, and notes each escape for `raw_offset`.
JavaSource::JavaSource(std::string_view raw) : raw_(raw), text_(raw) {
  std::size_t length = 0;
  char32_t unit = 0;
  std::size_t at = next_escape(raw, 0, length, unit);
  if (at == raw.size()) return;
  // An escape is at least six bytes and becomes at most four: the copy never outgrows the raw.
  translated_ = std::make_unique_for_overwrite<char[]>(raw.size());
  char* out = translated_.get();
  std::size_t written = 0;
  std::size_t copied = 0;
  while (at < raw.size()) {
    // `copied` is the first raw byte not yet taken over, so this moves exactly the text between
    // two escapes.
    std::memcpy(out + written, raw.data() + copied, at - copied);
    written += at - copied;
    std::size_t raw_length = length;
    char32_t code_point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::size_t low_length = 0;
      char32_t low = 0;
      // `escape_at` takes the backslash for granted, so it is tested here first.
      if (at + length < raw.size() && raw[at + length] == '\\' &&
          (low_length = escape_at(raw, at + length, low)) != 0 && low >= 0xDC00 && low <= 0xDFFF) {
        code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        raw_length += low_length;
      } else {
        // A lone surrogate has no UTF-8 form. Only its own escape is used up; whatever follows is
        // handled in the next round.
        code_point = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code_point = 0xFFFD;
    }
    const std::size_t text_begin = written;
    written += write_utf8(out + written, code_point);
    const auto text_length = static_cast<std::uint32_t>(written - text_begin);
    // Adjacent escapes of equal raw and text length share one entry, so a long escaped word costs
    // one record. Two six-byte escapes at 10 and 16, each giving one byte, become one run with
    // count 2; a gap or another length starts a new run.
    EscapeRun* run = escapes_.empty() ? nullptr : &escapes_.back();
    if (run != nullptr && run->raw_begin + run->count * run->raw_length == at &&
        run->raw_length == raw_length && run->text_length == text_length &&
        run->count < UINT32_MAX) {
      ++run->count;
    } else {
      // Appended in text order, which the binary search in `raw_offset` needs.
      escapes_.push_back({text_begin, at, raw_length, 1, text_length});
    }
    copied = at + raw_length;
    // Escapes come in runs (`\u0048\u0069`): the next may follow at once.
    if (copied < raw.size() && raw[copied] == '\\' &&
        (copied + 1 >= raw.size() || raw[copied + 1] == 'u') &&
        (length = escape_at(raw, copied, unit)) != 0) {
      // The byte before this backslash is a hex digit, so it is eligible without counting
      // backslashes.
      at = copied;
    } else {
      at = next_escape(raw, copied, length, unit);
    }
  }
  // The text after the last escape is still to be copied.
  std::memcpy(out + written, raw.data() + copied, raw.size() - copied);
  written += raw.size() - copied;
  text_ = std::string_view(out, written);
}

std::size_t JavaSource::raw_offset(std::size_t at) const {
  if (escapes_.empty()) return at;
  const auto after = std::upper_bound(
      escapes_.begin(), escapes_.end(), at,
      [](std::size_t offset, const EscapeRun& run) { return offset < run.text_begin; });
  // Before the first escape the two texts are identical.
  if (after == escapes_.begin()) return at;
  const EscapeRun& run = *std::prev(after);
  const std::size_t into = at - run.text_begin;
  // Rounds down, so an offset inside a multi-byte character maps to the start of the escape that
  // made it.
  const std::size_t escape = into / run.text_length;
  if (escape < run.count) return run.raw_begin + escape * run.raw_length;
  // Past the run the texts advance byte for byte again, until the next run.
  return run.raw_begin + run.count * run.raw_length + (into - run.count * run.text_length);
}

// An offset past the end is clamped, and the first token is then `end`. Lexing from inside a
// literal or comment would read its content as code.
JavaLexer::JavaLexer(std::string_view text, std::size_t offset)
    : text_(text), at_(std::min(offset, text.size())) {}

namespace {

#if defined(__SSE2__)
// Bytes in [lo, hi], as a mask of 0xFF bytes.
inline __m128i in_range(__m128i bytes, char lo, char hi) {
  // SSE2 has no unsigned byte comparison, so the range is moved to zero and tested with a minimum.
  // For `0` to `9`, `5` becomes 5 and equals min(5, 9); `/` wraps to 0xFF, where the minimum is 9,
  // and fails.
  const __m128i shifted = _mm_sub_epi8(bytes, _mm_set1_epi8(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo))), shifted);
}

// Past the run of [A-Za-z0-9_$] that starts at `j`, sixteen bytes at a time while sixteen are
// left; the caller goes on byte by byte.
inline std::size_t ascii_identifier_run(const char* p, std::size_t j, std::size_t n) {
  while (j + 16 <= n) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    // Setting 0x20 folds upper case onto lower case. The neighbours `@` and `[` become 0x60 and
    // 0x7B, just outside the letters, and bytes from 0x80 up stay outside too.
    const __m128i letters = in_range(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i digits = in_range(bytes, '0', '9');
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('$')));
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letters, digits), marks)));
    // Zero bits mark bytes that are no part of the run. The upper half of `~mask` is set, and the
    // lowest set bit is the first stop: a mask of 0x0007 stops after three bytes.
    if (mask != 0xFFFF) return j + static_cast<std::size_t>(__builtin_ctz(~mask));
    j += 16;
  }
  return j;
}
#else
// Without SSE2 nothing is skipped, and the byte loop in `identifier_end` does all the work.
inline std::size_t ascii_identifier_run(const char*, std::size_t j, std::size_t) { return j; }
#endif

// The end of the identifier whose first character ends at `j`.
inline std::size_t identifier_end(std::string_view t, std::size_t j) {
  const std::size_t n = t.size();
  // The fast run knows only ASCII letters, digits, `_` and `$`; the byte loop after it also takes
  // the ignorable controls. After a non-ASCII part is decoded, the loop returns to the fast run.
  for (;;) {
    j = ascii_identifier_run(t.data(), j, n);
    while (j < n && (byte_class(t[j]) & k_identifier_part) != 0) ++j;
    if (j >= n || byte_class(t[j]) != k_high) return j;
    char32_t code_point = 0;
    const std::size_t length = decode_at(t, j, code_point);
    // A stray byte or a character that may not continue an identifier ends it here and is left for
    // the next token.
    if (length == 0 || !is_in_ranges(java_identifier_part_ranges(), code_point)) return j;
    j += length;
  }
}

// `non-sealed` is one keyword when nothing continues it; `non` ends at `j`.
bool is_non_sealed(std::string_view t, std::size_t i, std::size_t j) {
  if (j - i != 3 || t.compare(i, 3, "non") != 0 || t.compare(j, 7, "-sealed") != 0) return false;
  // The character after the seven bytes of `-sealed` decides: `non-sealedX` is still `non`, a
  // minus and another identifier. A stray byte does not continue the word.
  const std::size_t after = j + 7;
  if (after >= t.size()) return true;
  if (byte_class(t[after]) != k_high) return (byte_class(t[after]) & k_identifier_part) == 0;
  char32_t code_point = 0;
  return decode_at(t, after, code_point) == 0 || !is_java_identifier_part(code_point);
}

inline bool is_hex_exponent_sign(std::string_view t, std::size_t j, bool hex) {
  // `e` is a digit in hex, so the plus in `0x1e+2` is an operator while `1e+2` is one number. `j`
  // is past the number's first character, so the byte before it exists.
  const char before = t[j - 1];
  return hex ? (before == 'p' || before == 'P') : (before == 'e' || before == 'E');
}

// A number from `i`, its first character (a digit, or `.` before one) ending at `j`.
std::size_t number_end(std::string_view t, std::size_t i, std::size_t j) {
  const std::size_t n = t.size();
  const bool hex = t[i] == '0' && i + 1 < n && (t[i + 1] == 'x' || t[i + 1] == 'X');
  bool dot_seen = t[i] == '.';
  while (j < n) {
    const char d = t[j];
    // Deliberately loose: letters, digits and `_` are all taken, which covers prefixes, suffixes
    // and separators, and makes `12abc` one number token.
    if ((byte_class(d) & (k_start | k_digit)) != 0 && d != '$') {
      ++j;
    } else if (d == '.' && !dot_seen && !(j + 1 < n && t[j + 1] == '.')) {
      // One dot at most, and none with another dot right after it: in `1..2` the number ends after
      // the `1`.
      dot_seen = true;
      ++j;
    } else if ((d == '+' || d == '-') && is_hex_exponent_sign(t, j, hex)) {
      ++j;
    } else {
      break;
    }
  }
  return j;
}

// A string or character literal from its opening quote at `i`; it ends at its line's end when
// the quote is missing.
std::size_t quoted_end(std::string_view t, std::size_t i, char quote) {
  const std::size_t n = t.size();
  std::size_t j = i + 1;
#if defined(__SSE2__)
  // Sixteen bytes at a time to the first that may end the literal or escape a character.
  while (j + 16 <= n) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + j));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(quote)),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
    // One bit per byte that needs a decision; with none set, all sixteen belong to the literal.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask == 0) {
      j += 16;
      continue;
    }
    // Moves to the first such byte, treats it as the byte loop below does, and goes on from there
    // without alignment.
    j += static_cast<std::size_t>(__builtin_ctz(mask));
    const char d = t[j];
    if (d == quote) return j + 1;
    if (is_line_end(d)) return j;
    // A backslash takes the next byte with it, so that `\"` does not close the literal, but never
    // a line end, where a literal with no closing quote has to stop.
    j += (j + 1 < n && !is_line_end(t[j + 1])) ? 2 : 1;
  }
#endif
  // Handles the last bytes, or all of them without SSE2. In `"a\"b"` it visits 1, 2, 4 and 5 and
  // returns 6.
  while (j < n) {
    const char d = t[j];
    if (d == quote) return j + 1;
    if (is_line_end(d)) return j;
    j += (d == '\\' && j + 1 < n && !is_line_end(t[j + 1])) ? 2 : 1;
  }
  return j;
}

// Unlike `quoted_end` this runs across line ends, and an unclosed block takes the rest of the
// text.
std::size_t text_block_end(std::string_view t, std::size_t i) {
  const std::size_t n = t.size();
  std::size_t j = i + 3;
  while (j < n) {
    const char d = t[j];
    if (d == '\\') {
      // Skips the escaped byte, so that `\"""` does not close the block. A backslash as the last
      // byte moves `j` past `n`, which is why `n` is returned below.
      j += 2;
    } else if (d == '"' && j + 2 < n && t[j + 1] == '"' && t[j + 2] == '"') {
      return j + 3;
    } else {
      ++j;
    }
  }
  return n;
}

// The line end is not part of the comment. The search for CR stops at the LF found first, so it
// never runs beyond the line.
std::size_t line_comment_end(std::string_view t, std::size_t i) {
  const char* data = t.data();
  const std::size_t n = t.size();
  const void* lf = std::memchr(data + i, '\n', n - i);
  const std::size_t stop = lf ? static_cast<const char*>(lf) - data : n;
  const void* cr = std::memchr(data + i, '\r', stop - i);
  return cr ? static_cast<const char*>(cr) - data : stop;
}

std::size_t block_comment_end(std::string_view t, std::size_t i) {
  const char* data = t.data();
  const std::size_t n = t.size();
  std::size_t j = i + 2;
#if defined(__SSE2__)
  // Sixteen places at a time where a `*` stands before a `/`; the `*` of `/*` itself (at i+1)
  // is never among them, since they start at i+2.
  while (j + 17 <= n) {
    const __m128i stars = _mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j)), _mm_set1_epi8('*'));
    const __m128i slashes = _mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j + 1)), _mm_set1_epi8('/'));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(stars, slashes)));
    if (mask != 0) return j + static_cast<std::size_t>(__builtin_ctz(mask)) + 2;
    j += 16;
  }
  // The memchr loop below looks for the `/`: from one byte on, so that a `*` just before it
  // still counts.
  if (j > i + 2) --j;
#endif
  while (j < n) {
    const void* slash = std::memchr(data + j, '/', n - j);
    if (slash == nullptr) return n;
    const std::size_t at = static_cast<const char*>(slash) - data;
    // The `*` of `/*` cannot close the comment it opens.
    if (at >= i + 3 && data[at - 1] == '*') return at + 1;
    // This `/` closes nothing; an unclosed comment takes the rest of the text.
    j = at + 1;
  }
  return n;
}

}  // namespace

JavaToken JavaLexer::next() {
  JavaToken token;
  next(token);
  return token;
}

// Sets kind, keyword, begin, end and `spaced` on each call, so one token object can be reused.
// Only white space is skipped; comments come out as tokens. After the end, further calls give
// `end` again.
void JavaLexer::next(JavaToken& token) {
  const std::string_view t = text_;
  const std::size_t n = t.size();
  std::size_t i = at_;
  // Most tokens follow the last at once or after one space; indentation comes in runs of
  // spaces, taken eight at a time.
  while (i < n && byte_class(t[i]) == k_space) {
    ++i;
    while (i + 8 <= n) {
      std::uint64_t word;
      // The copy allows any alignment, and byte order is no matter since all eight bytes are
      // equal. When this stops, the outer loop takes what is left of the white space.
      std::memcpy(&word, t.data() + i, 8);
      if (word != 0x2020202020202020ull) break;
      i += 8;
    }
  }
  token.keyword = JavaKeyword::none;
  token.begin = i;
  token.spaced = i != at_;
  if (i >= n) {
    token.kind = JavaTokenKind::end;
    token.begin = token.end = at_ = n;
    return;
  }
  const char c = t[i];
  const std::uint8_t cls = byte_class(c);
  // One byte of kind `unknown` is the default, which guarantees progress for bytes that no branch
  // below knows.
  std::size_t end = i + 1;
  JavaTokenKind kind = JavaTokenKind::unknown;
  if (cls & k_start) {
    end = identifier_end(t, i + 1);
    kind = JavaTokenKind::identifier;
    // Keywords start with a lower-case letter or `_`, so other identifiers are spared the lookup.
    if ((c >= 'a' && c <= 'z') || c == '_') {
      token.keyword = keyword_of(t.substr(i, end - i));
      if (token.keyword != JavaKeyword::none) {
        kind = JavaTokenKind::keyword;
      } else if (c == 'n' && is_non_sealed(t, i, end)) {
        token.keyword = JavaKeyword::k_non_sealed;
        kind = JavaTokenKind::keyword;
        // The identifier ended at `non`; the seven bytes are `-sealed`.
        end += 7;
      }
    }
  } else if (cls & k_digit) {
    kind = JavaTokenKind::number;
    end = number_end(t, i, i + 1);
  } else if (cls == k_high) {
    char32_t code_point = 0;
    const std::size_t length = decode_at(t, i, code_point);
    if (length == 0) {
      // A stray byte is a token of its own, so lexing picks up again right behind it.
      end = i + 1;
    } else if (is_in_ranges(java_identifier_start_ranges(), code_point)) {
      kind = JavaTokenKind::identifier;
      end = identifier_end(t, i + length);
    } else {
      // A valid character that cannot start an identifier stays whole, so no token ends in the
      // middle of it.
      end = i + length;
    }
  } else {
    auto next_is = [t, n](std::size_t j, char expected) { return j < n && t[j] == expected; };
    switch (c) {
      case '.':
        // A digit after the dot makes it a number, as in `.5`; this is tested before the ellipsis
        // and the plain dot.
        if (i + 1 < n && (byte_class(t[i + 1]) & k_digit)) {
          kind = JavaTokenKind::number;
          end = number_end(t, i, i + 1);
        } else if (next_is(i + 1, '.') && next_is(i + 2, '.')) {
          kind = JavaTokenKind::ellipsis;
          end = i + 3;
        } else {
          kind = JavaTokenKind::dot;
        }
        break;
      case '"':
        // Three quotes open a text block; two with something else behind them are an empty string.
        if (next_is(i + 1, '"') && next_is(i + 2, '"')) {
          kind = JavaTokenKind::text_block;
          end = text_block_end(t, i);
        } else {
          kind = JavaTokenKind::string;
          end = quoted_end(t, i, '"');
        }
        break;
      case '\'':
        kind = JavaTokenKind::character;
        end = quoted_end(t, i, '\'');
        break;
      case '/':
        if (next_is(i + 1, '/')) {
          kind = JavaTokenKind::line_comment;
          end = line_comment_end(t, i);
        } else if (next_is(i + 1, '*')) {
          kind = next_is(i + 2, '*') && !next_is(i + 3, '/') ? JavaTokenKind::doc_comment
                                                             : JavaTokenKind::block_comment;
          end = block_comment_end(t, i);
        } else {
          kind = JavaTokenKind::operator_other;
          end = next_is(i + 1, '=') ? i + 2 : i + 1;
        }
        break;
      case '(':
        kind = JavaTokenKind::left_paren;
        break;
      case ')':
        kind = JavaTokenKind::right_paren;
        break;
      case '{':
        kind = JavaTokenKind::left_brace;
        break;
      case '}':
        kind = JavaTokenKind::right_brace;
        break;
      case '[':
        kind = JavaTokenKind::left_bracket;
        break;
      case ']':
        kind = JavaTokenKind::right_bracket;
        break;
      case ';':
        kind = JavaTokenKind::semicolon;
        break;
      case ',':
        kind = JavaTokenKind::comma;
        break;
      case '@':
        kind = JavaTokenKind::at;
        break;
      case '?':
        kind = JavaTokenKind::question;
        break;
      case ':':
        if (next_is(i + 1, ':')) {
          kind = JavaTokenKind::colon_colon;
          end = i + 2;
        } else {
          kind = JavaTokenKind::colon;
        }
        break;
      case '-':
        // Tested before `--` and `-=`, so that a lambda or case arrow is not split.
        if (next_is(i + 1, '>')) {
          kind = JavaTokenKind::arrow;
          end = i + 2;
        } else {
          kind = JavaTokenKind::operator_other;
          end = next_is(i + 1, '-') || next_is(i + 1, '=') ? i + 2 : i + 1;
        }
        break;
      case '<':
        if (next_is(i + 1, '=')) {
          kind = JavaTokenKind::operator_other;
          end = i + 2;
        } else if (next_is(i + 1, '<')) {
          kind = JavaTokenKind::operator_other;
          // `<<` can be a single token, because two type argument lists never open without a name
          // between them.
          end = next_is(i + 2, '=') ? i + 3 : i + 2;
        } else {
          kind = JavaTokenKind::less;
        }
        break;
      case '>': {
        // A run of `>` ended by `=` is a comparison or a shift assignment; otherwise each `>`
        // is its own token, so that `>>` can close two type argument lists.
        std::size_t j = i;
        while (j < n && j < i + 3 && t[j] == '>') ++j;
        // With at most three `>` taken, `>>>=` ends at i + 4 and `>=` at i + 2. A plain `>>` gives
        // one `greater` of one byte now and another on the next call.
        if (next_is(j, '=')) {
          kind = JavaTokenKind::operator_other;
          end = j + 1;
        } else {
          kind = JavaTokenKind::greater;
        }
        break;
      }
      case '=':
        if (next_is(i + 1, '=')) {
          kind = JavaTokenKind::operator_other;
          end = i + 2;
        } else {
          kind = JavaTokenKind::assign;
        }
        break;
      case '&':
      case '|':
        if (next_is(i + 1, c) || next_is(i + 1, '=')) {
          kind = JavaTokenKind::operator_other;
          end = i + 2;
        } else {
          // The single forms have kinds of their own, as they also join types: `A & B` in a bound,
          // `A | B` in a catch.
          kind = c == '&' ? JavaTokenKind::ampersand : JavaTokenKind::bar;
        }
        break;
      case '+':
        kind = JavaTokenKind::operator_other;
        end = next_is(i + 1, '+') || next_is(i + 1, '=') ? i + 2 : i + 1;
        break;
      case '*':
      case '%':
      case '^':
      case '!':
        kind = JavaTokenKind::operator_other;
        end = next_is(i + 1, '=') ? i + 2 : i + 1;
        break;
      case '~':
        kind = JavaTokenKind::operator_other;
        break;
      default:
        break;
    }
  }
  token.kind = kind;
  token.end = end;
  // The next call starts exactly here, so tokens never overlap and only white space lies between
  // them.
  at_ = end;
}

// Returns the offset of the CR or LF itself, or the limit when none comes before it.
std::size_t JavaLines::line_end(std::size_t from, std::size_t limit) const {
  std::size_t j = from;
  limit = std::min(limit, raw_.size());
  while (j < limit && !is_line_end(raw_[j])) ++j;
  return j;
}

JavaLines::Position JavaLines::position(std::size_t raw_offset) {
  raw_offset = std::min(raw_offset, raw_.size());
  // An offset before the remembered line can only be placed by counting from the start again.
  if (raw_offset < line_begin_) {
    line_begin_ = 0;
    line_ = 1;
    scanned_ = 0;
  }
  const char* data = raw_.data();
  // No line ends between line_begin_ and scanned_: a long line is searched once.
  std::size_t at = std::max(line_begin_, scanned_);
#if defined(__SSE2__)
  // Sixteen bytes at a time while they hold no CR: their LFs are counted at once.
  while (at + 16 <= raw_offset) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const unsigned crs =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
    // A CR may pair with a LF, perhaps across two chunks, so the loop below decides for the rest
    // of this call.
    if (crs != 0) break;
    const unsigned lfs =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
    if (lfs != 0) {
      // The highest set bit is the last LF of the chunk, and the line begins after it. With LFs at
      // bits 0 and 8 that is `at` + 9, and two lines are added.
      line_begin_ = at + static_cast<std::size_t>(31 - __builtin_clz(lfs)) + 1;
      // A chunk holds a line end or two: clearing bits beats a library call for popcount.
      for (unsigned rest = lfs; rest != 0; rest &= rest - 1) ++line_;
    }
    at += 16;
  }
#endif
  while (at < raw_offset) {
    const void* lf = std::memchr(data + at, '\n', raw_offset - at);
    // Searched only up to the LF, so `stop` is the nearer of the two line ends.
    const void* cr = std::memchr(
        data + at, '\r', (lf ? static_cast<const char*>(lf) : data + raw_offset) - (data + at));
    const char* stop = cr ? static_cast<const char*>(cr) : static_cast<const char*>(lf);
    if (stop == nullptr) {
      at = raw_offset;
      break;
    }
    std::size_t next = stop - data + 1;
    // CR LF is one line end; a CR as the last byte before `raw_offset` may still be one.
    if (*stop == '\r' && next < raw_.size() && raw_[next] == '\n') {
      if (next >= raw_offset) {
        at = stop - data;
        break;
      }
      ++next;
    }
    ++line_;
    line_begin_ = next;
    at = next;
  }
  // An earlier offset in the same line must not undo what has been searched already.
  scanned_ = std::max(scanned_, at);
  return Position{line_, raw_offset - line_begin_ + 1, line_begin_};
}

// Returns valid UTF-8 of at most `max_bytes` bytes, without the line end. The search reaches one
// byte further than that, so that `cut_at_character` can tell a longer line and see whether the
// cut splits a character.
std::string JavaLines::line_text(std::size_t line_begin, std::size_t max_bytes) const {
  line_begin = std::min(line_begin, raw_.size());
  // Only the bytes that may be kept are searched for the line's end.
  const std::size_t end = line_end(line_begin, line_begin + max_bytes + 1);
  const std::string_view line =
      cut_at_character(raw_.substr(line_begin, end - line_begin), max_bytes);
  if (is_valid_utf8(line)) return std::string(line);
  // Replacing invalid bytes can make the text longer, so it is cut a second time.
  return std::string(cut_at_character(to_lossy_utf8(line), max_bytes));
}

}  // namespace adapter
