/*
 * Runs the load generator as a child process against a live service and checks its exit status and
 * the text it prints. The fixture starts a service and writes a small Java source into a scratch
 * directory for each test. A table of cases then goes through one helper that adds the service's
 * port, and another that spawns the program, waits for it and reads back its two output files. The
 * cases share one service, so the state an earlier case leaves behind is there for the later ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

extern char** environ;

namespace adapter::testing_support {
namespace {

using ::testing::HasSubstr;

struct LoadRun {
  // Stays -1 when the spawn fails or a signal ends the child, a value no case expects, so such a
  // run fails the status check.
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs vexa_load to its end; its own --timeout bounds the wait.
LoadRun run_load(const ScratchDir& dir, std::vector<std::string> args) {
  // Goes first because argv[0] serves both as the program's name and as the path that posix_spawn
  // runs, without a PATH search.
  args.insert(args.begin(), ADAPTER_LOAD_BINARY);
  args.push_back("--timeout");
  args.push_back("20");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change from here until
  // the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out_path = dir.at("load.out");
  const std::string err_path = dir.at("load.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
  // parent sits in waitpid. O_TRUNC drops the text of the previous case, which used the same
  // names.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  LoadRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exit_status = WEXITSTATUS(status);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after the wait, when the child has written all it will write.
  run.out = dir.read("load.out");
  run.err = dir.read("load.err");
  return run;
}

class VexaLoad : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no case meets a service that
    // did not start.
    ASSERT_TRUE(service_.start()) << service_.stderr_text();
    dir_.write("src/Main.java",
               "public class Main {\n  public static void main(String[] args) {\n  }\n}\n");
  }
  std::vector<std::string> against_service(std::vector<std::string> args) const {
    // Put in front, so that a case's own options come later: the case of the unused port passes a
    // second --port and needs that one to win.
    args.insert(args.begin(), {"--port", std::to_string(service_.port()), "--kv"});
    return args;
  }
  ServiceProcess service_{ADAPTER_BINARY};
  ScratchDir dir_;
};

TEST_F(VexaLoad, ExitsZeroOnlyWhenEveryAnswerIsRight) {
  const std::string root = dir_.at("src");
  const std::string health = R"({"version":"v0","request_id":"raw","trace_id":"t","source":"s",)"
                             R"("target":"repo","action":"system.health","payload":null})";
  // The expected counts are connections times requests: 4 connections with 50 requests each give
  // answered=200, and 2 with 5 each give wrong=10.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_status;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  };
  // In this order: the first needs a service that has not been warmed up yet.
  const Case cases[] = {
      {"graph.calls before any warm-up is refused, so its answers are wrong",
       {"--mix", "calls", "--requests", "3"},
       1,
       "wrong=3 missing=0",
       "wrong answer (status is not ok)"},
      {"a mix with malformed lines, pipelined on several threads",
       {"--connections", "4", "--requests", "50", "--inflight", "4", "--threads", "2", "--mix",
        "health:2,calls,map,lookup,malformed", "--root", root, "--warmup", root, "--pid",
        std::to_string(service_.pid())},
       0,
       "answered=200 ",
       ""},
      {"an expected text that no answer holds",
       {"--connections", "2", "--requests", "5", "--expect", "no such text"},
       1,
       "wrong=10 missing=0",
       "wrong answer (the expected text is missing)"},
      {"a raw line with its expected text",
       {"--raw", health, "--expect", R"("request_id":"raw","trace_id":"t","status":"ok")",
        "--requests", "20", "--inflight", "8"},
       0,
       "answered=20 ",
       ""},
      {"idle connections held and closed",
       {"--connections", "20", "--idle", "0.2", "--pid", std::to_string(service_.pid())},
       0,
       "bytes_per_connection=",
       ""},
      {"a port where nothing listens",
       {"--port", std::to_string(pick_free_port()), "--connections", "3"},
       1,
       "connect_failures=3",
       "connect: Connection refused"},
      {"an unknown action in the mix", {"--mix", "health,nothing"}, 2, "", "bad --mix entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LoadRun run = run_load(dir_, against_service(c.args));
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.out));
    EXPECT_THAT(run.err, HasSubstr(c.err));
    // Failing cases name their own counts in the expected output, so the zero counts are asked of
    // successful runs alone.
    if (c.exit_status == 0) {
      EXPECT_THAT(run.out, HasSubstr("wrong=0 missing=0"));
    }
  }
}

}  // namespace
}  // namespace adapter::testing_support
