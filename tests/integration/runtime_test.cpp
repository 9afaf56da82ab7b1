// The service under load and abuse: many connections, pipelining, held lines, stop signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter {
namespace {

using testing::HasSubstr;
using testing_support::LoopbackClient;
using testing_support::minor_faults;
using testing_support::request_line;
using testing_support::ScratchDir;
using testing_support::ServiceOptions;
using testing_support::ServiceProcess;
using testing_support::status_kib;
using namespace std::chrono_literals;

std::string id_of(std::string_view id) { return R"("request_id":")" + std::string(id) + "\""; }

void raise_open_files_limit_for(std::uint64_t descriptors) {
  const std::uint64_t limit = testing_support::raise_open_files_limit();
  if (limit < descriptors) GTEST_SKIP() << "open-files limit " << limit;
}

TEST(EventLoops, APipeliningClientCannotStarveAnotherConnectionOnItsLoop) {
  constexpr int k_pipelined = 100000;
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_LOOPS", "1"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  LoopbackClient busy(service.port());
  std::atomic<bool> sent{false};
  // The lines go out from their own thread: the service stops reading them while their
  // answers are not read, and the sender then waits.
  std::thread sender([&] {
    std::string lines;
    for (int i = 0; i < k_pipelined; ++i) {
      lines += request_line("system.health", "null", "p" + std::to_string(i)) + "\n";
    }
    EXPECT_TRUE(busy.send(lines));
    sent = true;
  });
  LoopbackClient other(service.port());
  for (int i = 0; i < 20; ++i) {
    const std::string id = "o" + std::to_string(i);
    ASSERT_TRUE(other.send(request_line("system.health", "null", id) + "\n"));
    EXPECT_THAT(other.read_line(10s).value_or("<no answer>"), HasSubstr(id_of(id)));
  }
  for (int i = 0; i < k_pipelined; ++i) {
    const std::optional<std::string> answer = busy.read_line(30s);
    ASSERT_TRUE(answer) << "no answer for line " << i;
    ASSERT_THAT(*answer, HasSubstr(id_of("p" + std::to_string(i))));
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(service.stderr_text(), "");
}

// The thread of the service that ran longest while `clients` each had 2,000 health requests
// answered, pipelined, and whether it ran more than four times as long as any other. With a
// few hundred, a millisecond or two of another thread's (an accept, a timer) on a loaded
// machine was enough to make the loop's share look shared.
struct BusiestThread {
  pid_t thread = 0;
  bool alone = false;
};
BusiestThread busiest_thread_answering(const ServiceProcess& service,
                                       const std::vector<LoopbackClient*>& clients) {
  constexpr int k_lines = 2000;
  std::string lines;
  for (int i = 0; i < k_lines; ++i) lines += request_line("system.health") + "\n";
  const std::map<pid_t, std::uint64_t> before = testing_support::thread_run_times(service.pid());
  for (LoopbackClient* client : clients) EXPECT_TRUE(client->send(lines));
  for (LoopbackClient* client : clients) {
    for (int i = 0; i < k_lines; ++i) {
      if (!client->read_line(10s)) {
        ADD_FAILURE() << "no answer for line " << i;
        return {};
      }
    }
  }
  std::vector<std::pair<std::uint64_t, pid_t>> ran;
  for (const auto& [thread, time] : testing_support::thread_run_times(service.pid())) {
    const auto earlier = before.find(thread);
    ran.emplace_back(time - (earlier == before.end() ? 0 : earlier->second), thread);
  }
  std::sort(ran.rbegin(), ran.rend());
  if (ran.empty()) return {};
  return {ran[0].second, ran.size() < 2 || ran[0].first > 4 * ran[1].first};
}

// Eight connections share a loop before the next loop takes one, and a place that a closed
// connection leaves is taken again; with connections handed to the loops in turn, eight would
// have run on all four.
TEST(EventLoops, NewConnectionsFillALoopBeforeTheNextTakesAny) {
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_LOOPS", "4"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  std::vector<std::unique_ptr<LoopbackClient>> first;
  std::vector<LoopbackClient*> first_clients;
  for (int i = 0; i < 8; ++i) {
    first.push_back(std::make_unique<LoopbackClient>(service.port()));
    first_clients.push_back(first.back().get());
  }
  const BusiestThread filled = busiest_thread_answering(service, first_clients);
  EXPECT_TRUE(filled.alone) << "the eight connections ran on more than one loop";

  LoopbackClient ninth(service.port());
  const BusiestThread next = busiest_thread_answering(service, {&ninth});
  EXPECT_TRUE(next.alone);
  EXPECT_NE(next.thread, filled.thread) << "the ninth connection went to the full loop";

  // The loop sees the end a moment after the client closes: until then the place is not free.
  first.back().reset();
  bool refilled = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !refilled && std::chrono::steady_clock::now() < until;) {
    LoopbackClient replacement(service.port());
    const BusiestThread again = busiest_thread_answering(service, {&replacement});
    refilled = again.alone && again.thread == filled.thread;
    if (!refilled) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refilled) << "a connection after one on the full loop closed went elsewhere";
  EXPECT_EQ(service.stderr_text(), "");
}

// With the default fill a light client shares its loop with clients that send long lines. A
// line of many small blocks takes far longer to decode than to read, and its loop would spend
// that time on it (a second for 60 MiB); the loop must only read it.
TEST(EventLoops, ALongLineIsDecodedOffTheLoopThatReadsIt) {
  ScratchDir project;
  const std::string target = project.write("Main.java", "class Main {}\n");
  std::string blocks;
  while (blocks.size() < (std::size_t{4} << 20)) blocks += R"({"search":"q","replace":"x"},)";
  blocks.pop_back();
  const std::string heavy_line = request_line(
      "patch.apply",
      R"({"target":")" + target + R"(","search_replace_blocks":[)" + blocks + "]}", "heavy");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  LoopbackClient light(service.port());
  LoopbackClient heavy(service.port());
  const BusiestThread loop = busiest_thread_answering(service, {&light});
  ASSERT_TRUE(loop.alone);
  const std::map<pid_t, std::uint64_t> before = testing_support::thread_run_times(service.pid());
  ASSERT_TRUE(heavy.send(heavy_line + "\n"));
  const std::string answer = heavy.read_line(120s).value_or("<no answer>");
  EXPECT_THAT(answer, HasSubstr(id_of("heavy")));
  EXPECT_THAT(answer, HasSubstr("TESSMEND_SEARCH_MISS"));
  std::uint64_t on_loop = 0;
  std::uint64_t most_elsewhere = 0;
  for (const auto& [thread, time] : testing_support::thread_run_times(service.pid())) {
    const auto earlier = before.find(thread);
    const std::uint64_t ran = time - (earlier == before.end() ? 0 : earlier->second);
    if (thread == loop.thread) {
      on_loop = ran;
    } else {
      most_elsewhere = std::max(most_elsewhere, ran);
    }
  }
  // Reading the line is a small part of what decoding it takes.
  EXPECT_LT(on_loop, most_elsewhere / 3) << "the loop ran " << on_loop << " ns";
  // And the light client's loop still answers it.
  ASSERT_TRUE(light.send(request_line("system.health", "null", "light") + "\n"));
  EXPECT_THAT(light.read_line().value_or("<no answer>"), HasSubstr(id_of("light")));
  EXPECT_EQ(service.stderr_text(), "");
}

TEST(EventLoops, AnswersBlockingAndInMemoryRequestsInRequestOrder) {
  ScratchDir project;
  project.write("src/Main.java", "class Main {}\n");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::string warmup = R"({"project_root":)" "\"" + project.path().string() + "\"}";
  std::string lines;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "r" + std::to_string(i);
    lines += (i % 3 == 0 ? request_line("system.warmup", warmup, id)
                         : request_line("system.health", "null", id)) +
             "\n";
  }
  LoopbackClient client(service.port());
  ASSERT_TRUE(client.send(lines));
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(client.read_line().value_or("<no answer>"), HasSubstr(id_of("r" + std::to_string(i))));
  }
}

TEST(MemoryBudget, UnfinishedLinesWaitForRoomInsteadOfGrowingTogether) {
  constexpr int k_clients = 8;
  constexpr std::size_t k_line = std::size_t{16} << 20;
  ServiceProcess service(
      ADAPTER_BINARY,
      ServiceOptions{.environment = {{"VEXA_ADAPTER_MEMORY_BUDGET", std::to_string(4 << 20)}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::uint64_t start_kib = status_kib(service.pid(), "VmHWM");
  const std::string line(k_line, 'x');
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int c = 0; c < k_clients; ++c) {
    clients.push_back(std::make_unique<LoopbackClient>(service.port()));
  }
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int c = 0; c < k_clients; ++c) {
    senders.emplace_back([&, c] {
      // All lines are in flight at once; the budget lets one line at a time grow past it.
      if (!clients[c]->send(line) || !clients[c]->send("\n")) return;
      if (clients[c]->read_line(60s).value_or("").find("invalid json request") !=
          std::string::npos) {
        ++answered;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(answered, k_clients);
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow memory grows with every byte touched";
#endif
  // Eight such lines together would take 128 MiB and more.
  const std::uint64_t peak_kib = status_kib(service.pid(), "VmHWM");
  EXPECT_LT(peak_kib - start_kib, std::uint64_t{64} << 10) << "peak " << peak_kib << " KiB";
}

TEST(MemoryBudget, ALineAloneMayOutgrowTheBudget) {
  ServiceProcess service(
      ADAPTER_BINARY,
      ServiceOptions{.environment = {{"VEXA_ADAPTER_MEMORY_BUDGET", std::to_string(1 << 20)}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  LoopbackClient client(service.port());
  ASSERT_TRUE(client.send(request_line("system.health", "\"" + std::string(3 << 20, 'p') + "\"",
                                       "r-long") + "\n"));
  EXPECT_THAT(client.read_line(30s).value_or("<no answer>"), HasSubstr(id_of("r-long")));
}

TEST(LineTimeout, EndsOnlyConnectionsHoldingAnUnfinishedLine) {
  ServiceProcess service(
      ADAPTER_BINARY, ServiceOptions{.environment = {{"VEXA_ADAPTER_LINE_TIMEOUT_MS", "300"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  LoopbackClient idle(service.port());
  LoopbackClient answered(service.port());
  ASSERT_TRUE(answered.send(request_line("system.health", "null", "r-first") + "\n"));
  ASSERT_TRUE(answered.read_line());
  LoopbackClient partial(service.port());
  ASSERT_TRUE(partial.send(R"({"version":"v0","request_id")"));
  EXPECT_TRUE(partial.wait_for_close(20s));
  EXPECT_TRUE(service.wait_for_stderr("connection error from 127.0.0.1:" +
                                      std::to_string(partial.local_port()) +
                                      ": request line timed out\n"))
      << service.stderr_text();
  // Both others have been idle longer than the timeout by now, between lines.
  for (LoopbackClient* client : {&idle, &answered}) {
    ASSERT_TRUE(client->send(request_line("system.health", "null", "r-later") + "\n"));
    EXPECT_THAT(client->read_line().value_or("<no answer>"), HasSubstr(id_of("r-later")));
  }
  const std::string errors = service.stderr_text();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST(GracefulStop, FinishesRequestsInProgressAndExitsZero) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ScratchDir work;
    std::string content;
    for (int i = 0; i < 20000; ++i) content += "int a" + std::to_string(i) + " = 0;\n";
    work.write("Big.java", content);
    ServiceProcess service(ADAPTER_BINARY, ServiceOptions{.working_directory = work.path()});
    ASSERT_TRUE(service.start()) << service.stderr_text();
    LoopbackClient idle(service.port());
    LoopbackClient partial(service.port());
    ASSERT_TRUE(partial.send(R"({"version":)"));
    LoopbackClient patching(service.port());
    // One write: once the first answer is back, the patch line has been read too.
    ASSERT_TRUE(patching.send(
        request_line("system.health", "null", "r-before") + "\n" +
        request_line("patch.apply",
                     R"({"target":"Big.java","search_replace_blocks":[{"search":" = 0;",)"
                     R"("replace":" = 1;"}]})",
                     "r-patch") +
        "\n"));
    ASSERT_THAT(patching.read_line().value_or(""), HasSubstr(id_of("r-before")));
    ASSERT_EQ(::kill(service.pid(), signal), 0);
    const std::string answer = patching.read_line(10s).value_or("<no answer>");
    EXPECT_THAT(answer, HasSubstr(id_of("r-patch")));
    EXPECT_THAT(answer, HasSubstr(R"("replacements":20000)"));
    EXPECT_TRUE(idle.wait_for_close());
    EXPECT_TRUE(partial.wait_for_close());
    // Well before the stop's deadline: nothing is left to wait for once the patch is answered.
    EXPECT_EQ(service.wait_for_exit(5s), 0);
    EXPECT_EQ(service.stderr_text(),
              "vexa_adapter stopping: signal " + std::to_string(signal) + "\n");
    EXPECT_EQ(work.read("Big.java").find(" = 0;"), std::string::npos);
  }
}

// The service's resident memory once it has answered one request and is idle again.
std::uint64_t idle_rss_kib(const ServiceProcess& service) {
  LoopbackClient warm(service.port());
  EXPECT_TRUE(warm.send(request_line("system.health") + "\n"));
  EXPECT_TRUE(warm.read_line());
  return status_kib(service.pid(), "VmRSS");
}

// Its resident memory once it is at most `bound_kib`, or after 10 s: memory goes back within a
// few checks, and a loaded machine gets a generous while.
std::uint64_t rss_kib_coming_down_to(const ServiceProcess& service, std::uint64_t bound_kib) {
  std::uint64_t rss_kib = 0;
  for (int tries = 0; tries < 100; ++tries) {
    rss_kib = status_kib(service.pid(), "VmRSS");
    if (rss_kib <= bound_kib) break;
    std::this_thread::sleep_for(100ms);
  }
  return rss_kib;
}

TEST(MemoryReturn, RssComesBackAfterABurstOfConnections) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The service is built like this test, and a sanitizer's allocator holds freed memory back.
  GTEST_SKIP() << "the sanitizer's allocator does not give memory back";
#endif
  constexpr int k_connections = 2000;
  raise_open_files_limit_for(k_connections + 200);
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::uint64_t idle_kib = idle_rss_kib(service);
  {
    // Each connection holds part of a line for a while, then finishes it and leaves.
    const std::string part(32 << 10, 'x');
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int c = 0; c < k_connections; ++c) {
      clients.push_back(std::make_unique<LoopbackClient>(service.port()));
      ASSERT_TRUE(clients.back()->send(part)) << "connection " << c;
    }
    for (auto& client : clients) {
      ASSERT_TRUE(client->send("\n"));
      ASSERT_TRUE(client->read_line());
    }
  }
  const std::uint64_t rss_kib = rss_kib_coming_down_to(service, idle_kib + idle_kib / 5 + 2048);
  EXPECT_LE(rss_kib, idle_kib + idle_kib / 5 + 2048) << "idle " << idle_kib << " KiB";
}

// Connections that end without a word leave what they held in their loops' arenas, where the
// allocator's trim does not reach it unless each loop frees a large block too: 10,000 such
// connections left 28 MiB where 9 came back before.
TEST(MemoryReturn, RssComesBackAfterIdleConnectionsLeave) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not give memory back";
#endif
  constexpr int k_connections = 4000;
  raise_open_files_limit_for(k_connections + 200);
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::uint64_t idle_kib = idle_rss_kib(service);
  std::uint64_t held_kib = 0;
  {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int c = 0; c < k_connections; ++c) {
      clients.push_back(std::make_unique<LoopbackClient>(service.port()));
    }
    // Every connection is on its loop once one more is answered after them.
    LoopbackClient last(service.port());
    ASSERT_TRUE(last.send(request_line("system.health") + "\n"));
    ASSERT_TRUE(last.read_line());
    std::this_thread::sleep_for(500ms);
    held_kib = status_kib(service.pid(), "VmRSS");
  }
  ASSERT_GT(held_kib, idle_kib + (4 << 10)) << "the connections took too little to tell";
  // At least half of what they took comes back.
  const std::uint64_t bound_kib = idle_kib + (held_kib - idle_kib) / 2;
  const std::uint64_t rss_kib = rss_kib_coming_down_to(service, bound_kib);
  EXPECT_LE(rss_kib, bound_kib) << "idle " << idle_kib << " KiB, held " << held_kib << " KiB";
}

// A warm-up that lists many files makes as many small blocks on whichever pool thread runs it,
// each thread with its own arena of the allocator; freed, they stayed with the process: 30
// warm-ups of 400,000 files, one at a time, held 1 GB.
TEST(MemoryReturn, RssComesBackAfterLargeAnswers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not give memory back";
#endif
  constexpr int k_files = 20000;
  constexpr int k_clients = 4;
  constexpr int k_rounds = 6;
  ScratchDir dir;
  const std::string long_name(80, 'N');
  for (int i = 0; i < k_files; ++i) {
    dir.write("tree/p" + std::to_string(i % 100) + "/" + long_name + std::to_string(i) + ".java",
              "");
  }
  // Too small to remember the tree: every warm-up lists every file as changed.
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_REGISTRY_BYTES", "1"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::uint64_t idle_kib = idle_rss_kib(service);
  const std::string line =
      request_line("system.warmup", R"({"path":")" + dir.at("tree") + R"("})") + "\n";
  std::vector<std::thread> clients;
  std::atomic<int> listed{0};
  for (int c = 0; c < k_clients; ++c) {
    clients.emplace_back([&] {
      LoopbackClient client(service.port());
      for (int round = 0; round < k_rounds; ++round) {
        if (!client.send(line)) return;
        const std::optional<std::string> answer = client.read_line(60s);
        if (answer && answer->size() > (std::size_t{1} << 20)) ++listed;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(listed.load(), k_clients * k_rounds);
  const std::uint64_t rss_kib = rss_kib_coming_down_to(service, idle_kib + (16 << 10));
  EXPECT_LE(rss_kib, idle_kib + (16 << 10)) << "idle " << idle_kib << " KiB";
}

// Long lines one after another take the storage of the one before: storage mapped and faulted
// in afresh for every line takes the process's address-space lock each time, and the loops
// then wait for one another on it.
TEST(MemoryReturn, LongLinesReuseTheStorageOfTheLineBefore) {
  ServiceProcess service(ADAPTER_BINARY, ServiceOptions{.environment = {{"VEXA_ADAPTER_LOOPS", "1"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::string line =
      request_line("system.health", R"({"pad":")" + std::string(200 << 10, 'x') + R"("})") + "\n";
  LoopbackClient client(service.port());
  ASSERT_TRUE(client.send(line));
  ASSERT_THAT(client.read_line().value_or(""), HasSubstr(R"("status":"ok")"));
  constexpr int k_lines = 40;
  const std::uint64_t before = minor_faults(service.pid());
  for (int i = 0; i < k_lines; ++i) {
    ASSERT_TRUE(client.send(line));
    ASSERT_THAT(client.read_line().value_or(""), HasSubstr(R"("status":"ok")")) << "line " << i;
  }
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "each line is decoded on whichever pool thread is free, and the thread "
                  "sanitizer's shadow memory faults in with every thread's first touches";
#endif
  // Fresh storage would fault in at least a line's 50 pages for each: 2,000 or more.
  EXPECT_LT(minor_faults(service.pid()) - before, 500u);
}

}  // namespace
}  // namespace adapter
