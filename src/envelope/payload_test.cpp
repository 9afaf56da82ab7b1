/*
 * Checks the payload helpers against tables of labelled cases. The first test reads one member
 * through all four typed helpers at once, so it shows both which helper accepts a value and that
 * the others do not. The second checks how the root is chosen between "path" and "project_root".
 */
#include "envelope/payload.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace adapter {
namespace {

JsonValue object_with(std::string key, JsonValue value) {
  JsonValue object = JsonValue::object();
  object.set(std::move(key), std::move(value));
  return object;
}

// What each helper makes of the member "m" of a payload; "-" stands for absent.
struct Reading {
  std::string text = "-";
  std::string boolean = "-";
  std::string number = "-";
  std::string array = "-";
};

// Runs each helper on the same member and keeps the results as text, so that one comparison style
// serves all types.
Reading read_member(const JsonValue& payload) {
  Reading reading;
  // The added quotes keep an empty text, shown as '', apart from an absent one, shown as -.
  if (const std::string* text = payload_text(payload, "m")) reading.text = "'" + *text + "'";
  if (std::optional<bool> flag = payload_bool(payload, "m")) reading.boolean = *flag ? "T" : "F";
  if (std::optional<std::uint64_t> n = payload_unsigned(payload, "m")) {
    reading.number = std::to_string(*n);
  }
  if (const JsonValue::Array* items = payload_array(payload, "m")) {
    // Only the length is kept, which is enough to tell an empty array ("0") from an absent one.
    reading.array = std::to_string(items->size());
  }
  return reading;
}

TEST(PayloadField, CountsAMemberOnlyUnderItsExactKeyWithItsOwnType) {
  struct Case {
    const char* label;
    JsonValue payload;
    Reading expected;
  };
  // An expectation names just the helper that should accept the value. The fields it leaves out
  // stay "-", so {.text = "'3'"} also requires that "3" is no boolean, number or array, and {}
  // requires that all four report absent. 18446744073709551615 is the largest 64-bit value, while
  // 4.0 is refused because it is held as floating.
  const Case cases[] = {
      {"text", object_with("m", "x"), {.text = "'x'"}},
      {"empty text is present", object_with("m", ""), {.text = "''"}},
      {"true", object_with("m", true), {.boolean = "T"}},
      {"false", object_with("m", false), {.boolean = "F"}},
      {"zero", object_with("m", 0), {.number = "0"}},
      {"largest unsigned", object_with("m", UINT64_MAX), {.number = "18446744073709551615"}},
      {"empty array", object_with("m", JsonValue::array()), {.array = "0"}},
      {"array", object_with("m", JsonValue::Array{1, "a"}), {.array = "2"}},
      {"text true is no boolean", object_with("m", "true"), {.text = "'true'"}},
      {"text digit is no number", object_with("m", "3"), {.text = "'3'"}},
      {"number is no text or boolean", object_with("m", 1), {.number = "1"}},
      {"negative", object_with("m", JsonValue::signed_integer(-1)), {}},
      {"fraction", object_with("m", 2.5), {}},
      {"integral float", object_with("m", 4.0), {}},
      {"null member", object_with("m", nullptr), {}},
      {"object member", object_with("m", JsonValue::object()), {}},
      {"key differs in case", object_with("M", "x"), {}},
      {"key with a blank", object_with("m ", "x"), {}},
      {"key is a prefix", object_with("mm", "x"), {}},
      {"payload null", JsonValue(nullptr), {}},
      {"payload text", JsonValue("m"), {}},
      {"payload array", JsonValue(JsonValue::Array{object_with("m", "x")}), {}},
      {"payload number", JsonValue(5), {}},
  };
  for (const Case& c : cases) {
    // Adds the label to a failure's output, since all cases share the same four checks.
    SCOPED_TRACE(c.label);
    const Reading reading = read_member(c.payload);
    EXPECT_EQ(reading.text, c.expected.text);
    EXPECT_EQ(reading.boolean, c.expected.boolean);
    EXPECT_EQ(reading.number, c.expected.number);
    EXPECT_EQ(reading.array, c.expected.array);
  }
}

TEST(ProjectRootFromPayload, PrefersPathAndFallsThroughOnAnyOtherType) {
  struct Case {
    const char* label;
    JsonValue payload;
    // Empty optional and empty text are different results here: no root at all, against a root
    // that is "".
    std::optional<std::string> root;
  };
  JsonValue both = object_with("path", "src");
  both.set("project_root", "app");
  // The number 7 does not count as a path, so the search falls through to "app".
  JsonValue numeric_path = object_with("path", 7);
  numeric_path.set("project_root", "app");
  // The empty path is a text and wins, so the result is "" and not "app".
  JsonValue empty_path = object_with("path", "");
  empty_path.set("project_root", "app");
  // Null and false are both present but neither is a text, which leaves no root.
  JsonValue neither = object_with("path", nullptr);
  neither.set("project_root", false);
  const Case cases[] = {
      {"both texts", both, "src"},
      {"path not a text", numeric_path, "app"},
      {"empty path is a root", empty_path, ""},
      {"project_root alone", object_with("project_root", "app"), "app"},
      {"neither a text", neither, std::nullopt},
      {"empty object", JsonValue::object(), std::nullopt},
      {"payload null", JsonValue(nullptr), std::nullopt},
      {"payload text", JsonValue("src"), std::nullopt},
      {"payload array", JsonValue(JsonValue::Array{"src"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(project_root_from_payload(c.payload), c.root);
  }
}

}  // namespace
}  // namespace adapter
