/*
 * Looks up one payload member by key and hands it back only if it has the wanted JSON type; an
 * absent member and one of another type look the same to the caller.
 */
#include "dispatch/payload.hpp"

namespace adapter {

// The result points into the payload, so copy the text before the payload is moved or destroyed.
const std::string* payload_text(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = payload.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

std::optional<bool> payload_bool(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = payload.find(key);
  if (member == nullptr || !member->is_bool()) return std::nullopt;
  return *member->if_bool();
}

std::optional<std::uint64_t> payload_unsigned(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = payload.find(key);
  if (member == nullptr || member->if_unsigned() == nullptr) return std::nullopt;
  return *member->if_unsigned();
}

const JsonValue::Array* payload_array(const JsonValue& payload, std::string_view key) {
  const JsonValue* member = payload.find(key);
  return member == nullptr ? nullptr : member->if_array();
}

// "path" wins when both are texts, even if it is empty; a "path" of another type is passed over
// for "project_root".
std::optional<std::string> project_root_from_payload(const JsonValue& payload) {
  if (const std::string* path = payload_text(payload, "path")) return *path;
  if (const std::string* root = payload_text(payload, "project_root")) return *root;
  return std::nullopt;
}

}  // namespace adapter
