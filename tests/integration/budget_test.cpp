// Answers within the memory budget, through the binary: large answers made as their clients
// take them, memory set aside before it is used, failures for want of memory that end only what
// they hit, and a pool that keeps a thread for light work.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/command_runner.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"
#include "support/slow_client.hpp"
#include "support/tcp_counts.hpp"

namespace adapter::testing_support {
namespace {

using testing::HasSubstr;

bool is_ok(const std::string& answer) { return answer.find(R"("status":"ok")") != std::string::npos; }

std::string map_line(const std::string& root, std::string_view id = "r-1",
                     std::string_view more = "") {
  return request_line("repo.map", R"({"path":)" + json_text(root) + std::string(more) + "}", id) +
         "\n";
}

// A tree whose map runs to about `files` × `methods` × 140 bytes.
void write_tree(ScratchDir& dir, const std::string& under, int files, int methods) {
  for (int f = 0; f < files; ++f) {
    std::string content = "public class Widget" + std::to_string(f) + " {\n";
    for (int m = 0; m < methods; ++m) {
      content += "    public List<String> computeSomethingUseful" + std::to_string(m) +
                 "(int alpha, String beta) {\n        return null;\n    }\n";
    }
    dir.write(under + "/p" + std::to_string(f % 23) + "/Widget" + std::to_string(f) + ".java",
              content);
  }
}

// What `ss` says of both ends of the connection from the client port `port` (windows, queues,
// timers, backoff), for a test that gives up on an answer: a service that stopped writing and a
// connection the kernel holds up look alike from the client.
std::string connection_of(std::uint16_t port) {
  const std::string filter = "( sport = :" + std::to_string(port) + " or dport = :" +
                             std::to_string(port) + " )";
  for (const char* ss : {"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"}) {
    if (::access(ss, X_OK) != 0) continue;
    const CommandOutcome outcome = run_command({ss, "-tnoi", "state", "established", filter});
    return outcome.stdout_text + outcome.stderr_text;
  }
  return "(no ss here)\n";
}

std::string read_answer(std::uint16_t port, const std::string& line,
                        std::chrono::milliseconds deadline = 120s) {
  LoopbackClient client(port);
  if (!client.send(line)) return "<not sent>";
  return client.read_line(deadline).value_or("<no answer>");
}

constexpr bool k_sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// Maps of about 14 MB, made in windows of 256 KiB.
class LargeMaps : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new ScratchDir();
    write_tree(*tree_, "tree", 500, 200);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static std::string root() { return tree_->at("tree"); }

  static ScratchDir* tree_;
};
ScratchDir* LargeMaps::tree_ = nullptr;

TEST_F(LargeMaps, NeverReadingClientsHoldAWindowOfTheirAnswersAndNoThread) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_ANSWER_WINDOW", "262144"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::string whole = read_answer(service.port(), map_line(root()));
  ASSERT_TRUE(is_ok(whole)) << whole.substr(0, 300);
  ASSERT_GT(whole.size(), std::size_t{12} << 20);
  const std::uint64_t settled_kib = status_kib(service.pid(), "VmRSS");

  std::vector<std::unique_ptr<SlowClient>> readers;
  for (int c = 0; c < 24; ++c) {
    readers.push_back(std::make_unique<SlowClient>(service.port(), map_line(root())));
    ASSERT_TRUE(readers.back()->is_connected());
  }
  for (auto& reader : readers) ASSERT_TRUE(reader->wait_for_answer_start(60s));
  // More maps than the pool has threads, all stalled: light and heavy work still get threads.
  EXPECT_TRUE(is_ok(read_answer(service.port(), request_line("system.health") + "\n")));
  EXPECT_EQ(read_answer(service.port(), map_line(root())), whole);
  // 24 answers held whole would be 300 MB and more.
  EXPECT_LT(status_kib(service.pid(), "VmRSS"), settled_kib + (std::uint64_t{64} << 10));

  // Read at last, an answer is the whole map.
  EXPECT_EQ(readers.front()->read_rest(), whole + "\n");
  readers.clear();
  EXPECT_EQ(read_answer(service.port(), map_line(root())), whole);
  EXPECT_THAT(service.stderr_text(), testing::Not(HasSubstr("timed out")));
}

TEST_F(LargeMaps, AMapCutShortByAChangedTreeEndsItsConnectionWithTheCause) {
  ScratchDir dir;
  write_tree(dir, "tree", 500, 200);
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_ANSWER_WINDOW", "65536"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::string whole = read_answer(service.port(), map_line(dir.at("tree")));
  ASSERT_TRUE(is_ok(whole)) << whole.substr(0, 300);
  // The file the walk reaches last.
  const std::size_t path_at = whole.rfind(R"("path":")") + 8;
  const std::string last = whole.substr(path_at, whole.find('"', path_at) - path_at);

  SlowClient reader(service.port(), map_line(dir.at("tree")));
  ASSERT_TRUE(reader.wait_for_answer_start(60s));
  // Far behind what the window and the sockets hold, it has not been scanned yet.
  dir.write("tree/" + last, "class Broken {}\n\xff");
  const std::string received = reader.read_rest();
  EXPECT_EQ(received.substr(0, 200), whole.substr(0, 200));
  // No line end: the answer is cut short.
  EXPECT_EQ(received.find('\n'), std::string::npos) << received.size() << " bytes";
  EXPECT_TRUE(service.wait_for_stderr("connection error from 127.0.0.1:" +
                                      std::to_string(reader.local_port()) +
                                      ": repo.map failed: stream did not contain valid UTF-8\n"))
      << service.stderr_text();
  // Asked again, the map fails as a whole, with the error answer.
  EXPECT_THAT(read_answer(service.port(), map_line(dir.at("tree"))),
              HasSubstr(R"("message":"repo.map failed: stream did not contain valid UTF-8")"));
}

// A file whose declarations come in parts, changed while its client reads slowly: edited in place
// with every line where it was, or saved anew, longer, with a line that the old size cuts just
// after a brace (scanned to the old size, it would be a method neither version declares).
// Either way the answer ends with the cause rather than go on with another version's.
TEST(ChangingMaps, AFileChangedBetweenItsPartsEndsTheAnswerWithTheCause) {
  std::string big = "class Big {\n";
  for (int m = 0; m < 60000; ++m) big += "  void method" + std::to_string(100000 + m) + "() {\n";
  std::string shifted = big;  // the same size, the same lines, other names
  for (std::size_t at = shifted.find("method"); at != std::string::npos;
       at = shifted.find("method", at + 1)) {
    shifted[at] = 'M';
  }
  const std::string last = "  void method159999() {\n";
  ASSERT_TRUE(big.ends_with(last));
  const std::string head = "  void " + std::string(last.size() - 11, 'p') + "() {";
  ASSERT_EQ(head.size(), last.size());
  const std::string longer =
      big.substr(0, big.size() - last.size()) + head + " return; }\n  void after() {\n";
  for (const bool by_rename : {false, true}) {
    SCOPED_TRACE(by_rename ? "saved anew, cut" : "edited in place");
    ScratchDir dir;
    dir.write("tree/Big.java", big);
    ServiceProcess service(
        ADAPTER_BINARY, ServiceOptions{.environment = {{"VEXA_ADAPTER_ANSWER_WINDOW", "65536"}}});
    ASSERT_TRUE(service.start()) << service.stderr_text();
    SlowClient reader(service.port(), map_line(dir.at("tree")));
    ASSERT_TRUE(reader.wait_for_answer_start(60s));
    if (by_rename) {
      dir.write("tree/Big.java.new", longer);
      ASSERT_EQ(std::rename(dir.at("tree/Big.java.new").c_str(), dir.at("tree/Big.java").c_str()),
                0);
    } else {
      dir.write("tree/Big.java", shifted);
    }
    const std::string received = reader.read_rest();
    EXPECT_EQ(received.find('\n'), std::string::npos) << received.size() << " bytes";
    EXPECT_EQ(received.find("Method"), std::string::npos);
    EXPECT_EQ(received.find("ppp"), std::string::npos);
    EXPECT_TRUE(service.wait_for_stderr(
        "connection error from 127.0.0.1:" + std::to_string(reader.local_port()) +
        ": repo.map failed: file changed while its map was "
        "written: Big.java\n"))
        << service.stderr_text();
  }
}

TEST_F(LargeMaps, AnAnswerWhoseClientTakesNothingTimesOutAndASlowOneDoesNot) {
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_WRITE_TIMEOUT_MS", "1000"},
                                                        {"VEXA_ADAPTER_ANSWER_WINDOW", "65536"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  SlowClient stalled(service.port(), map_line(root()));
  ASSERT_TRUE(stalled.is_connected());
  // A client that takes its answer as it comes, however long the whole takes, is not cut off.
  LoopbackClient reading(service.port());
  ASSERT_TRUE(reading.send(map_line(root(), "reading")));
  // Read from the start, not once the other has timed out: a map made faster than the sockets
  // hold it would otherwise stall this client too.
  std::future<std::optional<std::string>> read =
      std::async(std::launch::async, [&reading] { return reading.read_line(60s); });
  EXPECT_TRUE(service.wait_for_stderr("connection error from 127.0.0.1:" +
                                      std::to_string(stalled.local_port()) +
                                      ": answer write timed out\n",
                                      30s))
      << service.stderr_text();
  const std::optional<std::string> answer = read.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(is_ok(*answer));
  const std::string cut = stalled.read_rest();
  EXPECT_FALSE(cut.ends_with("\n")) << cut.size() << " bytes";
  const std::string errors = service.stderr_text();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// Clients that take next to nothing of their large answers hold the budget: a request whose
// answer needs little still has its small first window, from the part kept for small grants,
// and is answered at once.
TEST_F(LargeMaps, SmallRequestsAreAnsweredWhileSlowReadersHoldTheBudget) {
  ScratchDir small;
  small.write("one/A.java", "class A {}\n");
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_MEMORY_BUDGET", "8388608"},
                                                        {"VEXA_ADAPTER_LOOP_FILL", "1"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  std::vector<std::unique_ptr<SlowClient>> readers;
  for (int c = 0; c < 8; ++c) {
    readers.push_back(std::make_unique<SlowClient>(service.port(), map_line(root())));
    ASSERT_TRUE(readers.back()->is_connected());
  }
  for (auto& reader : readers) ASSERT_TRUE(reader->wait_for_answer_start(60s));
  const std::string warmup =
      request_line("system.warmup", R"({"path":)" + json_text(small.at("one")) + "}", "r-warm") +
      "\n";
  for (const std::string& line : {map_line(small.at("one"), "r-small"), warmup}) {
    SCOPED_TRACE(line);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_ok(read_answer(service.port(), line, 10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  }
}

// The write timeout counts what the client takes: the socket's buffers hold megabytes, and a
// client that reads a little at a time empties them long before the socket has room again.
TEST_F(LargeMaps, AClientThatReadsSlowlyButSteadilyIsNotTimedOut) {
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_WRITE_TIMEOUT_MS", "2000"},
                                                        {"VEXA_ADAPTER_ANSWER_WINDOW", "65536"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::string whole = read_answer(service.port(), map_line(root()));
  ASSERT_TRUE(is_ok(whole)) << whole.substr(0, 300);
  SlowClient slow(service.port(), map_line(root()));
  ASSERT_TRUE(slow.wait_for_answer_start(60s));
  std::string received;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(200ms);
    received += slow.read_some(16 << 10);
  }
  received += slow.read_rest();
  EXPECT_TRUE(received == whole + "\n") << received.size() << " bytes of " << whole.size() + 1;
  EXPECT_EQ(service.stderr_text(), "");
}

TEST(AnswerAmplification, AHugeAnswerFromOneFileCostsAWindowNotItsSize) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  ScratchDir dir;
  std::string content;
  for (int i = 0; i < 800000; ++i) content += "class A {\n";
  dir.write("A.java", content);
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_ANSWER_WINDOW", "262144"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::uint64_t start_kib = status_kib(service.pid(), "VmHWM");
  const std::string answer = read_answer(service.port(), map_line(dir.path().string()));
  ASSERT_TRUE(is_ok(answer)) << answer.substr(0, 300);
  EXPECT_GT(answer.size(), std::size_t{36} << 20);
  EXPECT_THAT(answer, testing::EndsWith(R"({"line":800000,"name":"A","signature":"class A {"}],)"
                                        R"("methods":[],"path":"A.java"}],"language":"java",)"
                                        R"("root":)" + json_text(dir.path().string()) +
                                        R"(},"error":null,"fallback_used":false,)"
                                        R"("cost":{"duration_ms":1}})"));
  // The file itself is read once whole, to check it; the answer is made a window at a time.
  EXPECT_LT(status_kib(service.pid(), "VmHWM"), start_kib + (std::uint64_t{32} << 10));
}

// Lines whose payloads decode to large trees: each waits until its tree fits the budget, and
// one that can never fit is answered as out of memory.
TEST(PayloadTrees, WaitForTheBudgetOrAreRefusedWhenTheyCanNeverFit) {
  ScratchDir dir;
  dir.write("tree/A.java", "class A {}\n");
  std::string pad = R"(,"pad":[0)";
  for (int i = 0; i < (4 << 20) - 1; ++i) pad += ",0";
  pad += "]";
  {
    ServiceProcess small(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_MEMORY_BUDGET", "16777216"}}});
    ASSERT_TRUE(small.start()) << small.stderr_text();
    EXPECT_EQ(read_answer(small.port(), map_line(dir.at("tree"), "r-big", pad)),
              R"({"version":"v0","request_id":"r-big","trace_id":"t-1","status":"error",)"
              R"("data":null,"error":{"code":"COMMON_INTERNAL","message":"out of memory: the )"
              R"(payload needs more than the whole memory budget","retryable":true,)"
              R"("node":"Adapter","details":{}},"fallback_used":false,"cost":{"duration_ms":0}})");
  }
  constexpr int k_clients = 6;
  // The clients go to the loops in turn, so that their lines are read at once and their trees
  // wait for the budget together.
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_MEMORY_BUDGET", "100663296"},
                                                        {"VEXA_ADAPTER_LOOP_FILL", "1"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::uint64_t start_kib = status_kib(service.pid(), "VmHWM");
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  const auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < k_clients; ++c) {
    clients.emplace_back([&, c] {
      const std::string id = "r-" + std::to_string(c);
      const std::string answer = read_answer(service.port(), map_line(dir.at("tree"), id, pad));
      if (is_ok(answer) && answer.find(R"("request_id":")" + id + "\"") != std::string::npos) {
        ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), k_clients) << service.stderr_text();
  if (k_sanitized) return;
  // A request first in line that sees nothing given back for a second goes ahead past the
  // limit, one at a time: where the trees take longer than that each to build (a loaded
  // machine), every waiter may go ahead in turn, and the peak says nothing about the wait.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed >= k_clients * std::chrono::seconds(1)) {
    GTEST_SKIP() << "the trees took "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                 << " ms: longer than the budget lets waiters wait";
  }
  // Six lines of 8 MiB with a tree of about 34 MB each, built at once, would be 250 MB.
  EXPECT_LT(status_kib(service.pid(), "VmHWM"), start_kib + (std::uint64_t{160} << 10));
}

// With the address space it may map bounded (RLIMIT_AS) and the budget set above it, so that
// allocations do fail: each request hit is answered as out of memory, or its connection ends
// with a line saying so, and the service goes on.
TEST(OutOfMemory, RunningOutOfAddressSpaceEndsOnlyTheRequestsItHits) {
  if (k_sanitized) GTEST_SKIP() << "a sanitizer maps far more address space than any such limit";
  ScratchDir dir;
  dir.write("tree/A.java", "class A {}\n");
  // Payloads are decoded on the loops: a loop per client, the clients given to them in turn,
  // makes all eight decode at once on a machine of any size, and so reach the limit.
  constexpr int k_clients = 8;
  ServiceProcess service(
      ADAPTER_BINARY,
      ServiceOptions{.environment = {{"VEXA_ADAPTER_MEMORY_BUDGET", std::to_string(8ULL << 30)},
                                     {"VEXA_ADAPTER_LOOPS", std::to_string(k_clients)},
                                     {"VEXA_ADAPTER_LOOP_FILL", "1"}},
                     .address_space_limit = std::uint64_t{3} << 29});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  std::string pad = R"(,"pad":[0)";
  for (int i = 0; i < (16 << 20) - 1; ++i) pad += ",0";
  pad += "]";
  std::atomic<int> answered{0};
  std::atomic<int> out_of_memory{0};
  std::atomic<int> closed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < k_clients; ++c) {
    clients.emplace_back([&, c] {
      LoopbackClient client(service.port());
      const std::string id = "r-" + std::to_string(c);
      if (!client.send(map_line(dir.at("tree"), id, pad))) {
        ++closed;
        return;
      }
      const std::optional<std::string> answer = client.read_line(120s);
      if (!answer) {
        if (client.wait_for_close(1s)) ++closed;
        return;
      }
      if (answer->find(R"("message":"out of memory")") != std::string::npos) {
        ++out_of_memory;
      } else if (is_ok(*answer) && answer->find(id) != std::string::npos) {
        ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered + out_of_memory + closed, k_clients);
  // The limit was reached: some requests failed for want of memory.
  EXPECT_GT(out_of_memory + closed, 0) << service.stderr_text();
  if (closed > 0) {
    EXPECT_THAT(service.stderr_text(), HasSubstr(": out of memory\n"));
  }
  EXPECT_TRUE(is_ok(read_answer(service.port(), request_line("system.health") + "\n")));
  EXPECT_TRUE(is_ok(read_answer(service.port(), map_line(dir.at("tree")))));
  EXPECT_FALSE(service.wait_for_exit(0ms).has_value());
}

// Heavy actions may take every thread of the pool but one, which stays for light ones.
TEST(FairWorkers, APatchIsAnsweredWhileTwiceAsManyMapsAsProcessorsRun) {
  ScratchDir dir;
  write_tree(dir, "tree", 300, 150);
  dir.write("Small.java", "class Small { int x = 0; }\n");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const unsigned heavy = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<LoopbackClient>> mappers;
  for (unsigned i = 0; i < heavy; ++i) {
    mappers.push_back(std::make_unique<LoopbackClient>(service.port()));
    ASSERT_TRUE(mappers.back()->send(map_line(dir.at("tree"), "m") + map_line(dir.at("tree"), "m")));
  }
  LoopbackClient patcher(service.port());
  ASSERT_TRUE(patcher.send(request_line("patch.apply",
                                        R"({"target":)" + json_text(dir.at("Small.java")) +
                                            R"(,"search_replace_blocks":[{"search":"x = 0",)"
                                            R"("replace":"x = 1"}]})",
                                        "patch") +
                           "\n"));
  const std::optional<std::string> patched = patcher.read_line(60s);
  ASSERT_TRUE(patched.has_value());
  EXPECT_THAT(*patched, HasSubstr(R"("replacements":1)"));
  // Had it queued behind them, most maps would have been answered first.
  std::size_t answered = 0;
  for (auto& mapper : mappers) {
    if (mapper->read_line(0ms)) ++answered;
  }
  EXPECT_LT(answered, heavy / 2);
  for (std::size_t m = 0; m < mappers.size(); ++m) {
    for (int i = 0; i < 2; ++i) {
      const std::optional<std::string> map = mappers[m]->read_line(120s);
      // Enough to tell a stalled answer from a dropped connection or a service that is gone.
      ASSERT_TRUE(map.has_value())
          << "map " << i + 1 << " of client " << m + 1 << " of " << heavy << ": "
          << mappers[m]->pending_bytes() << " bytes of it came ("
          << unread_bytes(mappers[m]->native_handle()).value_or(0)
          << " more wait unread in the kernel), connection "
          << (mappers[m]->is_closed() ? "closed" : "open") << ", service "
          << (service.wait_for_exit(0ms).has_value() ? "ended" : "running")
          << "; its errors:\n" << service.stderr_text() << "the kernel's view:\n"
          << connection_of(mappers[m]->local_port());
      EXPECT_TRUE(is_ok(*map));
    }
  }
}

}  // namespace
}  // namespace adapter::testing_support
