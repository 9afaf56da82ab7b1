#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/deep_tree.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

bool is_ok(const std::string& answer) { return answer.find(R"("status":"ok")") != std::string::npos; }

// Trees and clients that misbehave; after each the service must still answer both ways.
class FaultyTrees : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }
  void TearDown() override { expect_still_serving(); }

  std::string ask(std::string_view action, const std::string& payload_json,
                  std::string_view id = "r-1") {
    LoopbackClient client(service_.port());
    EXPECT_TRUE(client.send(request_line(action, payload_json, id) + "\n"));
    return client.read_line(60s).value_or("<no answer>");
  }
  std::string root_payload(std::string_view rest = "") {
    return R"({"path":)" + json_text(dir_.path().string()) + std::string(rest) + "}";
  }
  void expect_still_serving() {
    LoopbackClient http(service_.port());
    ASSERT_TRUE(http.send("GET /health HTTP/1.1\r\n\r\n"));
    EXPECT_NE(http.read_to_end().find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_TRUE(is_ok(ask("system.health", "null")));
  }

  ScratchDir dir_;
  ServiceProcess service_{ADAPTER_BINARY};
};

TEST_F(FaultyTrees, CyclesFifosAndUnlistableDirectoriesAnswerEveryAction) {
  dir_.write("a/A.java", "class A {\n");
  fs::create_directory_symlink(dir_.path(), dir_.path() / "a/loop");          // a cycle
  fs::create_directory_symlink(dir_.path() / "a", dir_.path() / "a/b_loop");  // and another
  ASSERT_EQ(::mkfifo((dir_.path() / "X.java").c_str(), 0644), 0);
  const TooDeepTree deep(dir_.path().string(), 24);
  ASSERT_TRUE(deep.ok());

  EXPECT_TRUE(is_ok(ask("system.warmup", root_payload()))) << service_.stderr_text();
  const std::string map = ask("repo.map", root_payload());
  EXPECT_TRUE(is_ok(map)) << map;
  EXPECT_NE(map.find(R"("path":"a/A.java")"), std::string::npos) << map;
  for (const char* action : {"symbol.lookup", "symbol.lookup.static", "symbol.resolve"}) {
    SCOPED_TRACE(action);
    EXPECT_TRUE(is_ok(ask(action, root_payload(R"(,"symbol":"A")"))));
  }
  EXPECT_EQ(map.find("Deep"), std::string::npos) << map;
}

TEST_F(FaultyTrees, FilesChangingDuringTheWalkNeverBreakAnAnswer) {
  for (int i = 0; i < 50; ++i) {
    dir_.write("stable/S" + std::to_string(i) + ".java", "class S" + std::to_string(i) + " {\n");
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    const fs::path grows = dir_.path() / "Grows.java";
    for (int round = 0; !stop.load() && round < 100000; ++round) {
      const fs::path vanishing = dir_.path() / ("V" + std::to_string(round % 7) + ".java");
      std::ofstream(vanishing) << "class V {\n";
      std::ofstream(grows, std::ios::app) << "    void m" << round << "() {\n";
      std::error_code ignored;
      fs::remove(vanishing, ignored);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string map = ask("repo.map", root_payload());
    EXPECT_TRUE(is_ok(map)) << map;
  }
  stop = true;
  churn.join();
}

TEST_F(FaultyTrees, AMapRacingAPatchSeesEachFileOldOrNew) {
  const std::string target = dir_.write("P.java", "class Old {\n");
  std::atomic<bool> stop{false};
  std::thread patcher([&] {
    LoopbackClient client(service_.port());
    const std::string target_json = json_text(target);
    for (int i = 0; !stop.load() && i < 2000; ++i) {
      const bool forward = i % 2 == 0;
      const std::string payload = R"({"target":)" + target_json +
                                  R"(,"search_replace_blocks":[{"search":")" +
                                  (forward ? "Old" : "New") + R"(","replace":")" +
                                  (forward ? "New" : "Old") + R"("}]})";
      client.send(request_line("patch.apply", payload) + "\n");
      if (!client.read_line(30s)) break;
    }
  });
  for (int i = 0; i < 40; ++i) {
    const std::string map = ask("repo.map", R"({"path":)" + json_text(target) + "}");
    const bool old_content = map.find(R"("name":"Old")") != std::string::npos;
    const bool new_content = map.find(R"("name":"New")") != std::string::npos;
    EXPECT_TRUE(old_content != new_content) << map;
  }
  stop = true;
  patcher.join();
}

TEST_F(FaultyTrees, ClientsThatResetDuringALargeMapCostNothingLasting) {
  // About 8 MB of map: large enough that the answer is still being written at the reset.
  const std::string line(180, 'x');
  for (int f = 0; f < 40; ++f) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += "    void m" + std::to_string(i) + "() { // " + line + "\n";
    dir_.write("big/F" + std::to_string(f) + ".java", content);
  }
  const std::string payload = R"({"path":)" + json_text(dir_.at("big")) + "}";
  EXPECT_TRUE(is_ok(ask("repo.map", payload)));
  const std::uint64_t settled = resident_kib(service_.pid());
  for (int i = 0; i < 20; ++i) {
    LoopbackClient client(service_.port());
    ASSERT_TRUE(client.send(request_line("repo.map", payload) + "\n"));
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.reset();
  }
  EXPECT_TRUE(is_ok(ask("repo.map", payload)));
  // Generous: the point is that abandoned answers are not kept.
  EXPECT_LT(resident_kib(service_.pid()), settled + 64 * 1024);
}

}  // namespace
}  // namespace adapter::testing_support
