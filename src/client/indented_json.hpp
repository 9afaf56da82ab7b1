#pragma once

#include <string>

#include "base/json.hpp"

namespace adapter {

// The value for people to read: one member or element per line, two spaces per level, a space
// after each colon, object members in key order. Scalars, "{}" and "[]" are written as the
// compact writer writes them. No line feed after the last line.
void write_indented(const JsonValue& value, std::string& out);

}  // namespace adapter
