#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace adapter {

bool is_valid_utf8(std::string_view bytes);

// The bytes as text: each maximal ill-formed subsequence becomes U+FFFD. Valid input comes back
// unchanged.
std::string to_lossy_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// True when the text holds nothing but White_Space characters. Expects valid UTF-8.
bool is_blank(std::string_view text);

// The text without leading and trailing White_Space. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The non-empty runs of characters between White_Space. Expects valid UTF-8.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace adapter
