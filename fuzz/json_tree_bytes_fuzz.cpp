// libFuzzer target for the bound of a JSON tree's memory that a request waits for before it
// builds its payload. Measuring must accept exactly the values that checking accepts, stop at
// the same byte, and give at least what the tree that reading builds holds at the least.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// What a tree holds at the least, whatever its blocks' spare room: the slots of its arrays and
// members, the boxes of its strings and the copies of its long texts.
std::size_t least_bytes(const adapter::JsonValue& value) {
  std::size_t bytes = 0;
  if (const std::string* text = value.if_string()) {
    if (!text->empty()) bytes += sizeof(std::string);
    if (text->size() >= 16) bytes += text->size() + 1;
  } else if (const adapter::JsonValue::Array* array = value.if_array()) {
    if (!array->empty()) bytes += 16 + sizeof(adapter::JsonValue) * array->size();
    for (const adapter::JsonValue& element : *array) bytes += least_bytes(element);
  } else if (const adapter::JsonValue::Object* object = value.if_object()) {
    if (!object->empty()) bytes += 24 + sizeof(adapter::JsonMember) * object->size();
    for (const auto& [key, member] : *object) {
      if (key.size() >= 23) bytes += key.size();
      bytes += least_bytes(member);
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  adapter::JsonReader checking(text);
  const bool checked = checking.skip_value();
  adapter::JsonReader measuring(text);
  std::size_t bytes = 0;
  const bool measured = measuring.measure_value(bytes);
  if (checked != measured) finding("measuring and checking disagree", text);
  if (!checked) return 0;
  if (measuring.position() != checking.position()) finding("measuring stops elsewhere", text);
  const std::string_view value(text.data(), static_cast<std::size_t>(checking.position() - text.data()));
  adapter::JsonReader reading(value);
  adapter::JsonValue tree;
  if (!reading.read_value(tree)) finding("a checked value does not read", text);
  if (adapter::json_tree_bytes(value) != bytes) finding("the bound depends on the call", text);
  if (bytes < least_bytes(tree)) finding("the bound is below what the tree holds", text);
  return 0;
}
