#include "envelope/payload.hpp"

namespace adapter {

const std::string* payload_text(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = payload.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

std::optional<bool> payload_bool(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = payload.find(key);
  const bool* value = member == nullptr ? nullptr : member->if_bool();
  if (value == nullptr) return std::nullopt;
  return *value;
}

// The decoder holds exactly the non-negative integer literals that fit in 64 bits as unsigned;
// negatives are signed and fractions, exponents and larger integers are floating, so the kind
// alone decides.
std::optional<std::uint64_t> payload_unsigned(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = payload.find(key);
  const std::uint64_t* value = member == nullptr ? nullptr : member->if_unsigned();
  if (value == nullptr) return std::nullopt;
  return *value;
}

const JsonValue::Array* payload_array(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = payload.find(key);
  return member == nullptr ? nullptr : member->if_array();
}

std::optional<std::string> project_root_from_payload(const JsonValue& payload) {
  if (const std::string* path = payload_text(payload, "path")) return *path;
  if (const std::string* root = payload_text(payload, "project_root")) return *root;
  return std::nullopt;
}

}  // namespace adapter
