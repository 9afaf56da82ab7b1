/*
 * Calls handle_system_warmup on real scratch directories and checks two things: the exact response
 * text and the state of the warm-up flag afterwards. The measured duration is replaced by a fixed
 * letter before comparing, as it differs from run to run. Together the tests show that a missing
 * root leaves the flag unset, while a successful or failed run of the engine sets it.
 */
#include "dispatch/warmup_action.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/envelope_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::encoded;
using testing_support::error_line;
using testing_support::make_request;
using testing_support::ok_line;
using testing_support::TestService;
using testing_support::ScratchDir;

JsonValue payload_with(std::string key, JsonValue value) {
  JsonValue payload = JsonValue::object();
  payload.set(std::move(key), std::move(value));
  return payload;
}

// The data document's own "duration_ms" is measured; it is the first one on the line.
std::string without_measured_duration(const std::string& line) {
  // Static, so the pattern is compiled once for all calls.
  static const std::regex measured(R"("duration_ms":[0-9]+)");
  // Turns "duration_ms":12 into "duration_ms":N and leaves a later duration on the same line as it
  // is.
  return std::regex_replace(line, measured, R"("duration_ms":N)",
                            std::regex_constants::format_first_only);
}

TEST(HandleSystemWarmup, RefusesARequestWithoutARootAndLeavesTheGateClosed) {
  TestService service;
  // Both keys are present but neither holds a text, so this must be refused like an empty object.
  JsonValue both_wrong = JsonValue::object();
  both_wrong.set("path", 1);
  both_wrong.set("project_root", true);
  const JsonValue payloads[] = {JsonValue::object(), JsonValue(), JsonValue::array(),
                                JsonValue("src"), both_wrong};
  for (const JsonValue& payload : payloads) {
    SCOPED_TRACE(to_compact_json(payload));
    EXPECT_EQ(encoded(handle_system_warmup(service.state(), make_request("system.warmup", payload))),
              error_line(R"({"code":"COMMON_BAD_REQUEST",)"
                         R"("message":"system.warmup requires explicit project_root/path",)"
                         R"("retryable":false,"node":"Adapter","details":{"example":{"action":)"
                         R"("system.warmup","payload":{"project_root":"<project-root>"}},)"
                         R"("required":["project_root|path"]}})"));
    // The service is shared by all the cases, so one that set the flag would also fail those after
    // it.
    EXPECT_FALSE(service.warmed_up().load());
  }
}

TEST(HandleSystemWarmup, AnswersTheChangedFilesOfTheRootAsGiven) {
  TestService service;
  ScratchDir dir;
  // The files are empty but new to this service's registry, so both are expected as changed.
  dir.write("B.java", "");
  dir.write("a/A.java", "");
  // The trailing slash shows that the root is used as given: the paths are this text followed by
  // "B.java" and "a/A.java", with no second slash.
  const std::string root = dir.path().string() + "/";
  JsonValue payload = payload_with("path", root);
  payload.set("project_root", "/elsewhere");  // "path" wins
  // B.java is expected before a/A.java, which agrees with byte order, as 'B' is 0x42 and 'a' is
  // 0x61.
  EXPECT_EQ(
      without_measured_duration(
          encoded(handle_system_warmup(service.state(), make_request("system.warmup", payload)))),
      ok_line(R"({"adapter":"vexa_adapter","changed_files":[")" + root + R"(B.java",")" + root +
              R"(a/A.java"],"duration_ms":N,"message":"internal warmup completed",)"
              R"("project_root":")" +
              root + R"(","reindexed_files":2,"status":"ready"})"));
  EXPECT_TRUE(service.warmed_up().load());

  // The empty text is a root too: it names nothing, so nothing changed.
  EXPECT_EQ(without_measured_duration(encoded(handle_system_warmup(service.state(), 
                make_request("system.warmup", payload_with("project_root", ""))))),
            ok_line(R"({"adapter":"vexa_adapter","changed_files":[],"duration_ms":N,)"
                    R"("message":"internal warmup completed","project_root":"",)"
                    R"("reindexed_files":0,"status":"ready"})"));
}

TEST(HandleSystemWarmup, AFailedWarmupStillOpensTheGate) {
  TestService service;
  ScratchDir dir;
  // The root names a regular file, so it passes the payload check and the failure comes from
  // reading it as a directory.
  const std::string file = dir.write("plain.txt", "");
  // The expected message holds the system's own error text and number, here 20 for "Not a
  // directory".
  EXPECT_EQ(encoded(handle_system_warmup(service.state(), 
                make_request("system.warmup", payload_with("project_root", file)))),
            error_line(R"({"code":"COMMON_INTERNAL","message":"system.warmup failed: )"
                       R"(read_dir failed for )" +
                       file +
                       R"x(: Not a directory (os error 20)","retryable":true,"node":"Adapter",)x"
                       R"("details":{}})"));
  // The answer was an error, yet requests that need a warm-up are let through from now on.
  EXPECT_TRUE(service.warmed_up().load());
}

}  // namespace
}  // namespace adapter
