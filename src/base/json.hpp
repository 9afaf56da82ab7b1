#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace adapter {

// The dynamic JSON tree. Objects keep their members sorted by key in ascending byte order and
// are written in that order; setting an existing key replaces its value. Integers that are zero
// or above are held unsigned, negative ones signed.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : value_(value) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonValue(I value) {
    if constexpr (std::is_signed_v<I>) {
      if (value < 0) {
        value_ = static_cast<std::int64_t>(value);
        return;
      }
    }
    value_ = static_cast<std::uint64_t>(value);
  }
  JsonValue(double value) : value_(value) {}
  JsonValue(std::string value) : value_(std::move(value)) {}
  JsonValue(std::string_view value) : value_(std::string(value)) {}
  JsonValue(const char* value) : value_(std::string(value)) {}
  JsonValue(Array value) : value_(std::move(value)) {}
  JsonValue(Object value) : value_(std::move(value)) {}

  static JsonValue object() { return JsonValue(Object{}); }
  static JsonValue array() { return JsonValue(Array{}); }
  // Holds a negative integer as signed even when a caller passes it through an unsigned path.
  static JsonValue signed_integer(std::int64_t value) {
    JsonValue v;
    v.value_ = value;
    return v;
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_number() const {
    const Kind k = kind();
    return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
  }

  // Typed views: nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&value_); }
  const std::uint64_t* if_unsigned() const { return std::get_if<std::uint64_t>(&value_); }
  const std::int64_t* if_signed() const { return std::get_if<std::int64_t>(&value_); }
  const double* if_floating() const { return std::get_if<double>(&value_); }
  const std::string* if_string() const { return std::get_if<std::string>(&value_); }
  const Array* if_array() const { return std::get_if<Array>(&value_); }
  const Object* if_object() const { return std::get_if<Object>(&value_); }
  std::string* if_string() { return std::get_if<std::string>(&value_); }
  Array* if_array() { return std::get_if<Array>(&value_); }
  Object* if_object() { return std::get_if<Object>(&value_); }

  // Replace the value with an empty string, array or object and give access to it, so that a
  // reader can build a tree in place without moving subtrees around.
  std::string& emplace_string() { return value_.emplace<std::string>(); }
  Array& emplace_array() { return value_.emplace<Array>(); }
  Object& emplace_object() { return value_.emplace<Object>(); }

  // Calls `f` with the held alternative: std::nullptr_t, bool, std::uint64_t, std::int64_t,
  // double, std::string, Array or Object.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), value_);
  }

  // The member under exactly this key; nullptr when this is not an object or has no such key.
  const JsonValue* find(std::string_view key) const;

  // On an object: inserts or replaces the member. Turns a null value into an empty object first.
  JsonValue& set(std::string key, JsonValue value);
  // On an array: appends. Turns a null value into an empty array first.
  JsonValue& push_back(JsonValue value);

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  // The alternatives' order is Kind's order.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      value_;
};

// The compact encoding: no white space, object members in key order, shortest round-trip
// floats (".0" where they would read as integers, NaN and infinities as null), control bytes,
// quote and backslash escaped, every other byte copied as it is.
void write_compact(const JsonValue& value, std::string& out);
std::string to_compact_json(const JsonValue& value);

// The first byte in [p, end) that a JSON string cannot hold as it is (a quote, a backslash or a
// control byte), or `end`. Both the reader and the writer spend most of their time here on long
// strings, so it takes eight bytes per step.
inline const char* find_json_string_special(const char* p, const char* const end) {
  constexpr std::uint64_t k_ones = 0x0101010101010101;
  constexpr std::uint64_t k_high_bits = 0x8080808080808080;
  const auto is_special = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t quote = word ^ (k_ones * '"');
    const std::uint64_t backslash = word ^ (k_ones * '\\');
    // Each term flags bytes that are zero (or below 0x20 for the last); borrows can only flag
    // bytes above a true hit, so the lowest flagged byte is always exact. Bytes of multi-byte
    // characters (0x80 and above) are never flagged.
    const std::uint64_t hits = (((quote - k_ones) & ~quote) | ((backslash - k_ones) & ~backslash) |
                                ((word - k_ones * 0x20) & ~word)) &
                               k_high_bits;
    if (hits != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + (std::countr_zero(hits) >> 3);
      } else {
        return p + (std::countl_zero(hits) >> 3);
      }
    }
    p += 8;
  }
  while (p != end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// A JSON string literal, quotes included, escaped as the compact encoding escapes it.
void write_json_string(std::string_view text, std::string& out);
void write_json_double(double value, std::string& out);
void write_json_unsigned(std::uint64_t value, std::string& out);

// The shortest decimal digits that read back as `value` (finite), without sign or point, and
// the decimal exponent k of its magnitude: the value is 0.digits times 10^k, so it lies in
// [10^(k-1), 10^k). Zero has the digits "0" and k = 1.
struct ShortestDigits {
  bool negative = false;
  char digits[20] = {};
  int count = 0;
  int k = 0;
  std::string_view text() const { return {digits, static_cast<std::size_t>(count)}; }
};
ShortestDigits shortest_digits(double value);

}  // namespace adapter
