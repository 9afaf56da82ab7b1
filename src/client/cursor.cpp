#include "client/cursor.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The version of the cursor's layout: a cursor of another layout is refused as not one of ours.
constexpr std::string_view k_prefix = "c2.";
// Cursors are small; anything far larger is not one of ours.
constexpr std::size_t k_max_cursor_bytes = 16384;

// The low `count` bits of `bits` are still to be written; at most 4 are carried into the next
// byte, so what shifts out of the top was already used. The single byte 0x4D gives digit 19 and
// then 01 padded to 16, so "TQ", with no '=' after it.
std::string base64url(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(k_alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(k_alphabet[(bits << (6 - count)) & 63]);
  return out;
}

// One digit brings 6 bits and so completes at most one byte, which is why an `if` is enough here.
// Zero bits that filled up the last digit stay in `bits` and are dropped. On false, `out` may
// already hold the bytes before the bad character.
bool from_base64url(std::string_view text, std::string& out) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < k_alphabet.size(); ++i) {
    value[static_cast<unsigned char>(k_alphabet[i])] = static_cast<int>(i);
  }
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int digit = value[static_cast<unsigned char>(c)];
    if (digit < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

std::string check_digits(std::uint32_t check) {
  std::string digits;
  // Highest digit first with leading zeros kept, so 0x1a becomes "0000001a"; decode_cursor relies
  // on the fixed width of eight.
  for (int shift = 28; shift >= 0; shift -= 4)
    digits.push_back("0123456789abcdef"[(check >> shift) & 15]);
  return digits;
}

Failure not_ours() {
  return fail(
      "not a cursor that this bridge gave out; call the tool without a cursor to start "
      "from the first page");
}

}  // namespace

std::uint32_t text_check(std::string_view text) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string encode_cursor(const JsonValue& position) {
  const std::string json = to_compact_json(position);
  return std::string(k_prefix) + check_digits(text_check(json)) + base64url(json);
}

Result<JsonValue> decode_cursor(std::string_view cursor) {
  if (cursor.size() > k_max_cursor_bytes || !cursor.starts_with(k_prefix) ||
      cursor.size() < k_prefix.size() + 8) {
    return not_ours();
  }
  cursor.remove_prefix(k_prefix.size());
  const std::string_view check = cursor.substr(0, 8);
  std::string json;
  // The hash is taken over the decoded bytes, so decoding has to come first in this condition.
  if (!from_base64url(cursor.substr(8), json) || check_digits(text_check(json)) != check ||
      !is_valid_utf8(json)) {
    return not_ours();
  }
  Result<JsonValue> position = decode_json(json);
  if (!position || !position->is_object()) return not_ours();
  return position;
}

}  // namespace adapter
