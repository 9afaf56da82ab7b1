#include "envelope/request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace adapter {

namespace {

// Levels of arrays and objects, the envelope's own being the first: opening one more fails.
constexpr int k_nesting_levels = 128;

enum class Fault : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_comma_or_bracket,
  expected_comma_or_brace,
  expected_ident,
  expected_value,
  key_must_be_string,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  control_character,
  lone_leading_surrogate,
  unexpected_end_of_hex_escape,
  trailing_comma,
  trailing_characters,
  recursion_limit,
};

constexpr std::string_view description(Fault fault) {
  switch (fault) {
    case Fault::eof_list:
      return "EOF while parsing a list";
    case Fault::eof_object:
      return "EOF while parsing an object";
    case Fault::eof_string:
      return "EOF while parsing a string";
    case Fault::eof_value:
      return "EOF while parsing a value";
    case Fault::expected_colon:
      return "expected `:`";
    case Fault::expected_comma_or_bracket:
      return "expected `,` or `]`";
    case Fault::expected_comma_or_brace:
      return "expected `,` or `}`";
    case Fault::expected_ident:
      return "expected ident";
    case Fault::expected_value:
      return "expected value";
    case Fault::key_must_be_string:
      return "key must be a string";
    case Fault::invalid_escape:
      return "invalid escape";
    case Fault::invalid_number:
      return "invalid number";
    case Fault::number_out_of_range:
      return "number out of range";
    case Fault::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case Fault::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case Fault::trailing_comma:
      return "trailing comma";
    case Fault::trailing_characters:
      return "trailing characters";
    case Fault::recursion_limit:
      return "recursion limit exceeded";
  }
  return "";
}

// The envelope's fields in declared order: the order of the array form and of the missing-field
// check.
enum class Field : std::uint8_t {
  version,
  request_id,
  trace_id,
  session_id,
  source,
  target,
  action,
  payload,
  meta,
  none,
};
constexpr std::size_t k_field_count = 9;
constexpr std::array<std::string_view, k_field_count> k_field_names = {
    "version", "request_id", "trace_id", "session_id", "source",
    "target",  "action",     "payload",  "meta"};
constexpr std::array<Field, 7> k_required_fields = {
    Field::version, Field::request_id, Field::trace_id, Field::source,
    Field::target,  Field::action,     Field::payload};

// Every envelope member passes through here; the length alone leaves at most two candidates.
Field field_named(std::string_view key) {
  const auto is = [key](Field field) {
    return std::memcmp(key.data(), k_field_names[static_cast<std::size_t>(field)].data(),
                       key.size()) == 0;
  };
  switch (key.size()) {
    case 4:
      return is(Field::meta) ? Field::meta : Field::none;
    case 6:
      if (is(Field::action)) return Field::action;
      if (is(Field::source)) return Field::source;
      return is(Field::target) ? Field::target : Field::none;
    case 7:
      if (is(Field::payload)) return Field::payload;
      return is(Field::version) ? Field::version : Field::none;
    case 8:
      return is(Field::trace_id) ? Field::trace_id : Field::none;
    case 10:
      if (is(Field::request_id)) return Field::request_id;
      return is(Field::session_id) ? Field::session_id : Field::none;
    default:
      return Field::none;
  }
}

constexpr unsigned field_bit(Field field) { return 1U << static_cast<unsigned>(field); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

// A float as invalid-type texts show it: the shortest digits that read back as the same value,
// in positional notation without an exponent and without a trailing ".0" (3.0 is "3", 1e3 is
// "1000", 5e-324 has 323 zeros after the point).
void append_positional(double value, std::string& out) {
  const ShortestDigits shortest = shortest_digits(value);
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

// A strict single forward pass over one JSON text. Every read function returns false after
// recording the failure text; the first failure ends the pass. Recursion follows the nesting of
// arrays and objects and so stops at the nesting limit.
//
// Positions: a failure raised on a byte that was consumed points just past it; one raised on a
// byte that was only looked at points at it, i.e. one past the consumed bytes, but never past
// the end of the text.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool read_envelope(RequestEnvelope& out);
  // `out` is null on entry.
  bool read_value(JsonValue& out);
  // After the document only white space may follow.
  bool read_end();

  std::string take_error() { return std::move(error_); }

 private:
  enum class Step { item, end, failed };

  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t peeked() const {
    return std::min(consumed() + 1, static_cast<std::size_t>(end_ - begin_));
  }
  bool fail_at(std::size_t index, std::string_view text);
  bool fail_consumed(Fault fault) { return fail_at(consumed(), description(fault)); }
  bool fail_peeked(Fault fault) { return fail_at(peeked(), description(fault)); }

  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  // At an opening bracket or brace, which it consumes.
  bool enter_level() {
    if (--levels_left_ == 0) return fail_peeked(Fault::recursion_limit);
    ++p_;
    return true;
  }
  void leave_level() { ++levels_left_; }

  bool read_word(std::string_view rest);
  bool read_number(bool negative, JsonValue& out);
  bool read_string(std::string& out);
  bool read_string_view(std::string_view& text);
  bool read_escape();
  bool read_unicode_escape();
  bool read_hex_unit(std::uint32_t& unit);
  bool read_array(JsonValue::Array& elements);
  bool read_object(JsonValue::Object& members);
  Step next_element(bool& first);
  Step next_key(bool& first);
  bool read_colon();

  bool read_envelope_object(RequestEnvelope& out);
  bool read_envelope_array(RequestEnvelope& out);
  bool read_field(Field field, RequestEnvelope& out);
  bool read_string_field(std::string& out);
  bool peek_null() {
    skip_white_space();
    return p_ != end_ && *p_ == 'n';
  }
  bool fail_invalid_type(std::string_view expected);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  int levels_left_ = k_nesting_levels;
  std::string scratch_;  // assembles strings with escapes; keeps its capacity
  std::string error_;
};

bool Reader::fail_at(std::size_t index, std::string_view text) {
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

bool Reader::read_end() {
  skip_white_space();
  if (p_ != end_) return fail_peeked(Fault::trailing_characters);
  return true;
}

// After the first letter of true, false or null.
bool Reader::read_word(std::string_view rest) {
  for (const char expected : rest) {
    if (p_ == end_) return fail_consumed(Fault::eof_value);
    if (*p_++ != expected) return fail_consumed(Fault::expected_ident);
  }
  return true;
}

// At the first digit, just after the minus sign of a negative number. The grammar is checked
// here; the value of anything that is not a 64-bit integer comes from std::from_chars, which
// rounds correctly.
bool Reader::read_number(bool negative, JsonValue& out) {
  const char* const start = negative ? p_ - 1 : p_;
  if (p_ == end_) return fail_consumed(Fault::eof_value);
  const char first = *p_++;
  std::uint64_t integer = 0;
  bool integer_fits = true;
  bool mantissa_is_zero = true;
  std::int64_t magnitude = 0;  // decimal exponent of the leading digit, before the exponent part
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_peeked(Fault::invalid_number);
  } else if (is_digit(first)) {
    integer = static_cast<std::uint64_t>(first - '0');
    mantissa_is_zero = false;
    magnitude = 1;
    while (p_ != end_ && is_digit(*p_)) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (integer_fits && (__builtin_mul_overflow(integer, 10U, &integer) ||
                           __builtin_add_overflow(integer, digit, &integer))) {
        integer_fits = false;
      }
      ++p_;
      ++magnitude;
    }
  } else {
    return fail_consumed(Fault::invalid_number);
  }

  bool is_integer = true;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const char* const digits = p_;
    while (p_ != end_ && is_digit(*p_)) {
      if (mantissa_is_zero) {
        if (*p_ == '0') {
          --magnitude;
        } else {
          mantissa_is_zero = false;
        }
      }
      ++p_;
    }
    if (p_ == digits) return fail_peeked(p_ == end_ ? Fault::eof_value : Fault::invalid_number);
    is_integer = false;
  }

  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exponent_negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
      exponent_negative = *p_ == '-';
      ++p_;
    }
    if (p_ == end_) return fail_consumed(Fault::eof_value);
    const char lead = *p_++;
    if (!is_digit(lead)) return fail_consumed(Fault::invalid_number);
    constexpr std::int32_t k_max = std::numeric_limits<std::int32_t>::max();
    std::int32_t exponent = lead - '0';
    while (p_ != end_ && is_digit(*p_)) {
      const int digit = *p_++ - '0';
      if (exponent > k_max / 10 || (exponent == k_max / 10 && digit > k_max % 10)) {
        // An exponent beyond 32 bits: a zero stays zero and a negative exponent gives zero;
        // anything else overflows, and says so at the digit where it did.
        if (!mantissa_is_zero && !exponent_negative) {
          return fail_consumed(Fault::number_out_of_range);
        }
        while (p_ != end_ && is_digit(*p_)) ++p_;
        out = JsonValue(negative ? -0.0 : 0.0);
        return true;
      }
      exponent = exponent * 10 + digit;
    }
    magnitude += exponent_negative ? -std::int64_t{exponent} : std::int64_t{exponent};
    is_integer = false;
  }

  if (is_integer && integer_fits) {
    if (!negative) {
      out = JsonValue(integer);
      return true;
    }
    if (integer == 0) {  // -0 has no integer form
      out = JsonValue(-0.0);
      return true;
    }
    if (integer <= std::uint64_t{1} << 63) {
      out = JsonValue::signed_integer(static_cast<std::int64_t>(0 - integer));
      return true;
    }
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(start, p_, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double, or so small that it rounds to zero.
    if (magnitude > 0) return fail_consumed(Fault::number_out_of_range);
    value = negative ? -0.0 : 0.0;
  }
  out = JsonValue(value);
  return true;
}

// Just past the opening quote; `out` is empty. A string without escapes is copied once, straight
// from the text.
bool Reader::read_string(std::string& out) {
  std::string_view text;
  if (!read_string_view(text)) return false;
  out.append(text);
  return true;
}

// Just past the opening quote. The text is a view of the line when the string has no escapes;
// otherwise it is assembled in `scratch_` and the view is valid until the next string is read.
bool Reader::read_string_view(std::string_view& text) {
  const char* stop = find_json_string_special(p_, end_);
  if (stop != end_ && *stop == '"') {
    text = std::string_view(p_, static_cast<std::size_t>(stop - p_));
    p_ = stop + 1;
    return true;
  }
  scratch_.clear();
  for (;;) {
    if (stop == end_) {
      p_ = end_;
      return fail_consumed(Fault::eof_string);
    }
    scratch_.append(p_, stop);
    p_ = stop + 1;
    if (*stop == '"') {
      text = scratch_;
      return true;
    }
    if (*stop != '\\') return fail_consumed(Fault::control_character);
    if (!read_escape()) return false;
    stop = find_json_string_special(p_, end_);
  }
}

// Just past the backslash.
bool Reader::read_escape() {
  if (p_ == end_) return fail_consumed(Fault::eof_string);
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
      return fail_consumed(Fault::invalid_escape);
  }
}

bool Reader::read_hex_unit(std::uint32_t& unit) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_consumed(Fault::eof_string);
  }
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(*p_++);
    if (digit < 0) return fail_consumed(Fault::invalid_escape);
    unit = unit << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Just past "\u". A surrogate half is accepted only as a leading half directly followed by an
// escaped trailing half, so that every decoded string is valid UTF-8.
bool Reader::read_unicode_escape() {
  std::uint32_t unit = 0;
  if (!read_hex_unit(unit)) return false;
  if (is_trailing_surrogate(unit)) return fail_consumed(Fault::lone_leading_surrogate);
  if (!is_leading_surrogate(unit)) {
    append_utf8(unit, scratch_);
    return true;
  }
  if (p_ == end_) return fail_consumed(Fault::eof_string);
  if (*p_++ != '\\') return fail_consumed(Fault::unexpected_end_of_hex_escape);
  if (p_ == end_) return fail_consumed(Fault::eof_string);
  if (*p_++ != 'u') return fail_consumed(Fault::unexpected_end_of_hex_escape);
  std::uint32_t trailing = 0;
  if (!read_hex_unit(trailing)) return false;
  if (!is_trailing_surrogate(trailing)) return fail_consumed(Fault::lone_leading_surrogate);
  append_utf8(0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00), scratch_);
  return true;
}

bool Reader::read_value(JsonValue& out) {
  skip_white_space();
  if (p_ == end_) return fail_peeked(Fault::eof_value);
  switch (*p_) {
    case 'n':
      ++p_;
      return read_word("ull");
    case 't':
      ++p_;
      if (!read_word("rue")) return false;
      out = JsonValue(true);
      return true;
    case 'f':
      ++p_;
      if (!read_word("alse")) return false;
      out = JsonValue(false);
      return true;
    case '-':
      ++p_;
      return read_number(true, out);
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
      return read_number(false, out);
    case '"':
      ++p_;
      return read_string(out.emplace_string());
    case '[':
      return read_array(out.emplace_array());
    case '{':
      return read_object(out.emplace_object());
    default:
      return fail_peeked(Fault::expected_value);
  }
}

// Before an array element: reads the separator. `item` when an element follows, `end` once the
// closing bracket is consumed.
Reader::Step Reader::next_element(bool& first) {
  skip_white_space();
  if (p_ == end_) {
    fail_peeked(Fault::eof_list);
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
    fail_peeked(Fault::expected_comma_or_bracket);
    return Step::failed;
  }
  ++p_;
  skip_white_space();
  if (p_ == end_) {
    fail_peeked(Fault::eof_value);
    return Step::failed;
  }
  if (*p_ == ']') {
    fail_peeked(Fault::trailing_comma);
    return Step::failed;
  }
  return Step::item;
}

// Before an object member: reads the separator. `item` with the key's opening quote consumed,
// `end` once the closing brace is consumed.
Reader::Step Reader::next_key(bool& first) {
  skip_white_space();
  if (p_ == end_) {
    fail_peeked(Fault::eof_object);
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
      fail_peeked(Fault::eof_value);
      return Step::failed;
    }
    if (*p_ == '}') {
      fail_peeked(Fault::trailing_comma);
      return Step::failed;
    }
  } else {
    fail_peeked(Fault::expected_comma_or_brace);
    return Step::failed;
  }
  if (*p_ != '"') {
    fail_peeked(Fault::key_must_be_string);
    return Step::failed;
  }
  ++p_;
  return Step::item;
}

bool Reader::read_colon() {
  skip_white_space();
  if (p_ == end_) return fail_peeked(Fault::eof_object);
  if (*p_ != ':') return fail_peeked(Fault::expected_colon);
  ++p_;
  return true;
}

bool Reader::read_array(JsonValue::Array& elements) {
  if (!enter_level()) return false;
  for (bool first = true;;) {
    const Step step = next_element(first);
    if (step == Step::failed) return false;
    if (step == Step::end) break;
    if (!read_value(elements.emplace_back())) return false;
  }
  leave_level();
  return true;
}

bool Reader::read_object(JsonValue::Object& members) {
  if (!enter_level()) return false;
  for (bool first = true;;) {
    const Step step = next_key(first);
    if (step == Step::failed) return false;
    if (step == Step::end) break;
    std::string_view key;
    if (!read_string_view(key) || !read_colon()) return false;
    // Members often arrive in key order: with the end as hint, appending costs one comparison.
    const std::size_t count = members.size();
    const auto member = members.emplace_hint(members.end(), key, JsonValue());
    if (members.size() == count) member->second = JsonValue();  // a later duplicate replaces
    if (!read_value(member->second)) return false;
  }
  leave_level();
  return true;
}

// The failure for a value of the wrong kind, naming the kind found. The value is read first, so
// that a malformed one reports its own fault instead.
bool Reader::fail_invalid_type(std::string_view expected) {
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
    if (!read_number(c == '-', number)) return false;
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
    return fail_peeked(Fault::expected_value);
  }
  text.append(", expected ").append(expected);
  return fail_at(consumed(), text);
}

bool Reader::read_string_field(std::string& out) {
  skip_white_space();
  if (p_ == end_) return fail_peeked(Fault::eof_value);
  if (*p_ != '"') return fail_invalid_type("a string");
  ++p_;
  return read_string(out);
}

bool Reader::read_field(Field field, RequestEnvelope& out) {
  switch (field) {
    case Field::version:
      return read_string_field(out.version);
    case Field::request_id:
      return read_string_field(out.request_id);
    case Field::trace_id:
      return read_string_field(out.trace_id);
    case Field::session_id:
      if (peek_null()) {
        ++p_;
        return read_word("ull");
      }
      return read_string_field(out.session_id.emplace());
    case Field::source:
      return read_string_field(out.source);
    case Field::target:
      return read_string_field(out.target);
    case Field::action:
      return read_string_field(out.action);
    case Field::payload:
      return read_value(out.payload);
    case Field::meta:
      if (peek_null()) {
        ++p_;
        return read_word("ull");
      }
      return read_value(out.meta.emplace());
    case Field::none:
      break;
  }
  return true;
}

bool Reader::read_envelope(RequestEnvelope& out) {
  skip_white_space();
  if (p_ == end_) return fail_peeked(Fault::eof_value);
  if (*p_ == '{') return read_envelope_object(out);
  if (*p_ == '[') return read_envelope_array(out);
  return fail_invalid_type("struct RequestEnvelope");
}

bool Reader::read_envelope_object(RequestEnvelope& out) {
  if (!enter_level()) return false;
  unsigned seen = 0;
  for (bool first = true;;) {
    const Step step = next_key(first);
    if (step == Step::failed) return false;
    if (step == Step::end) break;
    std::string_view key;
    if (!read_string_view(key)) return false;
    const Field field = field_named(key);
    if (field == Field::none) {
      // Read by the same grammar and limits as the payload, then dropped.
      JsonValue ignored;
      if (!read_colon() || !read_value(ignored)) return false;
      continue;
    }
    if ((seen & field_bit(field)) != 0) {
      // Raised at the key's closing quote: the repeated member's value is never read.
      std::string text = "duplicate field `";
      text.append(k_field_names[static_cast<std::size_t>(field)]).push_back('`');
      return fail_at(consumed(), text);
    }
    seen |= field_bit(field);
    if (!read_colon() || !read_field(field, out)) return false;
  }
  leave_level();
  for (const Field field : k_required_fields) {
    if ((seen & field_bit(field)) == 0) {
      std::string text = "missing field `";
      text.append(k_field_names[static_cast<std::size_t>(field)]).push_back('`');
      return fail_at(consumed(), text);
    }
  }
  return true;
}

bool Reader::read_envelope_array(RequestEnvelope& out) {
  if (!enter_level()) return false;
  bool first = true;
  for (std::size_t i = 0; i < k_field_count; ++i) {
    const Step step = next_element(first);
    if (step == Step::failed) return false;
    if (step == Step::end) {
      std::string text = "invalid length ";
      text.append(std::to_string(i)).append(", expected struct RequestEnvelope with 9 elements");
      return fail_at(consumed(), text);
    }
    if (!read_field(static_cast<Field>(i), out)) return false;
  }
  // Nine elements make the envelope: anything but the closing bracket is left over.
  skip_white_space();
  if (p_ == end_) return fail_peeked(Fault::eof_list);
  if (*p_ == ',') {
    ++p_;
    skip_white_space();
    return fail_peeked(p_ != end_ && *p_ == ']' ? Fault::trailing_comma
                                                : Fault::trailing_characters);
  }
  if (*p_ != ']') return fail_peeked(Fault::trailing_characters);
  ++p_;
  leave_level();
  return true;
}

}  // namespace

Result<RequestEnvelope> decode_request(std::string_view line) {
  Reader reader(line);
  RequestEnvelope envelope;
  if (!reader.read_envelope(envelope) || !reader.read_end()) return fail(reader.take_error());
  return envelope;
}

void write_compact(const RequestEnvelope& envelope, std::string& out) {
  out.append(R"({"version":)");
  write_json_string(envelope.version, out);
  out.append(R"(,"request_id":)");
  write_json_string(envelope.request_id, out);
  out.append(R"(,"trace_id":)");
  write_json_string(envelope.trace_id, out);
  out.append(R"(,"session_id":)");
  if (envelope.session_id) {
    write_json_string(*envelope.session_id, out);
  } else {
    out.append("null");
  }
  out.append(R"(,"source":)");
  write_json_string(envelope.source, out);
  out.append(R"(,"target":)");
  write_json_string(envelope.target, out);
  out.append(R"(,"action":)");
  write_json_string(envelope.action, out);
  out.append(R"(,"payload":)");
  write_compact(envelope.payload, out);
  out.append(R"(,"meta":)");
  if (envelope.meta) {
    write_compact(*envelope.meta, out);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

Result<JsonValue> decode_json(std::string_view text) {
  Reader reader(text);
  JsonValue value;
  if (!reader.read_value(value) || !reader.read_end()) return fail(reader.take_error());
  return value;
}

}  // namespace adapter
