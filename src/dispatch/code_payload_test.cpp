/*
 * Runs one table of faulty payloads for the code.* actions through the test service and compares
 * each whole error line. Each row gives an action, a payload, the member to be blamed and the
 * message expected for it. The loop builds a request from the row and wraps the expected texts in
 * the common error object, so a row fails if the code, the message or details.member differs. The
 * wording is pinned to the letter, so changing a refusal's text in a handler or in the reader
 * means changing its row here.
 */
#include "dispatch/code_payload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/answer_lines.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::answer_line_of;
using testing_support::error_line;
using testing_support::json_text;
using testing_support::ScratchDir;
using testing_support::TestService;

// Every member of the five actions, checked before any file is read: the first faulty one in
// the order they are documented is named, in the message and in details.member.
TEST(CodeActionPayloads, RefuseTheFirstFaultyMemberByName) {
  ScratchDir dir;
  // A tree whose every file would fail a read: a check made after reading would say otherwise.
  dir.write("A.java", "class A \xFF {}");
  // The root is already a quoted JSON text, so the rows below paste it in without quotes of their
  // own.
  const std::string root = json_text(dir.path().string());
  // The payload is raw JSON, which lets a row send something other than an object. The message is
  // plain text, without the common prefix and not yet escaped. The member may carry an index, as
  // in kinds[1].
  struct Case {
    std::string_view action;
    std::string payload;
    std::string member;
    std::string message;
  };
  // The names stand in the order and form that quoted_names gives them, with commas between and
  // "or" before the last. The array's own refusal and that of a single element both end in this
  // list.
  const std::string kinds =
      R"("class", "interface", "enum", "record", "annotation", "method", "constructor", )"
      R"("field" or "enum_constant")";
  // Limits are tried one step past the edge: 10001 for a ranked limit of 10000, 4194305 for a page
  // of 4194304 bytes, and an end_line of 4 with a start_line of 5. In ["class","methods"] the
  // first element is valid, so the blame falls on kinds[1]. A dotted name is refused by
  // code.references, and so is class, a Java keyword. The \n in the search pattern sits in a raw
  // string, so it reaches the decoder as a JSON escape and becomes a line feed only there.
  const Case cases[] = {
      {"code.declarations", "[]", "payload", "payload must be an object"},
      {"code.declarations", "{}", "path", "path must be a text"},
      {"code.declarations", R"({"path":""})", "path", "path must not be empty"},
      {"code.declarations", R"({"path":7})", "path", "path must be a text"},
      {"code.declarations", R"({"path":)" + root + R"(,"name":3})", "name", "name must be a text"},
      {"code.declarations", R"({"path":)" + root + R"(,"name":""})", "name",
       "name must not be empty"},
      {"code.declarations", R"({"path":)" + root + R"(,"name":"a","match":"fuzzy"})", "match",
       R"(match must be "exact" or "ranked")"},
      {"code.declarations", R"({"path":)" + root + R"(,"kinds":"class"})", "kinds",
       "kinds must be a non-empty array of " + kinds},
      {"code.declarations", R"({"path":)" + root + R"(,"kinds":[]})", "kinds",
       "kinds must be a non-empty array of " + kinds},
      {"code.declarations", R"({"path":)" + root + R"(,"kinds":["class","methods"]})", "kinds[1]",
       "kinds[1] must be " + kinds},
      {"code.declarations", R"({"path":)" + root + R"(,"limit":0})", "limit",
       "limit must be a positive integer"},
      {"code.declarations", R"({"path":)" + root + R"(,"limit":1.5})", "limit",
       "limit must be a positive integer"},
      {"code.declarations", R"({"path":)" + root + R"(,"limit":-1})", "limit",
       "limit must be a positive integer"},
      {"code.declarations", R"({"path":)" + root + R"(,"match":"ranked"})", "name",
       R"(name must be a text with match "ranked")"},
      {"code.declarations", R"({"path":)" + root + R"(,"name":"a","match":"ranked","limit":10001})",
       "limit",
       R"(limit must be at most 10000 with match "ranked" (a ranked answer is made whole))"},
      {"code.references", R"({"path":)" + root + "}", "name", "name must be a text"},
      {"code.references", R"({"path":)" + root + R"(,"name":"HashMap.putVal"})", "name",
       "name must be one identifier (a simple name, no dots)"},
      {"code.references", R"({"path":)" + root + R"(,"name":"class"})", "name",
       "name must be one identifier (a simple name, no dots)"},
      {"code.references", R"({"path":)" + root + R"(,"name":"a","kinds":["calls"]})", "kinds[0]",
       R"(kinds[0] must be "declaration", "call", "new", "method_reference", "supertype", )"
       R"("annotation", "import", "type" or "other")"},
      {"code.calls", R"({"path":)" + root + R"(,"name":"run"})", "direction",
       R"(direction must be "callers" or "callees")"},
      {"code.calls", R"({"path":)" + root + R"(,"name":"run","direction":"up"})", "direction",
       R"(direction must be "callers" or "callees")"},
      {"code.calls", R"({"path":)" + root + R"(,"name":"a b","direction":"callers"})", "name",
       "name must be a method's name or its qualified name"},
      {"code.read", R"({"path":)" + root + R"(,"start_line":0})", "start_line",
       "start_line must be a positive integer"},
      {"code.read", R"({"path":)" + root + R"(,"start_line":5,"end_line":4})", "end_line",
       "end_line must not be less than start_line"},
      {"code.read", R"({"path":)" + root + R"(,"start_column":"1"})", "start_column",
       "start_column must be a positive integer"},
      {"code.read", R"({"path":)" + root + R"(,"max_bytes":4194305})", "max_bytes",
       "max_bytes must be at most 4194304"},
      {"code.search", R"({"path":)" + root + "}", "pattern", "pattern must be a text"},
      {"code.search", R"({"path":)" + root + R"(,"pattern":"a\nb"})", "pattern",
       "pattern must not hold a line feed (a match lies within one line)"},
      {"code.search", R"({"path":)" + root + R"(,"pattern":"a","regex":"yes"})", "regex",
       "regex must be a boolean"},
      {"code.search", R"({"path":)" + root + R"(,"pattern":"a","in":"javadoc"})", "in",
       R"(in must be "code", "comments", "strings" or "any")"},
      {"code.search", R"({"path":)" + root + R"(,"pattern":"a","case_sensitive":1})",
       "case_sensitive", "case_sensitive must be a boolean"},
      {"code.search", R"({"path":)" + root + R"(,"pattern":"a[","regex":true})", "pattern",
       "pattern must be a valid RE2 expression: missing ]: ["},
  };
  for (const Case& c : cases) {
    // The rows share one expectation, so the trace is what tells which action and payload failed.
    SCOPED_TRACE(testing::Message() << c.action << " " << c.payload);
    const std::string request =
        R"({"version":"v0","request_id":"r-1","trace_id":"t-1","source":"test","target":"repo",)"
        R"("action":")" +
        std::string(c.action) + R"(","payload":)" + c.payload + "}";
    // json_text escapes the message and puts it in quotes; substr takes off the first and last
    // character, so the rest can continue the string already opened by the prefix. The quotes
    // around "ranked" in a message therefore arrive escaped, as they do in the answer. The member
    // is pasted in unescaped, which works because the names in the table hold no quotes or
    // backslashes.
    EXPECT_EQ(answer_line_of(TestService().state(), request),
              error_line(R"({"code":"COMMON_BAD_REQUEST","message":"invalid payload member: )" +
                         json_text(c.message).substr(1, json_text(c.message).size() - 2) +
                         R"(","retryable":false,"node":"Adapter","details":{"member":")" +
                         c.member + R"("}})"));
  }
}

}  // namespace
}  // namespace adapter
