/*
 * Builds the JSON Schema pieces that tools describe themselves with, and carries a tool call from
 * its arguments to an answer or an error outcome. The object builders move each member of a
 * property list into the schema in the order given, and paging_properties appends to such a list
 * before it is handed over. The argument readers do not fail: a member that is absent or of the
 * wrong type becomes null, the caller's fallback or false. A call that got no answer goes through
 * call_failed.
 */
#include "client/tool_support.hpp"

#include "client/tool_errors.hpp"

namespace adapter::tool_support {

JsonValue typed(std::string_view type, std::string_view description) {
  JsonValue schema = JsonValue::object();
  schema.set("type", type);
  if (!description.empty()) schema.set("description", description);
  return schema;
}

JsonValue strings(std::initializer_list<std::string_view> values) {
  JsonValue list = JsonValue::array();
  for (const std::string_view value : values) list.push_back(value);
  return list;
}

JsonValue closed_object(Properties properties, std::initializer_list<std::string_view> required) {
  JsonValue schema = JsonValue::object();
  schema.set("type", "object");
  // `set` gives back the stored value by reference, so the members go straight into the schema.
  // The loop ends before the next `set` on the schema, and the reference is not used after it.
  JsonValue& members = schema.set("properties", JsonValue::object());
  for (auto& [name, member] : properties) members.set(name, std::move(member));
  if (required.size() > 0) schema.set("required", strings(required));
  // This is the sole difference from open_object: a validator refuses a member that is not listed,
  // such as a misspelt argument.
  schema.set("additionalProperties", false);
  return schema;
}

// An output schema: the members listed are there in every result; others may be added later.
JsonValue open_object(Properties properties, std::initializer_list<std::string_view> required) {
  JsonValue schema = JsonValue::object();
  schema.set("type", "object");
  JsonValue& members = schema.set("properties", JsonValue::object());
  for (auto& [name, member] : properties) members.set(name, std::move(member));
  if (required.size() > 0) schema.set("required", strings(required));
  return schema;
}

JsonValue array_of(JsonValue items) {
  JsonValue schema = typed("array");
  schema.set("items", std::move(items));
  return schema;
}

JsonValue one_of_texts(std::initializer_list<std::string_view> values,
                       std::string_view description) {
  JsonValue schema = typed("string", description);
  schema.set("enum", strings(values));
  return schema;
}

JsonValue absolute_path(std::string_view description) {
  JsonValue schema = typed("string", description);
  // Only the first character is tested: "/src/a" passes, "src/a" does not.
  schema.set("pattern", "^/");
  return schema;
}

JsonValue max_bytes_property() {
  JsonValue schema = typed("integer",
                           "Most bytes of text in the answer (about four bytes a token); longer "
                           "answers come in pages. Default 65536.");
  schema.set("minimum", static_cast<std::uint64_t>(k_smallest_max_bytes));
  schema.set("maximum", static_cast<std::uint64_t>(k_largest_max_bytes));
  // The same constant is the fallback in max_bytes_of, so what the schema promises is what an
  // absent argument gets. The description spells the number out and has to be kept in step by
  // hand.
  schema.set("default", static_cast<std::uint64_t>(k_default_max_bytes));
  return schema;
}

JsonValue cursor_property() {
  return typed("string",
               "The cursor that the previous page of this same call gave, to get the next page. "
               "Give the other arguments as before.");
}

JsonValue nullable_text() {
  JsonValue schema = JsonValue::object();
  schema.set("type", strings({"string", "null"}));
  return schema;
}

void paging_properties(Properties& properties) {
  properties.emplace_back("truncated",
                          typed("boolean", "Whether entries were left out of this page."));
  properties.emplace_back("left_out", typed("integer", "How many entries follow this page."));
  JsonValue cursor = nullable_text();
  cursor.set("description",
             "Pass it back with the same arguments for the next page; null on the last.");
  properties.emplace_back("cursor", std::move(cursor));
}

std::string quoted(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// Null stands both for an absent member and for one that is not a text. The pointer leads into
// `arguments`, so it is good only while they live unchanged.
const std::string* text_argument(const JsonValue& arguments, std::string_view key) {
  const JsonValue* member = arguments.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

std::size_t whole_argument(const JsonValue& arguments, std::string_view key, std::size_t absent) {
  const JsonValue* member = arguments.find(key);
  if (member == nullptr) return absent;
  if (const std::uint64_t* u = member->if_unsigned()) return static_cast<std::size_t>(*u);
  if (const double* d = member->if_floating()) return static_cast<std::size_t>(*d);
  return absent;
}

std::size_t max_bytes_of(const JsonValue& arguments) {
  return whole_argument(arguments, "max_bytes", k_default_max_bytes);
}

ToolOutcome tool_error(std::string text) {
  return ToolOutcome{std::move(text), std::nullopt, true};
}

// Only for a Result that holds a failure, as its error is read without a check.
ToolOutcome call_failed(const Result<ServiceAnswer>& answer) {
  return tool_error(explain_call_failure(answer.error()));
}

// An error answer of the service still counts as an answer here. Callers test the Result first,
// with call_failed for the failure, and then whether the answer itself is ok.
Result<ServiceAnswer> call(ToolSession& session, std::string action, JsonValue payload,
                           CallControl& control) {
  return call_service(session.settings(), make_call_request(std::move(action), std::move(payload)),
                      &control);
}

// Only a JSON true counts: the text "true", the number 1 and null all read as false.
bool flag_argument(const JsonValue& arguments, std::string_view key) {
  const JsonValue* member = arguments.find(key);
  return member != nullptr && member->if_bool() != nullptr && *member->if_bool();
}

}  // namespace adapter::tool_support
