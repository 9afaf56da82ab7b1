#include "syntax/java_lexer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"
#include "syntax/java_identifier_tables.hpp"

namespace adapter {

namespace {

// What a byte may be to the lexer, so that the hot loops test one table entry per byte.
enum ByteClass : std::uint8_t {
  k_other = 0,
  k_space = 1,  // space, tab, form feed and the line ends: the only white space Java knows
  k_start = 2,  // [A-Za-z_$]: starts and continues an identifier
  k_digit = 4,  // continues an identifier
  k_ignorable = 8,  // the controls an identifier may contain and ignores
  k_high = 16,  // a byte of a multi-byte UTF-8 sequence
};

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (const char c : {' ', '\t', '\f', '\n', '\r'}) classes[static_cast<unsigned char>(c)] = k_space;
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

inline std::uint8_t byte_class(char c) { return k_byte_classes[static_cast<unsigned char>(c)]; }

constexpr std::uint8_t k_identifier_part = k_start | k_digit | k_ignorable;

// Decodes the well-formed UTF-8 sequence at `at`; 0 when there is none (a stray byte).
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& code_point) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
  const std::size_t n = text.size() - at;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    code_point = (char32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (lead < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    code_point = (char32_t{lead & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  if (lead < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    code_point = (char32_t{lead & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
                 (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape whose eligible backslash is at `at`: its length and code unit, or 0.
std::size_t escape_at(std::string_view raw, std::size_t at, char32_t& unit) {
  std::size_t i = at + 1;
  while (i < raw.size() && raw[i] == 'u') ++i;
  if (i == at + 1 || raw.size() - i < 4) return 0;
  char32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = hex_value(raw[i + k]);
    if (digit < 0) return 0;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  unit = value;
  return i + 4 - at;
}

// The next eligible escape at or after `from`: a backslash preceded by an even number of
// backslashes and followed by `u`. Returns raw.size() when there is none.
std::size_t next_escape(std::string_view raw, std::size_t from, std::size_t& length,
                        char32_t& unit) {
  while (from < raw.size()) {
    const void* hit = std::memchr(raw.data() + from, '\\', raw.size() - from);
    if (hit == nullptr) return raw.size();
    const std::size_t first = static_cast<const char*>(hit) - raw.data();
    std::size_t after = first;
    while (after < raw.size() && raw[after] == '\\') ++after;
    // In a run of backslashes only the last can be followed by `u`, and it is eligible when
    // the run is odd.
    if ((after - first) % 2 == 1 && after < raw.size() && raw[after] == 'u') {
      length = escape_at(raw, after - 1, unit);
      if (length != 0) return after - 1;
    }
    from = after;
  }
  return raw.size();
}

struct KeywordEntry {
  std::string_view text;
  JavaKeyword keyword;
};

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
  std::array<std::array<std::uint8_t, 4>, 26 * 13> slots{};
  constexpr KeywordIndex() {
    for (std::size_t k = 0; k < std::size(k_keywords); ++k) {
      const std::string_view word = k_keywords[k].text;
      if (word[0] < 'a' || word[0] > 'z') continue;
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
  if (word.size() > 12 || word.size() < 1) return JavaKeyword::none;
  const char first = word[0];
  if (first == '_') return word.size() == 1 ? JavaKeyword::k_underscore : JavaKeyword::none;
  if (first < 'a' || first > 'z') return JavaKeyword::none;
  for (const std::uint8_t entry : k_keyword_index.slots[(first - 'a') * 13 + word.size()]) {
    if (entry == 0) break;
    if (k_keywords[entry - 1].text == word) return k_keywords[entry - 1].keyword;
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

std::string_view cut_at_character(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

JavaSource::JavaSource(std::string_view raw) : raw_(raw), text_(raw) {
  std::size_t length = 0;
  char32_t unit = 0;
  std::size_t at = next_escape(raw, 0, length, unit);
  if (at == raw.size()) return;
  translated_.reserve(raw.size());
  std::size_t copied = 0;
  while (at < raw.size()) {
    translated_.append(raw, copied, at - copied);
    std::size_t raw_length = length;
    char32_t code_point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::size_t low_length = 0;
      char32_t low = 0;
      if (at + length < raw.size() && raw[at + length] == '\\' &&
          (low_length = escape_at(raw, at + length, low)) != 0 && low >= 0xDC00 &&
          low <= 0xDFFF) {
        code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        raw_length += low_length;
      } else {
        code_point = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code_point = 0xFFFD;
    }
    const std::size_t text_begin = translated_.size();
    append_utf8(translated_, code_point);
    escapes_.push_back({text_begin, translated_.size() - text_begin, at, raw_length});
    copied = at + raw_length;
    at = next_escape(raw, copied, length, unit);
  }
  translated_.append(raw, copied, raw.size() - copied);
  text_ = translated_;
}

std::size_t JavaSource::raw_offset(std::size_t at) const {
  if (escapes_.empty()) return at;
  const auto after = std::upper_bound(
      escapes_.begin(), escapes_.end(), at,
      [](std::size_t offset, const Escape& escape) { return offset < escape.text_begin; });
  if (after == escapes_.begin()) return at;
  const Escape& escape = *std::prev(after);
  if (at < escape.text_begin + escape.text_length) return escape.raw_begin;
  return escape.raw_begin + escape.raw_length + (at - escape.text_begin - escape.text_length);
}

JavaLexer::JavaLexer(std::string_view text, std::size_t offset)
    : text_(text), at_(std::min(offset, text.size())) {}

JavaToken JavaLexer::next() {
  const std::string_view t = text_;
  const std::size_t n = t.size();
  std::size_t i = at_;
  while (i < n && byte_class(t[i]) == k_space) ++i;
  JavaToken token;
  token.begin = i;
  if (i >= n) {
    token.begin = token.end = at_ = n;
    return token;
  }
  const char c = t[i];
  const std::uint8_t cls = byte_class(c);
  auto finish = [&](JavaTokenKind kind, std::size_t end) {
    token.kind = kind;
    token.end = end;
    at_ = end;
    return token;
  };
  auto identifier_from = [&](std::size_t j) {
    for (;;) {
      while (j < n && (byte_class(t[j]) & k_identifier_part) != 0) ++j;
      if (j >= n || byte_class(t[j]) != k_high) break;
      char32_t code_point = 0;
      const std::size_t length = decode_at(t, j, code_point);
      if (length == 0 || !is_in_ranges(java_identifier_part_ranges(), code_point)) break;
      j += length;
    }
    token.keyword = keyword_of(t.substr(i, j - i));
    if (token.keyword == JavaKeyword::none && j - i == 3 && t.compare(i, 3, "non") == 0 &&
        t.compare(j, 7, "-sealed") == 0) {
      const std::size_t after = j + 7;
      char32_t next_point = 0;
      const bool continues =
          after < n && (byte_class(t[after]) == k_high
                            ? decode_at(t, after, next_point) != 0 &&
                                  is_java_identifier_part(next_point)
                            : (byte_class(t[after]) & k_identifier_part) != 0);
      if (!continues) {
        token.keyword = JavaKeyword::k_non_sealed;
        return finish(JavaTokenKind::keyword, after);
      }
    }
    return finish(
        token.keyword == JavaKeyword::none ? JavaTokenKind::identifier : JavaTokenKind::keyword,
        j);
  };
  if (cls & k_start) return identifier_from(i + 1);
  if (cls == k_high) {
    char32_t code_point = 0;
    const std::size_t length = decode_at(t, i, code_point);
    if (length == 0) return finish(JavaTokenKind::unknown, i + 1);
    if (is_in_ranges(java_identifier_start_ranges(), code_point)) {
      return identifier_from(i + length);
    }
    return finish(JavaTokenKind::unknown, i + length);
  }
  auto number_from = [&](std::size_t j) {
    const bool hex = t[i] == '0' && i + 1 < n && (t[i + 1] == 'x' || t[i + 1] == 'X');
    bool dot_seen = t[i] == '.';
    while (j < n) {
      const char d = t[j];
      if ((byte_class(d) & (k_start | k_digit)) != 0 && d != '$') {
        ++j;
      } else if (d == '.' && !dot_seen && !(j + 1 < n && t[j + 1] == '.')) {
        dot_seen = true;
        ++j;
      } else if ((d == '+' || d == '-') &&
                 (hex ? (t[j - 1] == 'p' || t[j - 1] == 'P')
                      : (t[j - 1] == 'e' || t[j - 1] == 'E'))) {
        ++j;
      } else {
        break;
      }
    }
    return finish(JavaTokenKind::number, j);
  };
  if (cls & k_digit) return number_from(i + 1);
  auto next_is = [&](std::size_t j, char expected) { return j < n && t[j] == expected; };
  auto quoted = [&](JavaTokenKind kind, char quote) {
    std::size_t j = i + 1;
    while (j < n) {
      const char d = t[j];
      if (d == quote) return finish(kind, j + 1);
      if (is_line_end(d)) break;
      j += (d == '\\' && j + 1 < n && !is_line_end(t[j + 1])) ? 2 : 1;
    }
    return finish(kind, j);
  };
  switch (c) {
    case '.':
      if (i + 1 < n && (byte_class(t[i + 1]) & k_digit)) return number_from(i + 1);
      if (next_is(i + 1, '.') && next_is(i + 2, '.')) return finish(JavaTokenKind::ellipsis, i + 3);
      return finish(JavaTokenKind::dot, i + 1);
    case '"': {
      if (!(next_is(i + 1, '"') && next_is(i + 2, '"'))) return quoted(JavaTokenKind::string, '"');
      std::size_t j = i + 3;
      while (j < n) {
        const char d = t[j];
        if (d == '\\') {
          j += 2;
        } else if (d == '"' && next_is(j + 1, '"') && next_is(j + 2, '"')) {
          return finish(JavaTokenKind::text_block, j + 3);
        } else {
          ++j;
        }
      }
      return finish(JavaTokenKind::text_block, n);
    }
    case '\'':
      return quoted(JavaTokenKind::character, '\'');
    case '/': {
      if (next_is(i + 1, '/')) {
        std::size_t j = i + 2;
        while (j < n && !is_line_end(t[j])) ++j;
        return finish(JavaTokenKind::line_comment, j);
      }
      if (next_is(i + 1, '*')) {
        const bool doc = next_is(i + 2, '*') && !next_is(i + 3, '/');
        std::size_t j = i + 2;
        while (j < n) {
          const void* slash = std::memchr(t.data() + j, '/', n - j);
          if (slash == nullptr) {
            j = n;
            break;
          }
          const std::size_t at = static_cast<const char*>(slash) - t.data();
          // The `*` of `/*` cannot close the comment it opens.
          if (at >= i + 3 && t[at - 1] == '*') {
            return finish(doc ? JavaTokenKind::doc_comment : JavaTokenKind::block_comment, at + 1);
          }
          j = at + 1;
        }
        return finish(doc ? JavaTokenKind::doc_comment : JavaTokenKind::block_comment, n);
      }
      return finish(JavaTokenKind::operator_other, next_is(i + 1, '=') ? i + 2 : i + 1);
    }
    case '(': return finish(JavaTokenKind::left_paren, i + 1);
    case ')': return finish(JavaTokenKind::right_paren, i + 1);
    case '{': return finish(JavaTokenKind::left_brace, i + 1);
    case '}': return finish(JavaTokenKind::right_brace, i + 1);
    case '[': return finish(JavaTokenKind::left_bracket, i + 1);
    case ']': return finish(JavaTokenKind::right_bracket, i + 1);
    case ';': return finish(JavaTokenKind::semicolon, i + 1);
    case ',': return finish(JavaTokenKind::comma, i + 1);
    case '@': return finish(JavaTokenKind::at, i + 1);
    case '?': return finish(JavaTokenKind::question, i + 1);
    case ':':
      return next_is(i + 1, ':') ? finish(JavaTokenKind::colon_colon, i + 2)
                                 : finish(JavaTokenKind::colon, i + 1);
    case '-':
      if (next_is(i + 1, '>')) return finish(JavaTokenKind::arrow, i + 2);
      return finish(JavaTokenKind::operator_other,
                    next_is(i + 1, '-') || next_is(i + 1, '=') ? i + 2 : i + 1);
    case '<':
      if (next_is(i + 1, '=')) return finish(JavaTokenKind::operator_other, i + 2);
      if (next_is(i + 1, '<')) {
        return finish(JavaTokenKind::operator_other, next_is(i + 2, '=') ? i + 3 : i + 2);
      }
      return finish(JavaTokenKind::less, i + 1);
    case '>': {
      // A run of `>` ended by `=` is a comparison or a shift assignment; otherwise each `>` is
      // its own token, so that `>>` can close two type argument lists.
      std::size_t j = i;
      while (j < n && j < i + 3 && t[j] == '>') ++j;
      if (next_is(j, '=')) return finish(JavaTokenKind::operator_other, j + 1);
      return finish(JavaTokenKind::greater, i + 1);
    }
    case '=':
      return next_is(i + 1, '=') ? finish(JavaTokenKind::operator_other, i + 2)
                                 : finish(JavaTokenKind::assign, i + 1);
    case '&':
      if (next_is(i + 1, '&') || next_is(i + 1, '=')) {
        return finish(JavaTokenKind::operator_other, i + 2);
      }
      return finish(JavaTokenKind::ampersand, i + 1);
    case '|':
      if (next_is(i + 1, '|') || next_is(i + 1, '=')) {
        return finish(JavaTokenKind::operator_other, i + 2);
      }
      return finish(JavaTokenKind::bar, i + 1);
    case '+':
      return finish(JavaTokenKind::operator_other,
                    next_is(i + 1, '+') || next_is(i + 1, '=') ? i + 2 : i + 1);
    case '*':
    case '%':
    case '^':
    case '!':
      return finish(JavaTokenKind::operator_other, next_is(i + 1, '=') ? i + 2 : i + 1);
    case '~':
      return finish(JavaTokenKind::operator_other, i + 1);
    default:
      return finish(JavaTokenKind::unknown, i + 1);
  }
}

std::size_t JavaLines::line_end(std::size_t from, std::size_t limit) const {
  std::size_t j = from;
  limit = std::min(limit, raw_.size());
  while (j < limit && !is_line_end(raw_[j])) ++j;
  return j;
}

JavaLines::Position JavaLines::position(std::size_t raw_offset) {
  raw_offset = std::min(raw_offset, raw_.size());
  if (raw_offset < line_begin_) {
    line_begin_ = 0;
    line_ = 1;
    scanned_ = 0;
  }
  const char* data = raw_.data();
  // No line ends between line_begin_ and scanned_: a long line is searched once.
  std::size_t at = std::max(line_begin_, scanned_);
  while (at < raw_offset) {
    const void* lf = std::memchr(data + at, '\n', raw_offset - at);
    const void* cr = std::memchr(data + at, '\r', (lf ? static_cast<const char*>(lf) : data + raw_offset) - (data + at));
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
  scanned_ = std::max(scanned_, at);
  return Position{line_, raw_offset - line_begin_ + 1, line_begin_};
}

std::string JavaLines::line_text(std::size_t line_begin, std::size_t max_bytes) const {
  line_begin = std::min(line_begin, raw_.size());
  // Only the bytes that may be kept are searched for the line's end.
  const std::size_t end = line_end(line_begin, line_begin + max_bytes + 1);
  const std::string_view line = cut_at_character(raw_.substr(line_begin, end - line_begin), max_bytes);
  if (is_valid_utf8(line)) return std::string(line);
  return std::string(cut_at_character(to_lossy_utf8(line), max_bytes));
}

}  // namespace adapter
