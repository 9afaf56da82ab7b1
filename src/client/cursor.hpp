#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace adapter {

// A cursor is opaque to agents: where a tool's next page starts, as a small JSON object (which
// tool and view it belongs to, and the position), in base64url with a check value, so that a
// mangled or invented cursor is refused rather than misread. Nothing is kept in the bridge for
// it, except for warm-up lists, which cannot be asked for twice.
std::string encode_cursor(const JsonValue& position);

// Members that every tool's cursor position has; each tool adds its own beside them.
inline constexpr std::string_view k_cursor_tool = "tool";  // the tool that gave the cursor out
// text_check of the arguments that the cursor was given out for, which must come with it again.
inline constexpr std::string_view k_cursor_check = "check";

// The position; fails with "not a cursor that this bridge gave out".
Result<JsonValue> decode_cursor(std::string_view cursor);

// A short check value of a text, to tie a cursor to the arguments it was made for.
std::uint32_t text_check(std::string_view text);

}  // namespace adapter
