/*
 * Walks a JSON schema and a value side by side and stops at the first mismatch, which it returns
 * as a sentence for the client. check_arguments enters through check_object, which checks the
 * members of an object and hands each one to check_value; that in turn comes back to check_object
 * for nested objects and to itself for array elements and anyOf options. The path to the current
 * value travels down as `where` and is used only for the text. Nothing is stored between calls,
 * and neither schema nor value is altered.
 */
#include "client/schema_check.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace adapter {

namespace {

// Long texts are cut in messages, at a character boundary.
constexpr std::size_t k_quoted_bytes = 80;

// Gives the text as a JSON string, so quotes and control characters in it are escaped and the
// message stays readable.
std::string quoted(std::string_view text) {
  std::string shown;
  if (text.size() > k_quoted_bytes) {
    // text[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
    // back: a three-byte character at bytes 79 to 81 moves it from 80 to 79, and the character is
    // dropped whole.
    std::size_t cut = k_quoted_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    shown = std::string(text.substr(0, cut)) + "…";
  } else {
    shown = std::string(text);
  }
  std::string out;
  write_json_string(shown, out);
  return out;
}

std::string number_text(const JsonValue& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

// Null both for an absent key and for one that is not a text. check_value relies on this: a "type"
// given as an array is passed over here and handled by its own branch.
const std::string* schema_text(const JsonValue& schema, std::string_view key) {
  const JsonValue* member = schema.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

// Empty for anything but a number, which makes check_value skip the range check for it.
std::optional<double> as_double(const JsonValue& value) {
  if (const std::uint64_t* u = value.if_unsigned()) return static_cast<double>(*u);
  if (const std::int64_t* i = value.if_signed()) return static_cast<double>(*i);
  if (const double* d = value.if_floating()) return *d;
  return std::nullopt;
}

bool is_integer(const JsonValue& value) {
  if (value.if_unsigned() != nullptr || value.if_signed() != nullptr) return true;
  // JSON Schema counts 3.0 as an integer: it is the same number.
  const double* d = value.if_floating();
  // Infinity equals its own floor, so it has to be ruled out first.
  return d != nullptr && std::isfinite(*d) && std::floor(*d) == *d;
}

bool has_type(const JsonValue& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return is_integer(value);
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_bool();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "null") return value.is_null();
  // A type name not listed above rejects nothing.
  return true;
}

std::string type_words(std::string_view type) {
  if (type == "string") return "a text";
  if (type == "integer") return "a whole number";
  if (type == "number") return "a number";
  if (type == "boolean") return "true or false";
  if (type == "object") return "an object";
  if (type == "array") return "an array";
  if (type == "null") return "null";
  return std::string(type);
}

std::string member_label(std::string_view where) { return "argument `" + std::string(where) + "`"; }

// Declared ahead because check_object and check_value call each other.
Result<void> check_value(const JsonValue& schema, const JsonValue& value, const std::string& where,
                         std::string_view tool_name);

Result<void> check_object(const JsonValue& schema, const JsonValue& value, const std::string& where,
                          std::string_view tool_name) {
  // The value must already be known to be an object; both callers test that before they come here.
  const JsonValue::Object& members = *value.if_object();
  const JsonValue* properties = schema.find("properties");
  const JsonValue* additional = schema.find("additionalProperties");
  // Only a literal false closes the object. When the keyword is absent, true or a schema, unknown
  // members are let through.
  const bool closed =
      additional != nullptr && additional->if_bool() != nullptr && !*additional->if_bool();
  // Builds the path shown to the client: "path" at the top level, "filter.path" for a member of
  // `filter`.
  const auto child = [&](std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
  };
  // Unknown members are reported before missing ones. If `path` is required and the client sent
  // `pth`, the failure names `pth` and lists what is accepted, which explains the mistake better
  // than a missing `path` would.
  if (closed) {
    for (const auto& [key, member] : members) {
      if (properties != nullptr && properties->find(key) != nullptr) continue;
      std::string known;
      if (properties != nullptr && properties->if_object() != nullptr) {
        for (const auto& [name, ignored] : *properties->if_object()) {
          known += (known.empty() ? "" : ", ") + std::string(name.view());
        }
      }
      const std::string owner = where.empty() ? std::string(tool_name) : "`" + where + "`";
      return fail("unknown " + member_label(child(key)) + ": " + owner + " takes " +
                  (known.empty() ? std::string("no arguments") : known));
    }
  }
  if (const JsonValue* required = schema.find("required");
      required != nullptr && required->if_array()) {
    for (const JsonValue& name : *required->if_array()) {
      const std::string* key = name.if_string();
      // Presence is all that counts here: a member set to null is present, and its type is judged
      // further down.
      if (key == nullptr || members.contains(*key)) continue;
      std::string text = "missing " + member_label(child(*key));
      // The property's description is added when there is one, so that the client learns what to
      // supply without looking up the schema.
      const JsonValue* property = properties == nullptr ? nullptr : properties->find(*key);
      if (const std::string* description =
              property == nullptr ? nullptr : schema_text(*property, "description")) {
        text += ": " + *description;
      }
      return fail(std::move(text));
    }
  }
  if (properties != nullptr) {
    // Goes over the members that were given, so an optional property that was left out is not
    // checked.
    for (const auto& [key, member] : members) {
      const JsonValue* property = properties->find(key);
      if (property == nullptr) continue;
      if (Result<void> checked = check_value(*property, member, child(key), tool_name); !checked) {
        return checked;
      }
    }
  }
  return {};
}

// What a value must be to pass a schema without anyOf, in words: "a whole number of at least
// 1", "\"all\"".
std::string schema_words(const JsonValue& schema) {
  if (const JsonValue* constant = schema.find("const")) return to_compact_json(*constant);
  std::string words;
  if (const std::string* type = schema_text(schema, "type")) words = type_words(*type);
  const JsonValue* minimum = schema.find("minimum");
  const JsonValue* maximum = schema.find("maximum");
  if (minimum != nullptr && maximum != nullptr) {
    // With type "integer", minimum 1 and maximum 5 this gives "a whole number from 1 to 5".
    words += " from " + number_text(*minimum) + " to " + number_text(*maximum);
  } else if (minimum != nullptr) {
    words += " of at least " + number_text(*minimum);
  } else if (maximum != nullptr) {
    words += " of at most " + number_text(*maximum);
  }
  return words.empty() ? std::string("a value") : words;
}

Result<void> check_value(const JsonValue& schema, const JsonValue& value, const std::string& where,
                         std::string_view tool_name) {
  const std::string label = member_label(where);
  // A value passes anyOf when one of its schemas takes it; the failure names them all, since
  // which one the client meant cannot be told.
  if (const JsonValue* options = schema.find("anyOf"); options != nullptr && options->if_array()) {
    // The words are gathered while the options are tried and are dropped as soon as one fits. An
    // option's own failure text is not used. A match returns at once, so keywords beside anyOf are
    // not consulted.
    std::string words;
    const JsonValue::Array& list = *options->if_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (check_value(list[i], value, where, tool_name)) return {};
      // Commas between the options and "or" before the last: three of them read "a text, a number
      // or null".
      words += (i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") + schema_words(list[i]);
    }
    return fail(label + " must be " + words + ", not " + describe_json_value(value));
  }
  if (const JsonValue* constant = schema.find("const");
      constant != nullptr && !(*constant == value)) {
    return fail(label + " must be " + to_compact_json(*constant) + ", not " +
                describe_json_value(value));
  }
  if (const std::string* type = schema_text(schema, "type");
      type != nullptr && !has_type(value, *type)) {
    return fail(label + " must be " + type_words(*type) + ", not " + describe_json_value(value));
  }
  // The list form of "type", as in ["string", "null"]: one fitting name is enough. The loop does
  // not stop at a match, and `words` is used only when there is none.
  if (const JsonValue* types = schema.find("type"); types != nullptr && types->if_array()) {
    bool any = false;
    std::string words;
    for (const JsonValue& type : *types->if_array()) {
      if (const std::string* name = type.if_string()) {
        any = any || has_type(value, *name);
        words += (words.empty() ? "" : " or ") + type_words(*name);
      }
    }
    if (!any) return fail(label + " must be " + words + ", not " + describe_json_value(value));
  }
  // Options are compared as whole JSON values, so an enum may mix texts, numbers and null.
  if (const JsonValue* allowed = schema.find("enum"); allowed != nullptr && allowed->if_array()) {
    bool found = false;
    std::string names;
    for (const JsonValue& option : *allowed->if_array()) {
      found = found || option == value;
      names += (names.empty() ? "" : ", ") + to_compact_json(option);
    }
    if (!found)
      return fail(label + " must be one of " + names + ", not " + describe_json_value(value));
  }
  // Both bounds are inclusive. The comparison is made on doubles, but the message prints the
  // schema's and the client's own numbers, so 10 is not shown as 10.0 because of the conversion.
  if (std::optional<double> number = as_double(value)) {
    const JsonValue* minimum = schema.find("minimum");
    const JsonValue* maximum = schema.find("maximum");
    const std::optional<double> low = minimum == nullptr ? std::nullopt : as_double(*minimum);
    const std::optional<double> high = maximum == nullptr ? std::nullopt : as_double(*maximum);
    if ((low && *number < *low) || (high && *number > *high)) {
      std::string range;
      if (low && high) {
        range = "from " + number_text(*minimum) + " to " + number_text(*maximum);
      } else if (low) {
        range = "at least " + number_text(*minimum);
      } else {
        range = "at most " + number_text(*maximum);
      }
      return fail(label + " must be " + range + ", not " + number_text(value));
    }
  }
  // Lengths are counted in bytes, as the messages say: "é" in UTF-8 takes two.
  if (const std::string* text = value.if_string()) {
    if (const JsonValue* min_length = schema.find("minLength");
        min_length != nullptr && min_length->if_unsigned() != nullptr &&
        text->size() < *min_length->if_unsigned()) {
      // Only an empty text can fall short of a minimum of 1, so the message says just that.
      return fail(label + (*min_length->if_unsigned() == 1
                               ? std::string(" must not be empty")
                               : " must be at least " + number_text(*min_length) + " bytes long"));
    }
    if (const JsonValue* max_length = schema.find("maxLength");
        max_length != nullptr && max_length->if_unsigned() != nullptr &&
        text->size() > *max_length->if_unsigned()) {
      return fail(label + " must be at most " + number_text(*max_length) + " bytes long, not " +
                  std::to_string(text->size()));
    }
    // What follows the "^" is compared literally, not as a regular expression: "^/" demands a
    // leading slash. A pattern without "^" is not looked at.
    if (const std::string* pattern = schema_text(schema, "pattern");
        pattern != nullptr && pattern->starts_with('^')) {
      const std::string_view prefix = std::string_view(*pattern).substr(1);
      if (!std::string_view(*text).starts_with(prefix)) {
        if (prefix == "/") {
          return fail(label + " must be an absolute path (starting with /), not " + quoted(*text) +
                      ": a relative path would be taken from the service's working directory, "
                      "which the bridge does not know");
        }
        return fail(label + " must start with " + quoted(prefix) + ", not " + quoted(*text));
      }
    }
  }
  // The count is checked before the elements, so a list that is too long fails without a look at
  // what it holds.
  if (const JsonValue::Array* elements = value.if_array()) {
    if (const JsonValue* min_items = schema.find("minItems");
        min_items != nullptr && min_items->if_unsigned() != nullptr &&
        elements->size() < *min_items->if_unsigned()) {
      return fail(label + " must hold at least " + number_text(*min_items) + " element(s)");
    }
    if (const JsonValue* max_items = schema.find("maxItems");
        max_items != nullptr && max_items->if_unsigned() != nullptr &&
        elements->size() > *max_items->if_unsigned()) {
      return fail(label + " must hold at most " + number_text(*max_items) + " elements, not " +
                  std::to_string(elements->size()));
    }
    if (const JsonValue* items = schema.find("items"); items != nullptr && items->is_object()) {
      // Elements are labelled by position from zero, so the third of `paths` is "paths[2]", and
      // the first one that fails ends the check.
      for (std::size_t i = 0; i < elements->size(); ++i) {
        if (Result<void> checked = check_value(*items, (*elements)[i],
                                               where + "[" + std::to_string(i) + "]", tool_name);
            !checked) {
          return checked;
        }
      }
    }
  }
  // Members of a nested object get the same checks as the top-level arguments, with `where` as the
  // prefix of their labels.
  if (value.is_object() &&
      (schema.find("properties") != nullptr || schema.find("required") != nullptr)) {
    return check_object(schema, value, where, tool_name);
  }
  return {};
}

}  // namespace

std::string describe_json_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::null:
      return "null";
    case JsonValue::Kind::boolean:
      return *value.if_bool() ? "true" : "false";
    case JsonValue::Kind::unsigned_integer:
    case JsonValue::Kind::signed_integer:
    case JsonValue::Kind::floating:
      return "the number " + number_text(value);
    case JsonValue::Kind::string:
      return "the text " + quoted(*value.if_string());
    case JsonValue::Kind::array:
      return "an array";
    case JsonValue::Kind::object:
      // Leaves the switch for the return below it, so that the function ends in a return whatever
      // the kind.
      break;
  }
  return "an object";
}

Result<void> check_arguments(const JsonValue& schema, const JsonValue& arguments,
                             std::string_view tool_name) {
  if (!arguments.is_object()) {
    return fail("the arguments of " + std::string(tool_name) + " must be an object, not " +
                describe_json_value(arguments));
  }
  // The empty path stands for the arguments as a whole: labels then carry no leading dot, and
  // messages name the tool as the owner instead of a member.
  return check_object(schema, arguments, "", tool_name);
}

}  // namespace adapter
