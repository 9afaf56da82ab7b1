// Walks against the service's limits, through the binary: a tree as deep as a repository can
// hold leaves the descriptors that connections and patches need, and the lists of many maps of
// a large tree in progress at once stay within the memory budget.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"
#include "support/slow_client.hpp"

namespace adapter::testing_support {
namespace {

using testing::HasSubstr;

// The service is built like this test, and a sanitizer's allocator holds freed memory back: its
// resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_resident_size_tells = false;
#else
constexpr bool k_resident_size_tells = true;
#endif

std::string ask(std::uint16_t port, std::string_view action, const std::string& payload) {
  LoopbackClient client(port);
  if (!client.send(request_line(action, payload) + "\n")) return "<not sent>";
  return client.read_line(60s).value_or("<no answer>");
}

std::string root_payload(const std::string& root) { return R"({"path":)" + json_text(root) + "}"; }

// An answer without its cost, which is a time.
std::string without_cost(const std::string& answer) {
  return answer.substr(0, answer.rfind(R"(,"cost":)"));
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// `levels` directories named d, each holding L.java, made relative to the level above.
void make_chain(const std::string& top, int levels) {
  ::mkdir(top.c_str(), 0755);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    ::mkdirat(fd, "d", 0755);
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = child;
    const int file = ::openat(fd, "L.java", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    constexpr std::string_view k_source = "class L {\n    void m() {\n";
    if (file >= 0 && ::write(file, k_source.data(), k_source.size()) > 0) ::close(file);
  }
  if (fd >= 0) ::close(fd);
}

constexpr std::string_view k_level_entry =
    R"({"classes":[{"line":1,"name":"L","signature":"class L {"}],"methods":[{"line":2,)"
    R"("name":"m","signature":"void m() {"}],)";

// A warm-up held a descriptor for every level it was below: a few of them on a deep tree took
// every descriptor the process had, and new connections and patches were refused.
TEST(DeepWalks, LeaveTheDescriptorsThatConnectionsAndPatchesNeed) {
  constexpr int k_levels = 300;
  constexpr int k_warmers = 8;
  constexpr int k_warmups_each = 6;
  constexpr int k_mappers = 2;
  constexpr int k_maps_each = 4;
  ScratchDir dir;
  const std::string deep = dir.at("deep");
  const std::string shallow = dir.at("shallow");
  make_chain(deep, k_levels);
  make_chain(shallow, 3);
  const std::string target = dir.write("P.java", "class A {}\n");
  ServiceProcess service(ADAPTER_BINARY, ServiceOptions{.open_files_limit = 256});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::uint16_t port = service.port();

  // What the walks must answer, as of a tree too shallow to hold anything up.
  EXPECT_THAT(ask(port, "system.warmup", root_payload(shallow)),
              HasSubstr(R"("reindexed_files":3,)"));
  ASSERT_EQ(count_of(ask(port, "repo.map", root_payload(shallow)), k_level_entry), 3u);

  std::atomic<int> walks_left{k_warmers + k_mappers};
  std::atomic<int> wrong_walks{0};
  std::vector<std::thread> walkers;
  for (int w = 0; w < k_warmers; ++w) {
    walkers.emplace_back([&, w] {
      for (int i = 0; i < k_warmups_each; ++i) {
        // A spelling of its own is a first warm-up, which lists every file.
        const std::string spelling = deep + std::string(1 + w * k_warmups_each + i, '/');
        const std::string answer = ask(port, "system.warmup", root_payload(spelling));
        if (answer.find(R"("reindexed_files":300,)") == std::string::npos) {
          ADD_FAILURE() << answer.substr(0, 400);
          ++wrong_walks;
        }
      }
      --walks_left;
    });
  }
  for (int m = 0; m < k_mappers; ++m) {
    walkers.emplace_back([&] {
      for (int i = 0; i < k_maps_each; ++i) {
        const std::string answer = ask(port, "repo.map", root_payload(deep));
        if (count_of(answer, k_level_entry) != k_levels) {
          ADD_FAILURE() << answer.substr(0, 400);
          ++wrong_walks;
        }
      }
      --walks_left;
    });
  }
  // New clients meanwhile, each on a connection of its own.
  int asked = 0;
  bool forward = true;
  while (walks_left > 0 || asked < 10) {
    EXPECT_THAT(ask(port, "system.health", "null"), HasSubstr(R"("status":"ok")"));
    const std::string search = forward ? "class A" : "class B";
    const std::string replace = forward ? "class B" : "class A";
    const std::string patch =
        ask(port, "patch.apply",
            R"({"target":)" + json_text(target) + R"(,"search_replace_blocks":[{"search":")" +
                search + R"(","replace":")" + replace + R"("}]})");
    EXPECT_THAT(patch, HasSubstr(R"("status":"ok")"));
    forward = !forward;
    ++asked;
  }
  for (std::thread& walker : walkers) walker.join();
  EXPECT_EQ(wrong_walks.load(), 0);
  EXPECT_THAT(service.stderr_text(), testing::Not(HasSubstr("too many connections")));
}

// The file list of a map in progress was held beside the budget, and so were the outcomes of
// every file of its first installment and what each small file's block cost beyond its bytes:
// twelve slow readers of a 20,000-file map took 87 MB under a 16 MiB budget.
TEST(ManyFileMaps, SlowReadersHoldTheBudgetAndLittleBeside) {
  constexpr int k_files = 20000;
  constexpr int k_readers = 12;
  constexpr std::uint64_t k_budget = std::uint64_t{16} << 20;
  ScratchDir dir;
  for (int i = 0; i < k_files; ++i) {
    const std::string n = std::to_string(i);
    dir.write("tree/p" + std::to_string(i % 200) + "/Source" + n + ".java",
              "class Source" + n + " {\n    void m" + n + "() {\n");
  }
  const std::string line = request_line("repo.map", root_payload(dir.at("tree"))) + "\n";
  // Two processors, as on a small machine: a pool of two threads, one of them for heavy work,
  // which a walk waiting for room for its list holds while the other maps' refills wait for it.
  ServiceProcess service(
      ADAPTER_BINARY,
      ServiceOptions{.environment = {{"VEXA_ADAPTER_MEMORY_BUDGET", std::to_string(k_budget)}},
                     .processors = 2});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::uint64_t idle_kib = status_kib(service.pid(), "VmRSS");
  const std::string whole = ask(service.port(), "repo.map", root_payload(dir.at("tree")));
  ASSERT_EQ(count_of(whole, R"("path":")"), std::size_t{k_files}) << whole.substr(0, 300);

  std::vector<std::unique_ptr<SlowClient>> readers;
  std::vector<std::string> received(k_readers);
  for (int r = 0; r < k_readers; ++r) {
    readers.push_back(std::make_unique<SlowClient>(service.port(), line));
    ASSERT_TRUE(readers.back()->is_connected());
  }
  std::uint64_t peak_kib = 0;
  for (int tick = 0; tick < 60; ++tick) {
    for (int r = 0; r < k_readers; ++r) received[r] += readers[r]->read_some(4096);
    peak_kib = std::max(peak_kib, status_kib(service.pid(), "VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  // All read to the end side by side: a reader left unread while the others are read in turn
  // could be cut off as one that takes next to nothing of memory that others wait for.
  std::vector<bool> open(k_readers, true);
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (int busy = k_readers; busy > 0 && std::chrono::steady_clock::now() < until;) {
    busy = 0;
    for (int r = 0; r < k_readers; ++r) {
      if (!open[r] || received[r].ends_with("\n")) continue;
      open[r] = readers[r]->take_waiting(received[r]);
      busy += open[r] ? 1 : 0;
    }
    std::this_thread::sleep_for(1ms);
  }
  for (int r = 0; r < k_readers; ++r) {
    EXPECT_TRUE(received[r].ends_with("\n"));
    EXPECT_EQ(without_cost(received[r]), without_cost(whole));
  }
  if (k_resident_size_tells) {
    EXPECT_LT(peak_kib, idle_kib + (k_budget >> 10) + (24 << 10)) << "KiB resident at most";
  }
}

}  // namespace
}  // namespace adapter::testing_support
