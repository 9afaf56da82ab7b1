#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/deep_tree.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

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
      // Started over well below the size that is mapped in parts: a file in parts that changes
      // ends its answer, which is not what this is about.
      const auto mode = round % 1000 == 0 ? std::ios::trunc : std::ios::app;
      std::ofstream(grows, mode) << "    void m" << round << "() {\n";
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
  const std::uint64_t settled = status_kib(service_.pid(), "VmRSS");
  for (int i = 0; i < 20; ++i) {
    LoopbackClient client(service_.port());
    ASSERT_TRUE(client.send(request_line("repo.map", payload) + "\n"));
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.reset();
  }
  EXPECT_TRUE(is_ok(ask("repo.map", payload)));
  // Generous: the point is that abandoned answers are not kept.
  EXPECT_LT(status_kib(service_.pid(), "VmRSS"), settled + 64 * 1024);
}

// Clients that hold connections in awkward states while another client is served.
class HostileClients : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }
  // `count` health requests on a connection of its own; every answer must come back, and the
  // slowest within `bound`.
  void expect_served(int count, std::chrono::milliseconds bound) {
    LoopbackClient client(service_.port());
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < count; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(client.send(request_line("system.health", "null", "h") + "\n"));
      const std::optional<std::string> answer = client.read_line(30s);
      ASSERT_TRUE(answer.has_value()) << service_.stderr_text();
      EXPECT_TRUE(is_ok(*answer)) << *answer;
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    }
    EXPECT_LT(slowest, bound);
  }
  ServiceProcess service_{ADAPTER_BINARY};
};

TEST_F(HostileClients, TwoThousandHalfLinesDoNotHoldOthersUp) {
  const std::uint64_t limit = raise_open_files_limit();
  if (limit < 2200) GTEST_SKIP() << "open-files limit " << limit;
  const std::string half = request_line("system.health").substr(0, 40);
  std::vector<std::unique_ptr<LoopbackClient>> holders;
  for (int i = 0; i < 2000; ++i) {
    holders.push_back(std::make_unique<LoopbackClient>(service_.port()));
    ASSERT_TRUE(holders.back()->send(half));
  }
  expect_served(200, 2s);
  holders.clear();
  expect_served(10, 2s);
}

TEST_F(HostileClients, APipelineThatIsNeverReadHoldsOnlyItsOwnConnection) {
  // A raw socket, so that its sends can stop at "would block" instead of waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(service_.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
              errno == EINPROGRESS);
  pollfd writable{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&writable, 1, 10000), 1);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += request_line("system.health", "null", "p") + "\n";
  // Until the service stops reading, because its answers fill the socket, and ours fills up.
  std::size_t sent = 0;
  for (int stalls = 0; stalls < 20 && sent < (std::size_t{1} << 30);) {
    const ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      stalls = 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ++stalls;
      std::this_thread::sleep_for(20ms);
    } else {
      break;
    }
  }
  EXPECT_LT(sent, std::size_t{1} << 30) << "the service never stopped reading";
  expect_served(200, 2s);
  ::close(fd);
  expect_served(10, 2s);
}

// Standard error a pipe that nobody reads, and thousands of clients that each end with a
// connection error: a loop that wrote its errors there itself would stop at the first full
// pipe, and every connection on it with it; the listener, writing that it turns connections
// away, would stop accepting.
TEST(StandardError, LeftUnreadItHoldsUpNoConnection) {
  constexpr int k_failing = 3000;
  constexpr std::uint64_t k_open_files = 128;  // descriptors past 112 are turned away
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_LOOPS", "2"}},
                                        .open_files_limit = k_open_files,
                                        .unread_stderr = true});
  ASSERT_TRUE(service.start()) << service.stdout_text();
  for (int i = 0; i < k_failing; ++i) {
    LoopbackClient failing(service.port());
    ASSERT_TRUE(failing.send("\xFF\n"));
    ASSERT_TRUE(failing.wait_for_close()) << "client " << i;
  }
  {
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (std::uint64_t i = 0; i < k_open_files; ++i) {
      held.push_back(std::make_unique<LoopbackClient>(service.port()));
    }
    EXPECT_TRUE(held.back()->wait_for_close());
  }
  // The loops see the held connections end a moment after they close: until then their
  // descriptors are not free.
  const auto is_answered = [&] {
    LoopbackClient fresh(service.port());
    return fresh.send(request_line("system.health", "null", "fresh") + "\n") &&
           is_ok(fresh.read_line().value_or("<no answer>"));
  };
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !is_answered() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 10; ++i) {
    LoopbackClient fresh(service.port());
    ASSERT_TRUE(fresh.send(request_line("system.health", "null", "fresh") + "\n"));
    ASSERT_TRUE(is_ok(fresh.read_line().value_or("<no answer>"))) << "client " << i;
  }
  // Read again, it gets what was queued, and the count of the rest.
  service.read_stderr_again();
  ASSERT_TRUE(service.wait_for_stderr(" connection errors not reported\n"));
  const std::string text = service.stderr_text();
  std::size_t reported = 0;
  for (std::size_t at = text.find("connection error from "); at != std::string::npos;
       at = text.find("connection error from ", at + 1)) {
    ++reported;
  }
  const std::size_t count_at = text.find(" connection errors not reported\n");
  const std::size_t count_line = text.rfind('\n', count_at) + 1;
  const std::uint64_t dropped = std::stoull(text.substr(count_line, count_at - count_line));
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(reported + dropped, static_cast<std::uint64_t>(k_failing));
  EXPECT_NE(text.find("stream did not contain valid UTF-8\n"), std::string::npos);
  // The listener's line has room of its own.
  EXPECT_TRUE(service.wait_for_stderr("too many connections: closing new ones"));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Fifteen lines at the 64 MiB bound at once, each an envelope whose payload is a huge array of
// tiny elements: the memory budget makes some wait, so the peak stays near the budget, and
// every one is answered. (Left to builds without sanitizers, whose allocators keep memory.)
TEST(MemoryUnderHugeLines, FifteenLinesAtTheBoundAreAllAnsweredWithinTheBudget) {
  constexpr std::uint64_t k_budget = std::uint64_t{512} << 20;
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_MEMORY_BUDGET",
                                                         std::to_string(k_budget)}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 15; ++c) {
    clients.emplace_back([&, c] {
      const std::string head = request_line("system.health", "[", "big-" + std::to_string(c));
      const std::string opening = head.substr(0, head.size() - 1);  // without the closing brace
      const std::size_t elements = ((std::size_t{64} << 20) - opening.size() - 8) / 2;
      LoopbackClient client(service.port());
      if (!client.send(opening)) return;
      std::string zeros;
      for (std::size_t i = 0; i < (1 << 19); ++i) zeros += "0,";
      std::size_t sent = 0;
      while (sent + (1 << 19) < elements) {
        if (!client.send(zeros)) return;
        sent += 1 << 19;
      }
      std::string rest;
      for (; sent < elements; ++sent) rest += "0,";
      rest += "0]}\n";
      if (!client.send(rest)) return;
      const std::optional<std::string> answer = client.read_line(300s);
      if (answer && is_ok(*answer) &&
          answer->find("\"request_id\":\"big-" + std::to_string(c) + "\"") != std::string::npos) {
        ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), 15) << service.stderr_text();
  const std::uint64_t peak_kib = status_kib(service.pid(), "VmHWM");
  // The budget, one line allowed past it, and room for the rest of the process.
  EXPECT_LT(peak_kib * 1024, k_budget + (std::uint64_t{64} << 20) + (std::uint64_t{192} << 20));
}
#endif

}  // namespace
}  // namespace adapter::testing_support
