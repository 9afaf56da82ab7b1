/*
 * Checks the indented writer by decoding sample texts, printing them and comparing the whole
 * output.
 */
#include "client/indented_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json_reader.hpp"

namespace adapter {
namespace {

// The object sample lists its keys as b, a, c and expects a, b, c; the {} inside its array must
// stay on one line.
TEST(WriteIndented, OneMemberPerLineWithKeysSorted) {
  struct Case {
    std::string_view json, indented;
  };
  const Case cases[] = {
      {"null", "null"},
      {"2.5", "2.5"},
      {R"("a\"b\n")", R"("a\"b\n")"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"b":1,"a":[true,{}],"c":{"d":"é"}})",
       "{\n"
       "  \"a\": [\n"
       "    true,\n"
       "    {}\n"
       "  ],\n"
       "  \"b\": 1,\n"
       "  \"c\": {\n"
       "    \"d\": \"é\"\n"
       "  }\n"
       "}"},
      {"[[1,-2],[]]", "[\n  [\n    1,\n    -2\n  ],\n  []\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<JsonValue> value = decode_json(c.json);
    // Asserted because the value is dereferenced below.
    ASSERT_TRUE(value) << value.error();
    std::string out;
    write_indented(*value, out);
    EXPECT_EQ(out, c.indented);
  }
}

}  // namespace
}  // namespace adapter
