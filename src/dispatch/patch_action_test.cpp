/*
 * Sends patch.apply payloads straight to the handler and compares the full encoded answers. One
 * test covers the refusals made before any file is looked up, the other the outcomes that need the
 * file system, using a scratch directory. Small builders assemble the payloads, so each case can
 * bend one part of a request and leave the rest valid.
 */
#include "dispatch/patch_action.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "support/envelope_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::TestService;

using testing_support::encoded;
using testing_support::error_line;
using testing_support::make_request;
using testing_support::ok_line;
using testing_support::ScratchDir;

// The elements of an initializer list are const, so each member is copied into the object and not
// moved.
JsonValue object(std::initializer_list<std::pair<std::string, JsonValue>> members) {
  JsonValue value = JsonValue::object();
  for (const auto& [key, member] : members) value.set(key, member);
  return value;
}

// blocks({}) gives an empty array, which the handler refuses just as it does a missing one.
JsonValue blocks(std::initializer_list<JsonValue> elements) {
  return JsonValue(JsonValue::Array(elements));
}

JsonValue block(std::string search, std::string replace) {
  return object({{"search", std::move(search)}, {"replace", std::move(replace)}});
}

// A new service is made for each call, so cases share nothing but the files they name.
std::string answer(JsonValue payload) {
  const TestService service;
  return encoded(handle_patch_apply(service.state(), make_request("patch.apply", std::move(payload))));
}

constexpr std::string_view k_missing_target =
    R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.target","retryable":false,)"
    R"("node":"Adapter","details":{}})";
// One text serves three faults: blocks absent, blocks of another type, and an empty array.
constexpr std::string_view k_missing_blocks =
    R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.search_replace_blocks[0]",)"
    R"("retryable":false,"node":"Adapter","details":{}})";
// The handler reads a search that is absent or not a text as an empty string, so those cases end
// in this refusal too.
constexpr std::string_view k_empty_search =
    R"({"code":"COMMON_BAD_REQUEST","message":"empty search pattern","retryable":false,)"
    R"("node":"Adapter","details":{}})";

TEST(HandlePatchApply, RefusesInValidationOrder) {
  struct Case {
    const char* label;
    JsonValue payload;
    std::string_view error;
  };
  // Several payloads carry more than one fault, and the expected text shows which check answers
  // first. An empty target passes the first check, because only a target that is not a text is
  // refused there, so the case goes on to the missing blocks. An empty search wins over the
  // conflict flag. Missing.java need not exist, since even the conflict answer is given before the
  // path is resolved.
  const Case cases[] = {
      {"payload null", JsonValue(), k_missing_target},
      {"payload array", blocks({block("a", "b")}), k_missing_target},
      {"payload text", JsonValue("target"), k_missing_target},
      {"target a number", object({{"target", 7}, {"search_replace_blocks", blocks({})}}),
       k_missing_target},
      {"blocks absent", object({{"target", ""}}), k_missing_blocks},
      {"blocks an object",
       object({{"target", "Missing.java"}, {"search_replace_blocks", block("a", "b")}}),
       k_missing_blocks},
      {"blocks empty", object({{"target", "Missing.java"}, {"search_replace_blocks", blocks({})}}),
       k_missing_blocks},
      {"element 0 a text",
       object({{"target", "Missing.java"}, {"search_replace_blocks", blocks({"a"})}}),
       k_empty_search},
      {"search absent",
       object({{"target", "Missing.java"},
               {"search_replace_blocks", blocks({object({{"replace", "b"}})})}}),
       k_empty_search},
      {"search a number",
       object({{"target", "Missing.java"},
               {"search_replace_blocks", blocks({object({{"search", 1}})})}}),
       k_empty_search},
      {"empty search with the conflict flag",
       object({{"target", "Missing.java"},
               {"search_replace_blocks", blocks({block("", "b")})},
               {"force_patch_conflict", true}}),
       k_empty_search},
      {"search taken from element 0 only",
       object({{"target", "Missing.java"},
               {"search_replace_blocks", blocks({block("", "b"), block("a", "b")})}}),
       k_empty_search},
      {"conflict",
       object({{"target", "Missing.java"},
               {"search_replace_blocks", blocks({block("a\n\"b\"", "c")})},
               {"force_patch_conflict", true}}),
       R"({"code":"TESSMEND_CONFLICT","message":"simulated patch conflict","retryable":false,)"
       R"("node":"Execute","details":{"file":"Missing.java","search_excerpt":"a\n\"b\""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(answer(c.payload), error_line(c.error));
  }
}

TEST(HandlePatchApply, ReportsEngineOutcomes) {
  ScratchDir dir;
  // The lines are parted by CR LF and the last has no line end, so the final checks can tell
  // whether a patch alters either.
  const std::string target = dir.write("Main.java", "int a = 1;\r\nint b = 2;");
  const std::string missing = dir.at("Missing.java");
  struct Case {
    const char* label;
    JsonValue payload;
    std::string expected;
  };
  // The cases run in order on one real file, and the last one changes it. The file holds
  // "1;\r\nint", so a search for "1;\nint" misses, and the second block, which would match, is not
  // tried. In the last case "int" occurs twice, hence 2 replacements. The flag is the text "true"
  // and not a boolean, so it counts as false and the patch goes ahead.
  const Case cases[] = {
      {"missing file",
       object({{"target", missing}, {"search_replace_blocks", blocks({block("a", "b")})}}),
       error_line(R"({"code":"TESSMEND_APPLY_FAILED","message":"patch apply failed: No such file )"
                  R"x(or directory (os error 2)","retryable":true,"node":"Execute","details":{)x"
                  R"("file":")" +
                  missing + R"(","search_excerpt":"a"}})")},
      {"line feed search in a CR LF file",
       object({{"target", target},
               {"search_replace_blocks", blocks({block("1;\nint", "x"), block("int", "x")})},
               {"force_patch_conflict", "true"}}),
       error_line(R"({"code":"TESSMEND_SEARCH_MISS","message":"search block not found in )"
                  R"(target file","retryable":false,"node":"Execute","details":{"file":")" +
                  target + R"(","search_excerpt":"1;\nint"}})")},
      {"applied, flag a text, second block ignored",
       object({{"target", target},
               {"search_replace_blocks", blocks({block("int", "long"), block("long", "short")})},
               {"force_patch_conflict", "true"}}),
       ok_line(R"({"backup_file":")" + target +
               R"(.tessmend.bak","replacements":2,)"
               R"("target_file":")" +
               target + R"("})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(answer(c.payload), c.expected);
  }
  // Had the second block run as well, both lines would begin with "short".
  EXPECT_EQ(dir.read("Main.java"), "long a = 1;\r\nlong b = 2;");
  // The backup holds the content from before the replacement.
  EXPECT_EQ(dir.read("Main.java.tessmend.bak"), "int a = 1;\r\nint b = 2;");
}

}  // namespace
}  // namespace adapter
