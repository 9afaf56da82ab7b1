#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace adapter {

// The one rule by which payload members are read: a member counts only when the payload is an
// object holding that exact key with a value of the required type; otherwise it is absent.
// Nothing is coerced.
const std::string* payload_text(const JsonValue& payload, std::string_view key);
std::optional<bool> payload_bool(const JsonValue& payload, std::string_view key);
// A non-negative integer written without fraction or exponent that fits in 64 bits.
std::optional<std::uint64_t> payload_unsigned(const JsonValue& payload, std::string_view key);
const JsonValue::Array* payload_array(const JsonValue& payload, std::string_view key);

// "path" when it is a text, else "project_root" when it is a text, else nothing.
std::optional<std::string> project_root_from_payload(const JsonValue& payload);

}  // namespace adapter
