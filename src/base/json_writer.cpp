/*
 * Walks a JSON value recursively, so nested objects, strings and unsigned numbers go through the
 * writer's buffer in pieces.
 */
#include "base/json_writer.hpp"

namespace adapter {

void JsonWriter::value(const JsonValue& value) {
  if (const JsonValue::Object* members = value.if_object()) {
    literal("{");
    bool first = true;
    for (const auto& [key, member] : *members) {
      if (!first) literal(",");
      first = false;
      string(key);
      literal(":");
      this->value(member);
    }
    literal("}");
  } else if (const std::string* text = value.if_string()) {
    string(*text);
  } else if (const std::uint64_t* number = value.if_unsigned()) {
    unsigned_number(*number);
  } else {
    // An array lands here whole, objects inside it included; flushing first keeps earlier pieces
    // ahead.
    write_compact(value, flushed());
  }
}

}  // namespace adapter
