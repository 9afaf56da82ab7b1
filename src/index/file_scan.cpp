#include "index/file_scan.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ADAPTER_WIDE_HINT_SCAN 1
#endif

#include "base/text.hpp"
#include "index/declaration_patterns.hpp"

namespace adapter {

namespace {

std::size_t count_line_feeds(const char* p, const char* end) {
  std::size_t count = 0;
#if defined(__SSE2__)
  // Byte-wise counters (a match is -1), summed before any of them can overflow.
  const __m128i line_feed = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i counters = _mm_setzero_si128();
    for (int step = 0; step < 255 && end - p >= 16; ++step, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, line_feed));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; p != end; ++p) count += *p == '\n';
  return count;
}

// Finds the lines around byte positions handed to it in ascending order, numbering them
// without splitting the lines in between.
class LineLocator {
 public:
  // `start` is the start of line `number`.
  explicit LineLocator(std::string_view text, std::size_t start = 0, std::uint64_t number = 1)
      : text_(text), known_start_(start), known_number_(number) {}

  struct Line {
    std::string_view text;  // without the line feed and one carriage return before it
    std::uint64_t number = 0;
    std::size_t next = 0;  // where the following line starts
  };

  // The line that holds byte `at`, which lies at or after the end of the previous answer.
  Line line_at(std::size_t at) {
    const char* const begin = text_.data();
    const void* const before =
        at > known_start_ ? memrchr(begin + known_start_, '\n', at - known_start_) : nullptr;
    const std::size_t start =
        before == nullptr ? known_start_ : static_cast<std::size_t>(
                                               static_cast<const char*>(before) - begin) + 1;
    known_number_ += count_line_feeds(begin + known_start_, begin + start);
    known_start_ = start;
    const void* const after = std::memchr(begin + at, '\n', text_.size() - at);
    std::size_t end = after == nullptr ? text_.size()
                                       : static_cast<std::size_t>(static_cast<const char*>(after) -
                                                                  begin);
    Line line;
    line.number = known_number_;
    line.next = after == nullptr ? text_.size() : end + 1;
    if (after != nullptr && end > start && text_[end - 1] == '\r') --end;
    line.text = text_.substr(start, end - start);
    if (after != nullptr) {
      known_start_ = line.next;
      ++known_number_;
    } else {
      known_start_ = text_.size();
    }
    return line;
  }

  // The number of the line after the text's last line feed.
  std::uint64_t next_line_number() const {
    return known_number_ +
           count_line_feeds(text_.data() + known_start_, text_.data() + text_.size());
  }

 private:
  std::string_view text_;
  std::size_t known_start_ = 0;  // a line start at or before every position still to come
  std::uint64_t known_number_ = 1;  // the number of the line that starts there
};

// True when nothing but white space follows `at` up to the end of its line.
bool is_last_on_line(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') return true;
    char32_t code_point = byte;
    const std::size_t length = byte < 0x80 ? 1 : decode_utf8_at(text, i, code_point);
    if (!is_white_space(code_point)) return false;
    i += length;
  }
  return true;
}

// Whether a line may declare a class-like type because a keyword of the class expression starts
// at `at`.
bool is_class_hint(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  switch (rest[0]) {
    case 'c':
      return rest.starts_with("class");
    case 'i':
      return rest.starts_with("interface");
    case 'e':
      return rest.starts_with("enum");
    default:
      return false;
  }
}

// Whether a line may declare a method because the opening brace that must end its header stands
// at `at`.
bool is_method_hint(std::string_view text, std::size_t at) {
  return text[at] == '{' && is_last_on_line(text, at);
}

bool is_declaration_hint(std::string_view text, std::size_t at) {
  return is_class_hint(text, at) || is_method_hint(text, at);
}

#if defined(ADAPTER_WIDE_HINT_SCAN)
// The search of for_each_hint_candidate 32 positions per step, on processors that have the
// instructions for it: the search runs over every byte of a tree, and this halves its steps.
// Returns where it stopped; `stopped` when `visit` said so.
template <typename Visit>
[[gnu::target("avx2")]] std::size_t wide_hint_candidates(const char* begin, std::size_t size,
                                                         std::size_t at, Visit& visit,
                                                         bool& stopped) {
  const __m256i c = _mm256_set1_epi8('c'), s = _mm256_set1_epi8('s');
  const __m256i i = _mm256_set1_epi8('i'), e = _mm256_set1_epi8('e');
  const __m256i m = _mm256_set1_epi8('m'), brace = _mm256_set1_epi8('{');
  for (; at + 40 <= size; at += 32) {
    // No lambda for the loads: it would not have the instructions this function has.
    const auto* const block = reinterpret_cast<const __m256i*>(begin + at);
    const __m256i b0 = _mm256_loadu_si256(block);
    const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + at + 3));
    const __m256i b4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + at + 4));
    const __m256i b8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + at + 8));
    const __m256i hits = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, c), _mm256_cmpeq_epi8(b4, s)),
                        _mm256_and_si256(_mm256_cmpeq_epi8(b0, i), _mm256_cmpeq_epi8(b8, e))),
        _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, e), _mm256_cmpeq_epi8(b3, m)),
                        _mm256_cmpeq_epi8(b0, brace)));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    while (mask != 0) {
      if (!visit(at + static_cast<std::size_t>(std::countr_zero(mask)))) {
        stopped = true;
        return at;
      }
      mask &= mask - 1;
    }
  }
  return at;
}

bool has_wide_hint_scan() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}
#endif

// Calls `visit(position)` for the positions from `at` on, in ascending order, that may be hints:
// a superset of the positions of "class", "interface", "enum" and "{". Returns early when
// `visit` returns false.
template <typename Visit>
void for_each_hint_candidate(std::string_view text, std::size_t at, Visit&& visit) {
  const char* const begin = text.data();
  const std::size_t size = text.size();
#if defined(ADAPTER_WIDE_HINT_SCAN)
  if (has_wide_hint_scan()) {
    bool stopped = false;
    at = wide_hint_candidates(begin, size, at, visit, stopped);
    if (stopped) return;
  }
#endif
#if defined(__SSE2__)
  // Keywords are found by their first byte together with a byte further on, 16 positions per
  // step; the loads reach 8 bytes past the block.
  const __m128i c = _mm_set1_epi8('c'), s = _mm_set1_epi8('s');
  const __m128i i = _mm_set1_epi8('i'), e = _mm_set1_epi8('e');
  const __m128i m = _mm_set1_epi8('m'), brace = _mm_set1_epi8('{');
  for (; at + 24 <= size; at += 16) {
    const auto load = [&](std::size_t offset) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at + offset));
    };
    const __m128i b0 = load(0), b3 = load(3), b4 = load(4), b8 = load(8);
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, c), _mm_cmpeq_epi8(b4, s)),
                     _mm_and_si128(_mm_cmpeq_epi8(b0, i), _mm_cmpeq_epi8(b8, e))),
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, e), _mm_cmpeq_epi8(b3, m)),
                     _mm_cmpeq_epi8(b0, brace)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    while (mask != 0) {
      if (!visit(at + static_cast<std::size_t>(std::countr_zero(mask)))) return;
      mask &= mask - 1;
    }
  }
#endif
  for (; at < size; ++at) {
    const char byte = begin[at];
    if ((byte == 'c' || byte == 'i' || byte == 'e' || byte == '{') && !visit(at)) return;
  }
}

// `trimmed` is the line's text without white space at either end: the entry's signature.
MethodEntry entry(std::string_view name, std::string_view trimmed, const LineLocator::Line& line) {
  return MethodEntry{std::string(name), std::string(trimmed), line.number};
}

}  // namespace

void scan_declarations(std::string_view text, std::vector<MethodEntry>& classes,
                       std::vector<MethodEntry>& methods) {
  scan_declarations_within(text, SIZE_MAX, classes, methods);
}

bool scan_declarations_within(std::string_view text, std::size_t bytes,
                              std::vector<MethodEntry>& classes,
                              std::vector<MethodEntry>& methods) {
  LineLocator locator(text);
  std::size_t scanned_to = 0;  // lines before this have been scanned
  std::size_t found_bytes = 0;
  bool within = true;
  for_each_hint_candidate(text, 0, [&](std::size_t at) {
    if (at < scanned_to || !is_declaration_hint(text, at)) return true;
    const LineLocator::Line line = locator.line_at(at);
    scanned_to = line.next;
    const std::string_view trimmed = trim_white_space(line.text);
    // `at` is the line's first hint. When that is the brace at its end, no keyword of the class
    // expression stands anywhere on the line (one would have been a hint before it), so only
    // the method expression can match.
    if (is_class_hint(text, at)) {
      if (const std::optional<std::string_view> name = class_declared_in(line.text)) {
        classes.push_back(entry(*name, trimmed, line));
        found_bytes += declaration_bytes(classes.back());
      }
    }
    if (const std::optional<std::string_view> name = method_declared_in(line.text, trimmed)) {
      methods.push_back(entry(*name, trimmed, line));
      found_bytes += declaration_bytes(methods.back());
    }
    within = found_bytes <= bytes;
    return within;
  });
  return within;
}

bool scan_declarations_of(std::string_view text, DeclarationKind kind, ScanCursor& cursor,
                          std::size_t bytes, std::vector<MethodEntry>& found) {
  LineLocator locator(text, cursor.offset, cursor.line);
  std::size_t scanned_to = cursor.offset;
  std::size_t found_bytes = 0;
  bool ended = true;
  const bool classes = kind == DeclarationKind::class_like;
  for_each_hint_candidate(text, cursor.offset, [&](std::size_t at) {
    if (at < scanned_to || !(classes ? is_class_hint(text, at) : is_method_hint(text, at))) {
      return true;
    }
    const LineLocator::Line line = locator.line_at(at);
    scanned_to = line.next;
    // The method tests take the trimmed line; a class line is trimmed only for its entry.
    std::string_view trimmed;
    std::optional<std::string_view> name;
    if (classes) {
      name = class_declared_in(line.text);
      if (name) trimmed = trim_white_space(line.text);
    } else {
      trimmed = trim_white_space(line.text);
      name = method_declared_in(line.text, trimmed);
    }
    if (name) {
      found.push_back(entry(*name, trimmed, line));
      found_bytes += declaration_bytes(found.back());
    }
    if (found_bytes < bytes || line.next >= text.size()) return true;
    cursor = ScanCursor{line.next, line.number + 1};
    ended = false;
    return false;
  });
  if (ended) {
    // The line after the text, for a scan that goes on in the text that follows it.
    cursor.line = locator.next_line_number();
    cursor.offset = text.size();
  }
  return ended;
}

std::optional<DeclarationMatch> find_declaration(std::string_view text, std::string_view name) {
  if (name.empty()) return std::nullopt;  // every declared name has at least one character
  LineLocator locator(text);
  std::optional<DeclarationMatch> method;
  for (std::size_t at = text.find(name); at != std::string_view::npos;) {
    const LineLocator::Line line = locator.line_at(at);
    // Only the leftmost class match of a line counts, so the line is scanned as a whole and
    // what it declares is compared, rather than matching at the occurrence.
    const LineDeclarations found = scan_line(line.text);
    if (found.class_name == name) {
      return DeclarationMatch{true, line.number, trim_white_space(line.text)};
    }
    if (!method && found.method_name == name) {
      method = DeclarationMatch{false, line.number, trim_white_space(line.text)};
    }
    at = line.next < text.size() ? text.find(name, line.next) : std::string_view::npos;
  }
  return method;
}

}  // namespace adapter
