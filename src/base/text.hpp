#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace adapter {

bool is_valid_utf8(std::string_view bytes);

// The bytes as text: each maximal ill-formed subsequence becomes U+FFFD. Valid input comes back
// unchanged.
std::string to_lossy_utf8(std::string_view bytes);

// The Unicode White_Space property beyond ASCII.
bool is_white_space_beyond_ascii(char32_t code_point);

// The Unicode White_Space property. Inline for ASCII, where the scans of sources test nearly
// every character: there it is tab to carriage return, and space.
inline bool is_white_space(char32_t code_point) {
  if (code_point < 0x80) return code_point == U' ' || (code_point >= U'\t' && code_point <= U'\r');
  return is_white_space_beyond_ascii(code_point);
}

// A character that makes a word for a word boundary: Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation or Join_Control.
bool is_word_character(char32_t code_point);

// Decodes the character that starts at `at` in valid UTF-8 text; returns its length in bytes.
std::size_t decode_utf8_at(std::string_view text, std::size_t at, char32_t& code_point);

// The character that ends just before `at` (greater than 0) in valid UTF-8 text.
char32_t code_point_before(std::string_view text, std::size_t at);

// True when the text holds nothing but White_Space characters. Expects valid UTF-8.
bool is_blank(std::string_view text);

// The text without leading and trailing White_Space. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The non-empty runs of characters between White_Space. Expects valid UTF-8.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace adapter
