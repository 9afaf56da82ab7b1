/*
 * Starts a real service process for each test and compares its warm-up answers, line by line, with
 * expected ones built here. What the service remembers about a root therefore starts empty and
 * grows only through the test's own requests. A test changes files on disk, calls warm(), and
 * matches the text against warmup_answer() or warmup_failure(). The measured time varies, so both
 * sides carry N in its place.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter {
namespace {

using testing::HasSubstr;
using testing_support::error_line;
using testing_support::json_text;
using testing_support::LoopbackClient;
using testing_support::ok_line;
using testing_support::request_line;
using testing_support::ScratchDir;
using testing_support::ServiceOptions;
using testing_support::ServiceProcess;
namespace fs = std::filesystem;

// A failed assertion here returns from this helper only; the calling test goes on, marked as
// failed.
void set_mtime(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string root_payload(std::string_view root) {
  return R"({"project_root":)" + json_text(root) + "}";
}

// Only a success carries a measured "duration_ms", in its data document, which comes before
// the envelope's fixed cost.
std::string without_measured_duration(const std::string& line) {
  if (line.find(R"("status":"ok")") == std::string::npos) return line;
  static const std::regex measured(R"("duration_ms":[0-9]+)");
  // Replacing the first match only turns a data document's "duration_ms":12 into N and leaves the
  // cost's "duration_ms":1 to be compared.
  return std::regex_replace(line, measured, R"("duration_ms":N)",
                            std::regex_constants::format_first_only);
}

// The lines are compared as text, so `changed` must be in the order in which the service lists it.
std::string warmup_answer(std::string_view root, const std::vector<std::string>& changed) {
  std::string files = "[";
  for (const std::string& path : changed) {
    if (files.size() > 1) files.push_back(',');
    files += json_text(path);
  }
  files.push_back(']');
  return ok_line(R"({"adapter":"vexa_adapter","changed_files":)" + files +
                 R"(,"duration_ms":N,"message":"internal warmup completed","project_root":)" +
                 json_text(root) + R"(,"reindexed_files":)" + std::to_string(changed.size()) +
                 R"(,"status":"ready"})");
}

std::string warmup_failure(std::string_view text) {
  return error_line(R"({"code":"COMMON_INTERNAL","message":)" +
                    json_text("system.warmup failed: " + std::string(text)) +
                    R"(,"retryable":true,"node":"Adapter","details":{}})");
}

// The service runs in a scratch directory, so that roots can be given relative to it.
class WarmupOverLoopback : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The client comes last because it needs
  // the port of a started service.
  void SetUp() override {
    ASSERT_TRUE(service_.start()) << service_.stderr_text();
    client_.emplace(service_.port());
    ASSERT_TRUE(client_->is_connected());
  }

  std::string exchange(const std::string& line) {
    client_->send(line + "\n");
    return client_->read_line().value_or("<no answer>");
  }
  std::string warm(std::string_view root) {
    return without_measured_duration(exchange(request_line("system.warmup", root_payload(root))));
  }
  // Asks for an action that needs a warm-up and looks only for the precondition code; other
  // answers count as open.
  bool gate_is_closed() {
    return exchange(request_line("graph.calls", R"({"symbol":"Main"})"))
               .find("COMMON_PRECONDITION_REQUIRED") != std::string::npos;
  }
  std::string at(std::string_view relative) const { return dir_.at(relative); }

  // Declaration order matters: service_ is built from dir_.path(), and destruction runs in
  // reverse, client first and directory last.
  ScratchDir dir_;
  ServiceProcess service_{ADAPTER_BINARY, ServiceOptions{.working_directory = dir_.path()}};
  std::optional<LoopbackClient> client_;
};

TEST_F(WarmupOverLoopback, ListsEveryChangeSinceTheLastWarmupOfTheSameRoot) {
  set_mtime(dir_.write("project/src/B.java", ""), 1'600'000'000);
  set_mtime(dir_.write("project/src/a/A.java", ""), 1'600'000'000);
  set_mtime(dir_.write("project/Main.java", ""), 1'600'000'000);
  dir_.write("project/README.md", "");

  // Paths come in byte order: M before s, and B before a because capitals sort first. README.md is
  // not listed.
  EXPECT_EQ(warm("project"), warmup_answer("project", {"project/Main.java", "project/src/B.java",
                                                       "project/src/a/A.java"}));
  EXPECT_EQ(warm("project"), warmup_answer("project", {}));

  set_mtime(at("project/src/a/A.java"), 1'600'000'007);
  EXPECT_EQ(warm("project"), warmup_answer("project", {"project/src/a/A.java"}));

  // A rename shows as one path gone and one new, so with the deletion and the new C.java four
  // paths are listed; the unchanged A.java is not.
  fs::rename(at("project/Main.java"), at("project/App.java"));
  fs::remove(at("project/src/B.java"));
  dir_.write("project/src/C.java", "");
  EXPECT_EQ(warm("project"),
            warmup_answer("project", {"project/App.java", "project/Main.java", "project/src/B.java",
                                      "project/src/C.java"}));

  // The trailing slash makes this a root of its own with no earlier warm-up, so all three files
  // are listed.
  EXPECT_EQ(warm("project/"), warmup_answer("project/", {"project/App.java", "project/src/C.java",
                                                         "project/src/a/A.java"}));
  EXPECT_EQ(warm("project/"), warmup_answer("project/", {}));
  // The absolute form is yet another root.
  EXPECT_EQ(warm(at("project")),
            warmup_answer(at("project"), {at("project/App.java"), at("project/src/C.java"),
                                          at("project/src/a/A.java")}));
}

TEST_F(WarmupOverLoopback, SelectsJavaFilesByExtensionAndWalksHiddenDirectories) {
  // The first two match because letter case is ignored. A bare .java is a name without an
  // extension, and the last three have other extensions.
  for (const char* name : {"A.JAVA", "b.Java", ".java", "a.java.bak", "a.jav", "a.javax"}) {
    dir_.write(std::string("project/") + name, "");
  }
  dir_.write("project/.git/objects/G.java", "");
  // The byte FF is not valid UTF-8, so the answer shows the replacement character, EF BF BD, in
  // its place.
  dir_.write("project/caf\xff.java", "");
  EXPECT_EQ(warm("project"),
            warmup_answer("project", {"project/.git/objects/G.java", "project/A.JAVA",
                                      "project/b.Java", "project/caf\xef\xbf\xbd.java"}));
}

TEST_F(WarmupOverLoopback, AMissingRootIsEmptyAndForgetsWhatItHeld) {
  EXPECT_EQ(warm("project"), warmup_answer("project", {}));
  dir_.write("project/A.java", "");
  EXPECT_EQ(warm("project"), warmup_answer("project", {"project/A.java"}));
  // The removed file is reported once as a change; after that the root holds nothing, and the next
  // answer is empty.
  fs::remove_all(at("project"));
  EXPECT_EQ(warm("project"), warmup_answer("project", {"project/A.java"}));
  EXPECT_EQ(warm("project"), warmup_answer("project", {}));
}

TEST_F(WarmupOverLoopback, ALinkCycleEndsWithAnOrderlyAnswer) {
  dir_.write("project/a/A.java", "");
  // Both links lead back to project, one relative to project/a and one absolute. The file must
  // appear once, by its link-free path.
  fs::create_directory_symlink("..", at("project/a/up"));
  fs::create_directory_symlink(at("project"), at("project/a/root"));
  EXPECT_EQ(warm("project"), warmup_answer("project", {"project/a/A.java"}));
}

TEST_F(WarmupOverLoopback, AFailedWarmupOpensTheGateAndKeepsTheRootsEntry) {
  dir_.write("project/A.java", "");
  dir_.write("plain.txt", "");
  EXPECT_TRUE(gate_is_closed());
  EXPECT_EQ(warm("plain.txt"),
            warmup_failure("read_dir failed for plain.txt: Not a directory (os error 20)"));
  EXPECT_FALSE(gate_is_closed());

  EXPECT_EQ(warm("project"), warmup_answer("project", {"project/A.java"}));
  fs::rename(at("project"), at("moved"));
  dir_.write("project", "");
  EXPECT_EQ(warm("project"),
            warmup_failure("read_dir failed for project: Not a directory (os error 20)"));
  // The moved tree returns with its old modification times, so an empty list proves that the entry
  // from before the failure was kept; a dropped entry would list A.java again.
  fs::remove(at("project"));
  fs::rename(at("moved"), at("project"));
  EXPECT_EQ(warm("project"), warmup_answer("project", {}));
}

TEST_F(WarmupOverLoopback, AWarmupWithoutARootLeavesTheGateClosed) {
  // A number is no path and "root" is not an accepted key, so the request names no root and is
  // refused.
  EXPECT_EQ(exchange(request_line("system.warmup", R"({"path":7,"root":"project"})")),
            error_line(R"({"code":"COMMON_BAD_REQUEST",)"
                       R"("message":"system.warmup requires explicit project_root/path",)"
                       R"("retryable":false,"node":"Adapter","details":{"example":{"action":)"
                       R"("system.warmup","payload":{"project_root":"<project-root>"}},)"
                       R"("required":["project_root|path"]}})"));
  EXPECT_TRUE(gate_is_closed());
}

// Every warm-up of a round starts after the touch, so exactly one of them (the first to take the
// registry's lock) reports the touched file, whichever connection it came from.
TEST_F(WarmupOverLoopback, ConcurrentWarmupsOfOneRootReportAChangeExactlyOnce) {
  // Thirty files plus Touched.java make the 31 below. This first warm-up must take them all in, or
  // round one would report more than the touched file.
  for (int i = 0; i < 30; ++i) dir_.write("project/p" + std::to_string(i) + "/F.java", "");
  const std::string touched = dir_.write("project/Touched.java", "");
  ASSERT_THAT(warm("project"), HasSubstr(R"("reindexed_files":31)"));

  constexpr int k_connections = 6;
  constexpr int k_rounds = 10;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < k_connections; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(service_.port()));
    ASSERT_TRUE(clients.back()->is_connected());
  }
  const std::string line = request_line("system.warmup", root_payload("project")) + "\n";
  for (int round = 1; round <= k_rounds; ++round) {
    SCOPED_TRACE(round);
    // Each round sets a different second. The first one lies before the file's creation, so a
    // differing time counts, not just a later one.
    set_mtime(touched, 1'500'000'000 + round);
    // All requests go out before any answer is read, so the warm-ups can overlap.
    for (auto& client : clients) ASSERT_TRUE(client->send(line));
    int reporting = 0;
    for (auto& client : clients) {
      const std::string answer = without_measured_duration(client->read_line().value_or(""));
      if (answer == warmup_answer("project", {"project/Touched.java"})) {
        ++reporting;
      } else {
        EXPECT_EQ(answer, warmup_answer("project", {}));
      }
    }
    EXPECT_EQ(reporting, 1);
  }
}

}  // namespace
}  // namespace adapter
