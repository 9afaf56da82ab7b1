#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/mcp_tools.hpp"
#include "client/service_call.hpp"

// What the tools share: the pieces of their schemas, and the steps of reading arguments and
// calling the service. For the tools' own files only.
namespace adapter::tool_support {

using Properties = std::vector<std::pair<std::string, JsonValue>>;

JsonValue typed(std::string_view type, std::string_view description = {});
JsonValue strings(std::initializer_list<std::string_view> values);
// An input schema: exactly these members.
JsonValue closed_object(Properties properties, std::initializer_list<std::string_view> required);
// An output schema: the members listed are there in every result; others may be added later.
JsonValue open_object(Properties properties, std::initializer_list<std::string_view> required);
JsonValue array_of(JsonValue items);
JsonValue one_of_texts(std::initializer_list<std::string_view> values,
                       std::string_view description = {});
JsonValue absolute_path(std::string_view description);
JsonValue max_bytes_property();
JsonValue cursor_property();
JsonValue nullable_text();
// truncated, left_out and cursor, as every paged result has them.
void paging_properties(Properties& properties);

std::string quoted(std::string_view text);
std::string number(std::uint64_t value);
const std::string* text_argument(const JsonValue& arguments, std::string_view key);
std::size_t whole_argument(const JsonValue& arguments, std::string_view key, std::size_t absent);
bool flag_argument(const JsonValue& arguments, std::string_view key);
std::size_t max_bytes_of(const JsonValue& arguments);
ToolOutcome tool_error(std::string text);
ToolOutcome call_failed(const Result<ServiceAnswer>& answer);
Result<ServiceAnswer> call(ToolSession& session, std::string action, JsonValue payload,
                           CallControl& control);

}  // namespace adapter::tool_support
