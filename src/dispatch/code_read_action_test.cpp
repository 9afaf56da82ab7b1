/*
 * Sends code.read requests for small scratch files and compares whole answer lines. The first test
 * covers a complete page and one cut short by its byte limit; the second covers paths that are
 * missing, outside the roots or unreadable.
 */
#include "dispatch/code_read_action.hpp"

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
using testing_support::ok_line;
using testing_support::ScratchDir;
using testing_support::TestService;

std::string read_request(const std::string& payload) {
  return R"({"version":"v0","request_id":"r-1","trace_id":"t-1","source":"test","target":"repo",)"
         R"("action":"code.read","payload":)" +
         payload + "}";
}

TEST(HandleCodeRead, AnswersAPageAndWhereTheRestGoesOn) {
  ScratchDir dir;
  const std::string path = dir.write("A.java", "class A {\r\n  int \"q\";\n}\n");
  const std::string named = json_text(path);
  // The carriage return is dropped with its line feed, and the final line feed opens no fourth
  // line, so total_lines is 3.
  EXPECT_EQ(answer_line_of(TestService().state(), read_request(R"({"path":)" + named + "}")),
            ok_line(R"({"end_line":3,"lines":["class A {","  int \"q\";","}"],"next":null,)"
                    R"("path":)" +
                    named + R"(,"start_column":1,"start_line":1,"total_lines":3})"));
  EXPECT_EQ(answer_line_of(TestService().state(),
                           read_request(R"({"path":)" + named +
                                        R"(,"start_line":2,"start_column":3,"max_bytes":4})")),
            ok_line(R"({"end_line":2,"lines":["int "],"next":{"start_column":7,"start_line":2},)"
                    R"("path":)" +
                    named + R"(,"start_column":3,"start_line":2,"total_lines":3})"));
}

TEST(HandleCodeRead, RefusesWhatItCannotRead) {
  ScratchDir dir;
  dir.write("in/Bad.java", "class \xFF {}");
  dir.write("out/B.java", "class B {}");
  // The root is the directory in, so out/B.java exists and is still refused.
  const TestService confined(false, dir.at("in"));
  struct Case {
    std::string path;
    std::string error;
  };
  // The first two errors concern the path and are not retryable; the last two come from the read
  // itself and are. The root directory passes the path checks and fails only when it is read as a
  // file.
  const Case cases[] = {
      {dir.at("in/Missing.java"),
       R"({"code":"ADAPTER_PATH_NOT_FOUND","message":"path not found: )" +
           dir.at("in/Missing.java") + R"(","retryable":false,"node":"Adapter","details":{}})"},
      {dir.at("out/B.java"),
       R"({"code":"COMMON_BAD_REQUEST","message":"path outside VEXA_ADAPTER_ROOTS: )" +
           dir.at("out/B.java") + R"(","retryable":false,"node":"Adapter","details":{}})"},
      {dir.at("in/Bad.java"),
       R"({"code":"ADAPTER_READ_FAILED","message":"read failed: stream did not contain valid )"
       R"(UTF-8","retryable":true,"node":"Adapter","details":{}})"},
      {dir.at("in"),
       R"j({"code":"ADAPTER_READ_FAILED","message":"read failed: Is a directory (os error 21)",)j"
       R"("retryable":true,"node":"Adapter","details":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(
        answer_line_of(confined.state(), read_request(R"({"path":)" + json_text(c.path) + "}")),
        error_line(c.error));
  }
}

}  // namespace
}  // namespace adapter
