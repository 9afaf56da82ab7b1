/*
 * Prints a JSON value over several lines by walking it recursively and appending to the caller's
 * string. Objects and arrays with content are laid out here, their members one level deeper;
 * everything else goes to the compact writer.
 */
#include "client/indented_json.hpp"

#include <cstddef>

namespace adapter {

namespace {

void write_indent(std::size_t depth, std::string& out) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

// Recursion is bounded by the reader's nesting limit: every value printed here was decoded.
void write_at(const JsonValue& value, std::size_t depth, std::string& out) {
  if (const JsonValue::Object* object = value.if_object(); object != nullptr && !object->empty()) {
    out.push_back('{');
    // Empty before the first member and a comma from then on, so no comma follows the last one.
    const char* separator = "";
    for (const auto& [key, member] : *object) {
      out.append(separator);
      separator = ",";
      write_indent(depth + 1, out);
      write_json_string(key, out);
      out.append(": ");
      write_at(member, depth + 1, out);
    }
    // The closing brace goes back to the depth of the object itself, one level less than its
    // members.
    write_indent(depth, out);
    out.push_back('}');
  } else if (const JsonValue::Array* array = value.if_array();
             array != nullptr && !array->empty()) {
    out.push_back('[');
    const char* separator = "";
    for (const JsonValue& element : *array) {
      out.append(separator);
      separator = ",";
      write_indent(depth + 1, out);
      write_at(element, depth + 1, out);
    }
    write_indent(depth, out);
    out.push_back(']');
  } else {
    write_compact(value, out);
  }
}

}  // namespace

void write_indented(const JsonValue& value, std::string& out) { write_at(value, 0, out); }

}  // namespace adapter
