#pragma once

#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace adapter {

// Checks a tool's arguments against the tool's own input schema, the one that tools/list shows
// clients, before anything is sent to the service. The schema uses the keywords type,
// properties, required, additionalProperties (false), enum, const, anyOf, minimum, maximum,
// minLength, maxLength, pattern (only "^" and a literal prefix), items, minItems and maxItems;
// others (description, default, title) say nothing about validity. The failure text names the member and what was expected,
// in words a model can act on; no value is ever changed to make it fit.
Result<void> check_arguments(const JsonValue& schema, const JsonValue& arguments,
                             std::string_view tool_name);

// How a value is named in such a text: the number 3, the text "src", an array, ...
std::string describe_json_value(const JsonValue& value);

}  // namespace adapter
