#include "base/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace adapter {

namespace {

constexpr std::string_view description(JsonFault fault) {
  switch (fault) {
    case JsonFault::eof_list:
      return "EOF while parsing a list";
    case JsonFault::eof_object:
      return "EOF while parsing an object";
    case JsonFault::eof_string:
      return "EOF while parsing a string";
    case JsonFault::eof_value:
      return "EOF while parsing a value";
    case JsonFault::expected_colon:
      return "expected `:`";
    case JsonFault::expected_comma_or_bracket:
      return "expected `,` or `]`";
    case JsonFault::expected_comma_or_brace:
      return "expected `,` or `}`";
    case JsonFault::expected_ident:
      return "expected ident";
    case JsonFault::expected_value:
      return "expected value";
    case JsonFault::key_must_be_string:
      return "key must be a string";
    case JsonFault::invalid_escape:
      return "invalid escape";
    case JsonFault::invalid_number:
      return "invalid number";
    case JsonFault::number_out_of_range:
      return "number out of range";
    case JsonFault::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonFault::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case JsonFault::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case JsonFault::trailing_comma:
      return "trailing comma";
    case JsonFault::trailing_characters:
      return "trailing characters";
    case JsonFault::recursion_limit:
      return "recursion limit exceeded";
  }
  return "";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number already checked by the grammar, when its value is an integer of at most 53 bits
// times a power of ten up to 10^22 either way: both are exact doubles, so one multiplication or
// division rounds the exact value correctly, as std::from_chars would. False otherwise.
bool read_exact_double(const char* p, const char* const end, double& out) {
  static constexpr double k_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  for (; p != end && is_digit(*p); ++p) {
    if (++digits > 19) return false;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (p != end && *p == '.') {
    for (++p; p != end && is_digit(*p); ++p) {
      if (++digits > 19) return false;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      --exponent;
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool exponent_negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int written = 0;
    for (; p != end && is_digit(*p); ++p) {
      if (written > 1000) return false;
      written = written * 10 + (*p - '0');
    }
    exponent += exponent_negative ? -written : written;
  }
  if (mantissa > std::uint64_t{1} << 53 || exponent < -22 || exponent > 22) return false;
  double value = static_cast<double>(mantissa);
  value = exponent < 0 ? value / k_powers_of_ten[-exponent] : value * k_powers_of_ten[exponent];
  out = negative ? -value : value;
  return true;
}

bool is_leading_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trailing_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (code_point >> 6)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (code_point < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (code_point >> 12)),
                          static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (code_point >> 18)),
                          static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

// The shortest digits of `value`, except that where two candidates lie equally near the exact
// value the one of larger magnitude is taken; to_chars takes the even one, which the writer
// keeps. A tie means the exact expansion is the digits followed by a single 5.
ShortestDigits shortest_digits_ties_away(double value) {
  ShortestDigits shortest = shortest_digits(value);
  if (value == 0) return shortest;
  // 770 digits after the point hold every finite double's expansion exactly.
  char exact[800];
  const auto [end, ec] = std::to_chars(exact, exact + sizeof exact, std::fabs(value),
                                       std::chars_format::scientific, 770);
  if (ec != std::errc()) return shortest;
  const std::string_view text(exact, static_cast<std::size_t>(end - exact));
  const std::size_t e_pos = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), end, exponent);
  if (exponent + 1 != shortest.k) return shortest;
  std::string digits;
  for (const char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  const auto n = static_cast<std::size_t>(shortest.count);
  if (digits.size() != n + 1 || digits.back() != '5' ||
      digits.compare(0, n, shortest.digits, n) != 0) {
    return shortest;
  }
  ShortestDigits away = shortest;
  int i = away.count - 1;
  while (i >= 0 && away.digits[i] == '9') away.digits[i--] = '0';
  if (i < 0) {
    away.digits[0] = '1';
    away.count = 1;
    ++away.k;
  } else {
    ++away.digits[i];
  }
  while (away.count > 1 && away.digits[away.count - 1] == '0') --away.count;
  // Taken only if it reads back as the same value, as a shortest candidate must.
  std::string candidate = "0.";
  candidate.append(away.text()).append("e").append(std::to_string(away.k));
  double reread = 0;
  std::from_chars(candidate.data(), candidate.data() + candidate.size(), reread);
  return reread == std::fabs(value) ? away : shortest;
}

// A float as invalid-type texts show it: the shortest digits that read back as the same value,
// in positional notation without an exponent and without a trailing ".0" (3.0 is "3", 1e3 is
// "1000", 5e-324 has 323 zeros after the point).
void append_positional(double value, std::string& out) {
  const ShortestDigits shortest = shortest_digits_ties_away(value);
  if (shortest.negative) out.push_back('-');
  const std::string_view digits = shortest.text();
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  const long k = shortest.k;
  const long n = static_cast<long>(digits.size());
  if (k <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(digits);
  } else if (k >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k - n), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(k)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(k)));
  }
}

// A string as invalid-type texts quote it: between double quotes, with quote, backslash and
// control characters (C0, DEL, C1) escaped so that the message stays readable on one line;
// every other character as it is.
void append_quoted_for_message(std::string_view text, std::string& out) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\0':
        out.append("\\0");
        continue;
      default:
        break;
    }
    unsigned control = byte;
    const bool is_c1 = byte == 0xC2 && i + 1 < text.size() &&
                       static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (is_c1) {
      control = static_cast<unsigned char>(text[++i]);
    } else if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(text[i]);
      continue;
    }
    out.append("\\u{");
    if (control >= 0x10) out.push_back(k_hex[control >> 4]);
    out.push_back(k_hex[control & 0xF]);
    out.push_back('}');
  }
  out.push_back('"');
}

void append_number_kind(const JsonValue& number, std::string& out) {
  number.visit([&out](const auto& held) {
    using Held = std::decay_t<decltype(held)>;
    if constexpr (std::is_same_v<Held, std::uint64_t> || std::is_same_v<Held, std::int64_t>) {
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, held);
      out.append("integer `").append(digits, end).push_back('`');
    } else if constexpr (std::is_same_v<Held, double>) {
      out.append("floating point `");
      append_positional(held, out);
      out.push_back('`');
    }
  });
}

}  // namespace

bool JsonReader::fail_consumed(JsonFault fault) { return fail_at(consumed(), description(fault)); }

bool JsonReader::fail_peeked(JsonFault fault) { return fail_at(peeked(), description(fault)); }

bool JsonReader::enter_level() {
  if (--levels_left_ == 0) return fail_peeked(JsonFault::recursion_limit);
  ++p_;
  return true;
}

bool JsonReader::fail_at(std::size_t index, std::string_view text) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.assign(text);
  error_.append(" at line ").append(std::to_string(line));
  error_.append(" column ").append(std::to_string(index - line_start));
  return false;
}

bool JsonReader::read_end() {
  skip_white_space();
  if (p_ != end_) return fail_peeked(JsonFault::trailing_characters);
  return true;
}

// Finds where the word goes wrong, for the position of the failure.
bool JsonReader::read_word_bytewise(std::string_view rest) {
  for (const char expected : rest) {
    if (p_ == end_) return fail_consumed(JsonFault::eof_value);
    if (*p_++ != expected) return fail_consumed(JsonFault::expected_ident);
  }
  return true;
}

// What the grammar check of a number learns on the way, enough to decide its kind and, for a
// 64-bit integer, its value.
struct JsonReader::NumberScan {
  const char* start = nullptr;  // the minus sign or the first digit
  bool negative = false;
  std::uint64_t integer = 0;
  bool integer_fits = true;
  bool mantissa_is_zero = true;
  std::int64_t magnitude = 0;  // decimal exponent of the leading digit
  bool is_integer = true;      // no fraction and no exponent
  bool is_zero = false;        // an exponent beyond 32 bits that leaves zero
};

// Builds each value in the slot the grammar hands it. Containers are built in place, element
// after element, and handed to their slot when complete.
struct JsonReader::TreeSink {
  using Slot = JsonValue;
  using Array = JsonValue::Array;
  using Object = JsonValue::Object;

  static void put_bool(Slot& slot, bool value) { slot = JsonValue(value); }
  static void put_unsigned(Slot& slot, std::uint64_t value) { slot = JsonValue(value); }
  static void put_signed(Slot& slot, std::int64_t value) {
    slot = JsonValue::signed_integer(value);
  }
  static void put_double(Slot& slot, double value) { slot = JsonValue(value); }
  static void put_string(Slot& slot, std::string_view text) { slot = JsonValue(text); }
  static Slot& element(Array& elements) { return elements.emplace_back(); }
  // Called before the member's value is read, while `key` (which may view the reader's
  // scratch buffer) is still valid.
  static Slot& member(Object& members, std::string_view key) { return members.append_member(key); }
  static void put_array(Slot& slot, Array&& elements) {
    // Growth by doubling may leave up to half unused; a few spare slots are not worth a call.
    if (elements.capacity() - elements.size() > 16) elements.shrink_to_fit();
    slot = JsonValue(std::move(elements));
  }
  static void put_object(Slot& slot, Object&& members) {
    members.restore_order();
    slot = JsonValue(std::move(members));
  }
};

// Keeps nothing: a value, an array and an object are all the same empty slot.
struct JsonReader::SkipSink {
  struct Nothing {};
  using Slot = Nothing;
  using Array = Nothing;
  using Object = Nothing;

  static void put_bool(Slot&, bool) {}
  static void put_unsigned(Slot&, std::uint64_t) {}
  static void put_signed(Slot&, std::int64_t) {}
  static void put_double(Slot&, double) {}
  static void put_string(Slot&, std::string_view) {}
  static Slot& element(Array& elements) { return elements; }
  static Slot& member(Object& members, std::string_view) { return members; }
  static void put_array(Slot&, Array&&) {}
  static void put_object(Slot&, Object&&) {}
};

// Adds up what TreeSink would allocate, by the tree's own rules: a string, a large integer or a
// double whose bits the tags use gets a box, a container one block of slots that grows by
// doubling from four, a long key a copy of its own. Every allocation is counted as the allocator
// serves it, with its header and rounding. Keys met twice are counted twice, and the largest
// object is counted once more, for the sort that may put its members in order.
struct JsonReader::CostSink {
  struct Slot {};
  struct Array {
    std::size_t count = 0;
    Slot slot;
  };
  using Object = Array;

  static inline thread_local std::size_t bytes = 0;
  static inline thread_local std::size_t largest_object = 0;

  static std::size_t served(std::size_t size) {
    constexpr std::size_t k_header = 8;
    constexpr std::size_t k_smallest = 32;
    return std::max(k_smallest, (size + k_header + 15) / 16 * 16);
  }
  static std::size_t capacity_for(std::size_t count) {
    std::size_t capacity = 4;
    while (capacity < count) capacity *= 2;
    return capacity;
  }
  static void box() { bytes += served(sizeof(std::uint64_t)); }

  static void put_bool(Slot&, bool) {}
  static void put_unsigned(Slot&, std::uint64_t value) {
    if (value >> 56 != 0) box();
  }
  static void put_signed(Slot&, std::int64_t value) {
    if (static_cast<std::uint64_t>(value) >> 56 != 0xFF) box();
  }
  static void put_double(Slot&, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::uint64_t top = bits >> 56;
    if (top == 0 || top == 0xFF || (bits >> 51) == json_word::k_tagged_prefix) box();
  }
  static void put_string(Slot&, std::string_view text) {
    if (text.empty()) return;
    bytes += served(sizeof(std::string));
    if (text.size() >= sizeof(std::string) / 2) bytes += served(text.size() + 1);
  }
  static Slot& element(Array& elements) {
    ++elements.count;
    return elements.slot;
  }
  static Slot& member(Object& members, std::string_view key) {
    ++members.count;
    // A key this long leaves its member for a copy of its own.
    if (key.size() >= 23) bytes += served(key.size());
    return members.slot;
  }
  static void put_array(Slot&, Array&& elements) {
    if (elements.count == 0) return;
    bytes += served(2 * sizeof(std::size_t) + sizeof(JsonValue) * capacity_for(elements.count));
  }
  static void put_object(Slot&, Object&& members) {
    if (members.count == 0) return;
    const std::size_t block =
        served(3 * sizeof(std::size_t) + sizeof(JsonMember) * capacity_for(members.count));
    bytes += block;
    largest_object = std::max(largest_object, block);
  }
};

// At the first digit, just after the minus sign of a negative number. The grammar is checked
// here; the value of anything that is not a 64-bit integer comes from std::from_chars, which
// rounds correctly. The value is worked out even for a value only checked: whether it is in
// range is part of the grammar.
template <typename Sink>
bool JsonReader::read_number(bool negative, typename Sink::Slot& out) {
  // Most numbers are short plain integers: up to 18 digits cannot overflow, and anything else
  // (a fraction, an exponent, a leading zero before a digit) takes the full scan below.
  const char* q = p_;
  const char* const limit = end_ - p_ > 19 ? p_ + 19 : end_;
  std::uint64_t integer = 0;
  for (unsigned digit; q != limit && (digit = static_cast<unsigned char>(*q) - '0') < 10; ++q) {
    integer = integer * 10 + digit;
  }
  const auto digits = q - p_;
  const bool plain = digits > 0 && digits < 19 && (digits == 1 || *p_ != '0') &&
                     (q == end_ || (*q != '.' && *q != 'e' && *q != 'E'));
  if (plain) {
    p_ = q;
    if (!negative) {
      Sink::put_unsigned(out, integer);
    } else if (integer == 0) {  // -0 has no integer form
      Sink::put_double(out, -0.0);
    } else {
      Sink::put_signed(out, -static_cast<std::int64_t>(integer));
    }
    return true;
  }
  NumberScan scan;
  scan.start = negative ? p_ - 1 : p_;
  scan.negative = negative;
  if (!read_integer_part(scan) || !read_fraction(scan) || !read_exponent(scan)) return false;
  return number_value<Sink>(scan, out);
}

bool JsonReader::read_integer_part(NumberScan& scan) {
  if (p_ == end_) return fail_consumed(JsonFault::eof_value);
  const char first = *p_++;
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_peeked(JsonFault::invalid_number);
    return true;
  }
  if (!is_digit(first)) return fail_consumed(JsonFault::invalid_number);
  scan.integer = static_cast<std::uint64_t>(first - '0');
  scan.mantissa_is_zero = false;
  scan.magnitude = 1;
  while (p_ != end_ && is_digit(*p_)) {
    const auto digit = static_cast<std::uint64_t>(*p_ - '0');
    if (scan.integer_fits && (__builtin_mul_overflow(scan.integer, 10U, &scan.integer) ||
                              __builtin_add_overflow(scan.integer, digit, &scan.integer))) {
      scan.integer_fits = false;
    }
    ++p_;
    ++scan.magnitude;
  }
  return true;
}

bool JsonReader::read_fraction(NumberScan& scan) {
  if (p_ == end_ || *p_ != '.') return true;
  ++p_;
  const char* const digits = p_;
  while (p_ != end_ && is_digit(*p_)) {
    if (scan.mantissa_is_zero) {
      if (*p_ == '0') {
        --scan.magnitude;
      } else {
        scan.mantissa_is_zero = false;
      }
    }
    ++p_;
  }
  if (p_ == digits) {
    return fail_peeked(p_ == end_ ? JsonFault::eof_value : JsonFault::invalid_number);
  }
  scan.is_integer = false;
  return true;
}

bool JsonReader::read_exponent(NumberScan& scan) {
  if (p_ == end_ || (*p_ != 'e' && *p_ != 'E')) return true;
  ++p_;
  scan.is_integer = false;
  bool exponent_negative = false;
  if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
    exponent_negative = *p_ == '-';
    ++p_;
  }
  if (p_ == end_) return fail_consumed(JsonFault::eof_value);
  const char lead = *p_++;
  if (!is_digit(lead)) return fail_consumed(JsonFault::invalid_number);
  constexpr std::int32_t k_max = std::numeric_limits<std::int32_t>::max();
  std::int32_t exponent = lead - '0';
  while (p_ != end_ && is_digit(*p_)) {
    const int digit = *p_++ - '0';
    if (exponent > k_max / 10 || (exponent == k_max / 10 && digit > k_max % 10)) {
      // An exponent beyond 32 bits: a zero stays zero and a negative exponent gives zero;
      // anything else overflows, and says so at the digit where it did.
      if (!scan.mantissa_is_zero && !exponent_negative) {
        return fail_consumed(JsonFault::number_out_of_range);
      }
      while (p_ != end_ && is_digit(*p_)) ++p_;
      scan.is_zero = true;
      return true;
    }
    exponent = exponent * 10 + digit;
  }
  scan.magnitude += exponent_negative ? -std::int64_t{exponent} : std::int64_t{exponent};
  return true;
}

template <typename Sink>
bool JsonReader::number_value(const NumberScan& scan, typename Sink::Slot& out) {
  if (scan.is_zero) {
    Sink::put_double(out, scan.negative ? -0.0 : 0.0);
    return true;
  }
  if (scan.is_integer && scan.integer_fits) {
    if (!scan.negative) {
      Sink::put_unsigned(out, scan.integer);
      return true;
    }
    if (scan.integer == 0) {  // -0 has no integer form
      Sink::put_double(out, -0.0);
      return true;
    }
    if (scan.integer <= std::uint64_t{1} << 63) {
      Sink::put_signed(out, static_cast<std::int64_t>(0 - scan.integer));
      return true;
    }
  }
  double value = 0;
  if (read_exact_double(scan.start, p_, value)) {
    Sink::put_double(out, value);
    return true;
  }
  const auto [ptr, ec] = std::from_chars(scan.start, p_, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double, or so small that it rounds to zero.
    if (scan.magnitude > 0) return fail_consumed(JsonFault::number_out_of_range);
    value = scan.negative ? -0.0 : 0.0;
  }
  Sink::put_double(out, value);
  return true;
}

// Just past the opening quote; `out` is empty. A string without escapes is copied once, straight
// from the text.
bool JsonReader::read_string(std::string& out) {
  std::string_view text;
  if (!read_string_view(text)) return false;
  out.assign(text);
  return true;
}

// At the first byte `stop` that a plain string cannot hold: assembles the string in `scratch_`,
// and the view is valid until the next string is read.
bool JsonReader::read_escaped_string_view(const char* stop, std::string_view& text) {
  scratch_.clear();
  for (;;) {
    if (stop == end_) {
      p_ = end_;
      return fail_consumed(JsonFault::eof_string);
    }
    scratch_.append(p_, stop);
    p_ = stop + 1;
    if (*stop == '"') {
      text = scratch_;
      return true;
    }
    if (*stop != '\\') return fail_consumed(JsonFault::control_character);
    if (!read_escape()) return false;
    stop = find_json_string_special(p_, end_);
  }
}

// Just past the backslash.
bool JsonReader::read_escape() {
  if (p_ == end_) return fail_consumed(JsonFault::eof_string);
  switch (*p_++) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      return read_unicode_escape();
    default:
      return fail_consumed(JsonFault::invalid_escape);
  }
}

bool JsonReader::read_hex_unit(std::uint32_t& unit) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_consumed(JsonFault::eof_string);
  }
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(*p_++);
    if (digit < 0) return fail_consumed(JsonFault::invalid_escape);
    unit = unit << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Just past "\u". A surrogate half is accepted only as a leading half directly followed by an
// escaped trailing half, so that every decoded string is valid UTF-8.
bool JsonReader::read_unicode_escape() {
  std::uint32_t unit = 0;
  if (!read_hex_unit(unit)) return false;
  if (is_trailing_surrogate(unit)) return fail_consumed(JsonFault::lone_leading_surrogate);
  if (!is_leading_surrogate(unit)) {
    append_utf8(unit, scratch_);
    return true;
  }
  if (p_ == end_) return fail_consumed(JsonFault::eof_string);
  if (*p_++ != '\\') return fail_consumed(JsonFault::unexpected_end_of_hex_escape);
  if (p_ == end_) return fail_consumed(JsonFault::eof_string);
  if (*p_++ != 'u') return fail_consumed(JsonFault::unexpected_end_of_hex_escape);
  std::uint32_t trailing = 0;
  if (!read_hex_unit(trailing)) return false;
  if (!is_trailing_surrogate(trailing)) return fail_consumed(JsonFault::lone_leading_surrogate);
  append_utf8(0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00), scratch_);
  return true;
}

template <typename Sink>
bool JsonReader::read_any_value(typename Sink::Slot& out) {
  skip_white_space();
  if (p_ == end_) return fail_peeked(JsonFault::eof_value);
  switch (*p_) {
    case 'n':
      ++p_;
      return read_word("ull");
    case 't':
      ++p_;
      if (!read_word("rue")) return false;
      Sink::put_bool(out, true);
      return true;
    case 'f':
      ++p_;
      if (!read_word("alse")) return false;
      Sink::put_bool(out, false);
      return true;
    case '-':
      ++p_;
      return read_number<Sink>(true, out);
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return read_number<Sink>(false, out);
    case '"': {
      ++p_;
      std::string_view text;
      if (!read_string_view(text)) return false;
      Sink::put_string(out, text);
      return true;
    }
    case '[':
      return read_array<Sink>(out);
    case '{':
      return read_object<Sink>(out);
    default:
      return fail_peeked(JsonFault::expected_value);
  }
}

template <typename Sink>
bool JsonReader::read_array(typename Sink::Slot& out) {
  if (!enter_level()) return false;
  typename Sink::Array elements;
  for (bool first = true;;) {
    const Step step = next_element(first);
    if (step == Step::failed) return false;
    if (step == Step::end) break;
    if (!read_any_value<Sink>(Sink::element(elements))) return false;
  }
  leave_level();
  Sink::put_array(out, std::move(elements));
  return true;
}

template <typename Sink>
bool JsonReader::read_object(typename Sink::Slot& out) {
  if (!enter_level()) return false;
  typename Sink::Object members;
  for (bool first = true;;) {
    const Step step = next_key(first);
    if (step == Step::failed) return false;
    if (step == Step::end) break;
    std::string_view key;
    if (!read_string_view(key) || !read_colon()) return false;
    typename Sink::Slot& value = Sink::member(members, key);
    // Most members hold a compact string: read here rather than by another call.
    if (p_ != end_ && *p_ == '"') {
      ++p_;
      std::string_view text;
      if (!read_string_view(text)) return false;
      Sink::put_string(value, text);
    } else if (!read_any_value<Sink>(value)) {
      return false;
    }
  }
  leave_level();
  Sink::put_object(out, std::move(members));
  return true;
}

bool JsonReader::read_value(JsonValue& out) { return read_any_value<TreeSink>(out); }

bool JsonReader::skip_value() {
  SkipSink::Slot nothing;
  return read_any_value<SkipSink>(nothing);
}

bool JsonReader::measure_value(std::size_t& bytes) {
  CostSink::bytes = 0;
  CostSink::largest_object = 0;
  CostSink::Slot slot;
  const bool read = read_any_value<CostSink>(slot);
  bytes += CostSink::bytes + CostSink::largest_object;
  return read;
}

std::size_t json_tree_bytes(std::string_view checked_text) {
  JsonReader reader(checked_text);
  std::size_t bytes = 0;
  if (!reader.measure_value(bytes)) return 0;
  return bytes;
}

// Before an array element: reads the separator. `item` when an element follows, `end` once the
// closing bracket is consumed.
JsonReader::Step JsonReader::next_element(bool& first) {
  skip_white_space();
  if (p_ == end_) {
    fail_peeked(JsonFault::eof_list);
    return Step::failed;
  }
  if (*p_ == ']') {
    ++p_;
    return Step::end;
  }
  if (first) {
    first = false;
    return Step::item;
  }
  if (*p_ != ',') {
    fail_peeked(JsonFault::expected_comma_or_bracket);
    return Step::failed;
  }
  ++p_;
  skip_white_space();
  if (p_ == end_) {
    fail_peeked(JsonFault::eof_value);
    return Step::failed;
  }
  if (*p_ == ']') {
    fail_peeked(JsonFault::trailing_comma);
    return Step::failed;
  }
  return Step::item;
}

JsonReader::Step JsonReader::next_key_spaced(bool& first) {
  skip_white_space();
  if (p_ == end_) {
    fail_peeked(JsonFault::eof_object);
    return Step::failed;
  }
  if (*p_ == '}') {
    ++p_;
    return Step::end;
  }
  if (first) {
    first = false;
  } else if (*p_ == ',') {
    ++p_;
    skip_white_space();
    if (p_ == end_) {
      fail_peeked(JsonFault::eof_value);
      return Step::failed;
    }
    if (*p_ == '}') {
      fail_peeked(JsonFault::trailing_comma);
      return Step::failed;
    }
  } else {
    fail_peeked(JsonFault::expected_comma_or_brace);
    return Step::failed;
  }
  if (*p_ != '"') {
    fail_peeked(JsonFault::key_must_be_string);
    return Step::failed;
  }
  ++p_;
  return Step::item;
}

bool JsonReader::read_colon_spaced() {
  skip_white_space();
  if (p_ == end_) return fail_peeked(JsonFault::eof_object);
  if (*p_ != ':') return fail_peeked(JsonFault::expected_colon);
  ++p_;
  return true;
}

// The failure for a value of the wrong kind, naming the kind found. The value is read first, so
// that a malformed one reports its own fault instead.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string text = "invalid type: ";
  const char c = p_ == end_ ? '\0' : *p_;
  if (c == 'n') {
    ++p_;
    if (!read_word("ull")) return false;
    text.append("null");
  } else if (c == 't') {
    ++p_;
    if (!read_word("rue")) return false;
    text.append("boolean `true`");
  } else if (c == 'f') {
    ++p_;
    if (!read_word("alse")) return false;
    text.append("boolean `false`");
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') ++p_;
    JsonValue number;
    if (!read_number<TreeSink>(c == '-', number)) return false;
    append_number_kind(number, text);
  } else if (c == '"') {
    ++p_;
    std::string found;
    if (!read_string(found)) return false;
    text.append("string ");
    append_quoted_for_message(found, text);
  } else if (c == '[') {
    text.append("sequence");
  } else if (c == '{') {
    text.append("map");
  } else {
    return fail_peeked(JsonFault::expected_value);
  }
  text.append(", expected ").append(expected);
  return fail_at(consumed(), text);
}

// Where a string was expected and none begins: the end of the text or another kind of value.
bool JsonReader::read_other_value_as_string() {
  if (p_ == end_) return fail_peeked(JsonFault::eof_value);
  return fail_invalid_type("a string");
}

bool JsonReader::read_null() {
  ++p_;
  return read_word("ull");
}

Result<JsonValue> decode_json(std::string_view text) {
  JsonReader reader(text);
  JsonValue value;
  if (!reader.read_value(value) || !reader.read_end()) return fail(reader.take_error());
  return value;
}

}  // namespace adapter
