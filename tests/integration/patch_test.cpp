/*
 * Starts the service binary in a scratch directory, sends it patch.apply requests over loopback
 * connections, and compares both the answer lines and the files left on disk with expected text.
 * The string builders at the top make the payloads and the whole expected lines, so the order of
 * keys in an answer counts too. The fixture gives each test its own service process, and ask()
 * makes one round trip on a connection. The concurrency tests put more clients, a forked reader or
 * a writing thread beside the service, and judge mainly by the answers and the final file content.
 * The attribute tests also compare what the service wrote to stderr.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Makes a payload with exactly one block. json_text supplies the quotes and escapes, so a search
// text may hold line feeds; cases that need another shape write their JSON out by hand.
std::string patch_payload(std::string_view target, std::string_view search,
                          std::string_view replace) {
  return R"({"target":)" + json_text(target) + R"(,"search_replace_blocks":[{"search":)" +
         json_text(search) + R"(,"replace":)" + json_text(replace) + "}]}";
}

// The full success line, compared as one string. The backup name is passed in rather than derived
// from the target, so each test states both names itself.
std::string applied(std::string_view target, std::string_view backup, int replacements) {
  return ok_line(R"({"backup_file":)" + json_text(backup) + R"(,"replacements":)" +
                 std::to_string(replacements) + R"(,"target_file":)" + json_text(target) + "}");
}

// code_and_message is pasted in as raw JSON: it starts with the quoted value of "code" and goes on
// with further members, so callers supply the quotes and commas. Only target and search are
// encoded here.
std::string patch_error(std::string_view code_and_message, std::string_view target,
                        std::string_view search) {
  return error_line(R"({"code":)" + std::string(code_and_message) + R"(,"details":{"file":)" +
                    json_text(target) + R"(,"search_excerpt":)" + json_text(search) + "}}");
}

// Expected when the file could be read but does not hold the search text. It is marked not
// retryable, whereas apply_failed is retryable.
std::string search_miss(std::string_view target, std::string_view search) {
  return patch_error(R"("TESSMEND_SEARCH_MISS","message":"search block not found in target )"
                     R"(file","retryable":false,"node":"Execute")",
                     target, search);
}

// The prefix and the error are joined before they are encoded, so the message is one JSON string
// whatever characters the error holds.
std::string apply_failed(std::string_view error, std::string_view target, std::string_view search) {
  return patch_error(R"("TESSMEND_APPLY_FAILED","message":)" +
                         json_text("patch apply failed: " + std::string(error)) +
                         R"(,"retryable":true,"node":"Execute")",
                     target, search);
}

// Refusals with the node "Adapter" have empty details; those with the node "Execute" name the file
// and the search text.
const std::string k_missing_target = error_line(
    R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.target","retryable":false,)"
    R"("node":"Adapter","details":{}})");
// Expected for an empty array. An element 0 that is there but is not an object gets k_empty_search
// instead, as the table below shows.
const std::string k_missing_blocks = error_line(
    R"({"code":"COMMON_BAD_REQUEST","message":"missing payload.search_replace_blocks[0]",)"
    R"("retryable":false,"node":"Adapter","details":{}})");
const std::string k_empty_search =
    error_line(R"({"code":"COMMON_BAD_REQUEST","message":"empty search pattern","retryable":false,)"
               R"("node":"Adapter","details":{}})");

// The service runs in a scratch working directory, so that relative targets land there.
class PatchService : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test talks to a service that did
  // not start.
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }

  // Reads just the next line, so the connection must have no earlier answer outstanding. A missing
  // answer becomes a text that fails the caller's comparison and shows up in its message. EXPECT
  // is used because ASSERT cannot return from a function that has a result.
  std::string ask(LoopbackClient& client, std::string_view payload_json) {
    EXPECT_TRUE(client.send(request_line("patch.apply", payload_json) + "\n"));
    return client.read_line().value_or("<no answer>");
  }
  // Uses a fresh connection that lasts for this one request; tests that need several requests on
  // one connection pass their own client.
  std::string ask(std::string_view payload_json) {
    LoopbackClient client(service_.port());
    return ask(client, payload_json);
  }

  // Removes the entries but not the directory itself, which is the working directory of the
  // running service.
  void clear_work_dir() {
    std::error_code ec;
    for (fs::directory_iterator it(work_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      fs::remove_all(it->path(), ec);
    }
  }

  // Must be declared before service_, whose initializer uses its path. Members are destroyed in
  // reverse, so the service object also goes before the directory does.
  ScratchDir work_;
  ServiceProcess service_{ADAPTER_BINARY, ServiceOptions{.working_directory = work_.path()}};
};

// All cases run against the same service process, one after another, each in an emptied directory.
TEST_F(PatchService, AnswersAndFilesByteForByte) {
  // The name is relative to the scratch directory. Entries in `before` must have a content, since
  // the loop below dereferences it unchecked; only `after` may use nullopt.
  struct File {
    std::string name;
    std::optional<std::string> content;  // nothing: the file must not exist
  };
  // Only the files listed in `after` are checked, so a case that leaves out the backup makes no
  // statement about it.
  struct Case {
    const char* label;
    std::vector<File> before;
    std::string payload;
    std::string answer;
    std::vector<File> after;
  };
  // The search text does occur in the file of the "conflict" case, so the refusal there comes from
  // the flag and not from a miss. The flag has to be a JSON true: as the text "true" it changes
  // nothing.
  const std::string k_conflict_payload =
      R"({"target":"Main.java","search_replace_blocks":[{"search":"x\n","replace":"y"}],)"
      R"("force_patch_conflict":true})";
  // Matches are counted left to right without overlap: "aaaa" with "aa" to "b" gives 2
  // replacements and "bb". Output is not scanned again: "aaa" with "aa" to "a" gives 1 replacement
  // and "aa", although that result contains "aa" once more. Where a file is there and the patch is
  // refused, the case also requires that no backup was made.
  const Case cases[] = {
      {"payload not an object", {}, R"([{"target":"Main.java"}])", k_missing_target, {}},
      {"empty blocks array",
       {{"Main.java", "x"}},
       R"({"target":"Main.java","search_replace_blocks":[]})",
       k_missing_blocks,
       {{"Main.java", "x"}, {"Main.java.tessmend.bak", std::nullopt}}},
      {"element 0 a text",
       {{"Main.java", "x"}},
       R"({"target":"Main.java","search_replace_blocks":["x"]})",
       k_empty_search,
       {{"Main.java", "x"}, {"Main.java.tessmend.bak", std::nullopt}}},
      {"empty search with the conflict flag",
       {{"Main.java", "x"}},
       R"({"target":"Main.java","search_replace_blocks":[{"search":"","replace":"y"}],)"
       R"("force_patch_conflict":true})",
       k_empty_search,
       {{"Main.java", "x"}, {"Main.java.tessmend.bak", std::nullopt}}},
      {"conflict",
       {{"Main.java", "x\n"}},
       k_conflict_payload,
       patch_error(R"("TESSMEND_CONFLICT","message":"simulated patch conflict",)"
                   R"("retryable":false,"node":"Execute")",
                   "Main.java", "x\n"),
       {{"Main.java", "x\n"}, {"Main.java.tessmend.bak", std::nullopt}}},
      {"conflict flag as a text",
       {{"Main.java", "x"}},
       R"({"target":"Main.java","search_replace_blocks":[{"search":"x","replace":"y"}],)"
       R"("force_patch_conflict":"true"})",
       applied("Main.java", "Main.java.tessmend.bak", 1),
       {{"Main.java", "y"}, {"Main.java.tessmend.bak", "x"}}},
      {"non-overlapping",
       {{"Main.java", "aaaa"}},
       patch_payload("Main.java", "aa", "b"),
       applied("Main.java", "Main.java.tessmend.bak", 2),
       {{"Main.java", "bb"}, {"Main.java.tessmend.bak", "aaaa"}}},
      {"replacement not searched again",
       {{"Main.java", "aaa"}},
       patch_payload("Main.java", "aa", "a"),
       applied("Main.java", "Main.java.tessmend.bak", 1),
       {{"Main.java", "aa"}, {"Main.java.tessmend.bak", "aaa"}}},
      {"line feed search in a CR LF file",
       {{"Main.java", "int a;\r\nint b;\r\n"}},
       patch_payload("Main.java", "a;\nint", "x"),
       search_miss("Main.java", "a;\nint"),
       {{"Main.java", "int a;\r\nint b;\r\n"}, {"Main.java.tessmend.bak", std::nullopt}}},
      {"deletion",
       {{"Main.java", "foo(); bar(); foo();"}},
       patch_payload("Main.java", "foo();", ""),
       applied("Main.java", "Main.java.tessmend.bak", 2),
       {{"Main.java", " bar(); "}, {"Main.java.tessmend.bak", "foo(); bar(); foo();"}}},
      {"directory part",
       {{"src/Main.java", "class Main {}\n"}},
       patch_payload("src/Main.java", "Main", "App"),
       applied("src/Main.java", "src/Main.java.tessmend.bak", 1),
       {{"src/Main.java", "class App {}\n"},
        {"src/Main.java.tessmend.bak", "class Main {}\n"},
        {"Main.java.tessmend.bak", std::nullopt}}},
      {"nonexistent target",
       {},
       patch_payload("Missing.java", "a", "b"),
       apply_failed("No such file or directory (os error 2)", "Missing.java", "a"),
       {{"Missing.java", std::nullopt}, {"Missing.java.tessmend.bak", std::nullopt}}},
      {"invalid UTF-8 target",
       {{"Main.java", "int \xC3 a;"}},
       patch_payload("Main.java", "int", "long"),
       apply_failed("stream did not contain valid UTF-8", "Main.java", "int"),
       {{"Main.java", "int \xC3 a;"}, {"Main.java.tessmend.bak", std::nullopt}}},
      {"case-sensitive",
       {{"Main.java", "Foo foo FOO"}},
       patch_payload("Main.java", "foo", "bar"),
       applied("Main.java", "Main.java.tessmend.bak", 1),
       {{"Main.java", "Foo bar FOO"}}},
      {"no final line break",
       {{"Main.java", "a\nb"}},
       patch_payload("Main.java", "b", "c"),
       applied("Main.java", "Main.java.tessmend.bak", 1),
       {{"Main.java", "a\nc"}}},
      {"only block 0 applied, even when it misses",
       {{"Main.java", "abc"}},
       R"({"target":"Main.java","search_replace_blocks":[{"search":"zzz","replace":"q"},)"
       R"({"search":"a","replace":"b"}]})",
       search_miss("Main.java", "zzz"),
       {{"Main.java", "abc"}, {"Main.java.tessmend.bak", std::nullopt}}},
      {"only block 0 applied",
       {{"Main.java", "abc"}},
       R"({"target":"Main.java","search_replace_blocks":[{"search":"a","replace":"b"},)"
       R"({"search":"b","replace":"c"}]})",
       applied("Main.java", "Main.java.tessmend.bak", 1),
       {{"Main.java", "bbc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A backup left by the case before would fail the checks that no backup exists.
    clear_work_dir();
    for (const File& file : c.before) work_.write(file.name, *file.content);
    EXPECT_EQ(ask(c.payload), c.answer);
    for (const File& file : c.after) {
      SCOPED_TRACE(file.name);
      // Existence is compared first, so that a nullopt entry fails when the file is there; content
      // is read only where some is expected.
      EXPECT_EQ(work_.exists(file.name), file.content.has_value());
      if (file.content) {
        EXPECT_EQ(work_.read(file.name), *file.content);
      }
    }
  }
}

// A target has one backup name, so the backup goes back a single step: after v1, v2, v3 it holds
// v2, and v1 is gone.
TEST_F(PatchService, SecondPatchOverwritesBackupWithInBetweenContent) {
  work_.write("src/Main.java", "v1");
  LoopbackClient client(service_.port());
  EXPECT_EQ(ask(client, patch_payload("src/Main.java", "v1", "v2")),
            applied("src/Main.java", "src/Main.java.tessmend.bak", 1));
  EXPECT_EQ(ask(client, patch_payload("src/Main.java", "v2", "v3")),
            applied("src/Main.java", "src/Main.java.tessmend.bak", 1));
  EXPECT_EQ(work_.read("src/Main.java"), "v3");
  EXPECT_EQ(work_.read("src/Main.java.tessmend.bak"), "v2");
}

TEST_F(PatchService, FailedPatchesLeaveFilesAsTheyWere) {
  // A directory at the backup name: the target stays as it was.
  work_.write("Main.java", "old");
  // The service cannot write a file under this name, which makes the backup step fail.
  fs::create_directory(work_.path() / "Main.java.tessmend.bak");
  EXPECT_EQ(ask(patch_payload("Main.java", "old", "new")),
            apply_failed("Is a directory (os error 21)", "Main.java", "old"));
  EXPECT_EQ(work_.read("Main.java"), "old");

  // The target's directory replaced by a file between two patches: nothing is written.
  work_.write("pkg/App.java", "one");
  // This patch succeeds first, so the service has already worked in pkg before the directory is
  // swapped for a file.
  EXPECT_EQ(ask(patch_payload("pkg/App.java", "one", "two")),
            applied("pkg/App.java", "pkg/App.java.tessmend.bak", 1));
  fs::rename(work_.path() / "pkg", work_.path() / "moved");
  work_.write("pkg", "now a file");
  // pkg is now a regular file, so looking up App.java beneath it fails with "Not a directory", and
  // not with "No such file".
  EXPECT_EQ(ask(patch_payload("pkg/App.java", "two", "three")),
            apply_failed("Not a directory (os error 20)", "pkg/App.java", "two"));
  EXPECT_EQ(work_.read("pkg"), "now a file");
  EXPECT_EQ(work_.read("moved/App.java"), "two");
  EXPECT_EQ(work_.read("moved/App.java.tessmend.bak"), "one");

  // Lists the whole tree, so that a temporary file left behind by a failed patch would show up as
  // an extra name.
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::recursive_directory_iterator it(work_.path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(fs::relative(it->path(), work_.path(), ec).string());
  }
  // Directory iteration has no set order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Main.java", "Main.java.tessmend.bak", "moved",
                                      "moved/App.java", "moved/App.java.tessmend.bak", "pkg"}));
}

// One file rewritten back and forth while another process keeps reading it: every read must
// see one version in full, never a truncated or mixed file.
TEST_F(PatchService, ReadersSeeOldOrNewContentInFull) {
  // "alpha" and "omega" have the same length, so both versions have the same size. One size check
  // therefore serves for both, and a mix of the two can only be found by comparing bytes.
  std::string alpha;
  std::string omega;
  for (int i = 0; i < 4000; ++i) {
    alpha += "int alpha" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    omega += "int omega" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  }
  const std::string target = work_.write("Flip.java", alpha);

  // The parent ends the reader by closing the write end of stop_pipe. The child has to close its
  // own copy of that end, or it would never see the hang-up. report_pipe carries the counts back.
  int stop_pipe[2];
  int report_pipe[2];
  ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
  // Allocated before the fork because the child must not allocate. It is larger than either
  // version, so a file that is too long is seen as such and not cut to a size that looks right.
  std::vector<char> buffer(alpha.size() * 2 + 1);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0) << std::strerror(errno);
  if (reader == 0) {
    // Only system calls from here on: the parent's other threads may hold the allocator's lock.
    ::close(stop_pipe[1]);
    long counts[2] = {0, 0};  // reads, torn reads
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // The limit on rounds and the 120 seconds below end the child even if the parent never closes
    // its end of the pipe.
    for (long round = 0; round < 10'000'000; ++round) {
      pollfd stop{stop_pipe[0], POLLIN, 0};
      // A zero timeout makes this a mere look. Nothing is ever written to the pipe: poll returns
      // nonzero once the write end is closed, as a hang-up is reported without being asked for.
      if (::poll(&stop, 1, 0) != 0) break;
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 120) break;
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      // The name must exist at every moment, so a failed open counts as a torn read, though not as
      // a read.
      if (fd < 0) {
        ++counts[1];
        continue;
      }
      std::size_t filled = 0;
      // read may return less than asked for, so it is repeated until end of file, an error or a
      // full buffer.
      for (ssize_t n; (n = ::read(fd, buffer.data() + filled, buffer.size() - filled)) > 0;) {
        filled += static_cast<std::size_t>(n);
      }
      ::close(fd);
      ++counts[0];
      const bool whole =
          filled == alpha.size() && (std::memcmp(buffer.data(), alpha.data(), filled) == 0 ||
                                     std::memcmp(buffer.data(), omega.data(), filled) == 0);
      if (!whole) ++counts[1];
    }
    // Two longs are small enough for a pipe to take in one piece, so a single read gets both. The
    // child then leaves by _exit, which skips the destructors of its copy of the fixture.
    const bool sent = ::write(report_pipe[1], counts, sizeof counts) == sizeof counts;
    ::_exit(sent ? 0 : 1);
  }
  ::close(stop_pipe[0]);
  ::close(report_pipe[1]);

  LoopbackClient client(service_.port());
  for (int i = 0; i < 100; ++i) {
    // Even rounds turn alpha into omega and odd rounds turn it back. The last round is 99, so the
    // file ends as alpha and the backup as omega, which the checks at the end rely on.
    const bool forward = i % 2 == 0;
    const std::string answer = ask(client, patch_payload("Flip.java", forward ? "alpha" : "omega",
                                                         forward ? "omega" : "alpha"));
    ASSERT_EQ(answer, applied("Flip.java", "Flip.java.tessmend.bak", 4000)) << "patch " << i;
  }
  ::close(stop_pipe[1]);
  long counts[2] = {0, 0};
  // If the child died without reporting, this read meets end of file, because the parent has
  // closed its own write end, and `reported` is false.
  const bool reported = ::read(report_pipe[0], counts, sizeof counts) == sizeof counts;
  ::close(report_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(reported);
  // Without this check a reader that never managed a read would pass as having seen no torn file.
  EXPECT_GT(counts[0], 0);
  EXPECT_EQ(counts[1], 0) << "of " << counts[0] << " reads";
  EXPECT_EQ(work_.read("Flip.java"), alpha);
  EXPECT_EQ(work_.read("Flip.java.tessmend.bak"), omega);
}

// Every connection replaces tokens of its own in one shared file at the same time; a patch that
// overwrote another one's result would leave a token unreplaced.
TEST_F(PatchService, ConcurrentConnectionsApplyEachReplacementOnce) {
  constexpr int k_connections = 16;
  constexpr int k_tokens = 6;
  // Numbers stay distinct as long as a connection has at most 100 tokens: connection 2, token 3 is
  // t203. The brackets put around a token keep <t1> from matching inside <t100>.
  auto token = [](int connection, int i) { return "t" + std::to_string(connection * 100 + i); };
  std::string content;
  std::string expected;
  for (int c = 0; c < k_connections; ++c) {
    for (int i = 0; i < k_tokens; ++i) {
      content += "<" + token(c, i) + ">\n";
      expected += "[" + token(c, i) + "]\n";
    }
  }
  work_.write("Shared.java", content);

  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int c = 0; c < k_connections; ++c) {
    clients.push_back(std::make_unique<LoopbackClient>(service_.port()));
    std::string lines;
    // All six requests go out in one send before any answer is read, so the service has requests
    // of all 16 connections to deal with together.
    for (int i = 0; i < k_tokens; ++i) {
      lines += request_line("patch.apply", patch_payload("Shared.java", "<" + token(c, i) + ">",
                                                         "[" + token(c, i) + "]")) +
               "\n";
    }
    ASSERT_TRUE(clients.back()->send(lines));
  }
  for (int c = 0; c < k_connections; ++c) {
    for (int i = 0; i < k_tokens; ++i) {
      // Each of the 96 answers is the same text, so this does not test the order of answers; that
      // every token was replaced is seen in the file.
      EXPECT_EQ(clients[c]->read_line().value_or("<no answer>"),
                applied("Shared.java", "Shared.java.tessmend.bak", 1))
          << "connection " << c << " token " << i;
    }
  }
  EXPECT_EQ(work_.read("Shared.java"), expected);
  std::error_code ec;
  // Two entries, the file and its backup: no temporary file may remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path(), ec), fs::directory_iterator()), 2);
}

// Another program appends to the file while the service patches it; it takes no part in the
// service's lock. Whatever it appended is in the file at the end, and a token is replaced
// exactly when its patch answered ok.
TEST_F(PatchService, AnOutsideWriterAppendingMeanwhileLosesNothing) {
  constexpr int k_connections = 4;
  constexpr int k_tokens = 50;
  constexpr int k_appends = 2000;
  auto token = [](int connection, int i) { return "t" + std::to_string(connection * 100 + i); };
  std::string content;
  for (int c = 0; c < k_connections; ++c) {
    for (int i = 0; i < k_tokens; ++i) content += "<" + token(c, i) + ">\n";
  }
  const std::string path = work_.write("Shared.java", content);
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> answers(k_connections);
  std::atomic<bool> patching{true};
  std::thread writer([&] {
    // Until every append is made and the patches are done, so that each patch races some.
    for (int n = 0; n < k_appends || patching.load(); ++n) {
      // Opened anew for each line, so that the append goes to whichever file has the name at that
      // moment; a descriptor kept open would stay with a file that has since been replaced.
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const std::string line = "appended " + std::to_string(n) + "\n";
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
      if (n + 1 == k_appends) patching.wait(true);
    }
  });
  {
    // The jthreads join when this scope closes, so all answers are in before `patching` is
    // cleared. c is captured by value because the loop goes on changing it.
    std::vector<std::jthread> clients;
    for (int c = 0; c < k_connections; ++c) {
      clients.emplace_back([&, c] {
        LoopbackClient client(service_.port());
        for (int i = 0; i < k_tokens; ++i) {
          answers[c].push_back(ask(client, patch_payload("Shared.java", "<" + token(c, i) + ">",
                                                         "[" + token(c, i) + "]")));
        }
      });
    }
  }
  // The store has to come before the notify: a woken wait looks at the value again and would go
  // back to sleep on true.
  patching.store(false);
  patching.notify_all();
  writer.join();

  const std::string final_content = work_.read("Shared.java");
  int lost_appends = 0;
  for (int n = 0; n < k_appends; ++n) {
    // The line feed is part of the search, so that "appended 1" is not taken as found in "appended
    // 10".
    lost_appends += final_content.find("appended " + std::to_string(n) + "\n") == std::string::npos;
  }
  EXPECT_EQ(lost_appends, 0);
  int succeeded = 0;
  for (int c = 0; c < k_connections; ++c) {
    for (int i = 0; i < k_tokens; ++i) {
      SCOPED_TRACE(token(c, i));
      const std::string& answer = answers[c][static_cast<std::size_t>(i)];
      const bool ok = answer == applied("Shared.java", "Shared.java.tessmend.bak", 1);
      succeeded += ok;
      // Only one refusal is accepted, that the file changed meanwhile; any other answer fails the
      // test.
      if (!ok) {
        EXPECT_EQ(answer, apply_failed("file changed during patch", "Shared.java",
                                       "<" + token(c, i) + ">"));
      }
      EXPECT_EQ(final_content.find("[" + token(c, i) + "]") != std::string::npos, ok);
    }
  }
  RecordProperty("patches_applied", succeeded);
  // If every patch were refused, the checks above would hold without a single replacement having
  // raced an append.
  EXPECT_GT(succeeded, 0);
}

// Extended attributes, POSIX ACLs among them, stay on the patched file and come to its backup.
// Patches of one file wait behind one another holding no thread: with more of them at once than
// the pool has threads, a patch of another file and a map are answered while the first are still
// being written, not after the pool's threads come free one by one.
TEST_F(PatchService, PatchesWaitingForTheirFileHoldUpNothingElse) {
  // Grows to just over 48 MiB, so that rewriting the file takes long enough for the small requests
  // to overtake it.
  std::string big;
  for (int i = 0; big.size() < (std::size_t{48} << 20); ++i) {
    big += "    int value" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  }
  work_.write("Big.java", "class Big {\n" + big + "}\n");
  work_.write("Small.java", "class Small { int x = 1; }\n");
  work_.write("tree/A.java", "class A {}\n");
  // hardware_concurrency may return 0 when the number is not known, hence the lower bound of 1.
  // With 8 threads, 10 big patches are sent.
  const unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
  std::vector<std::unique_ptr<LoopbackClient>> big_patches;
  for (unsigned i = 0; i < threads + 2; ++i) {
    big_patches.push_back(std::make_unique<LoopbackClient>(service_.port()));
    // Each writes the whole file again, whichever order they come in.
    ASSERT_TRUE(big_patches.back()->send(
        request_line("patch.apply", patch_payload("Big.java", "class Big {", "class Big {"),
                     "big-" + std::to_string(i)) +
        "\n"));
  }
  LoopbackClient small(service_.port());
  ASSERT_TRUE(small.send(
      request_line("patch.apply", patch_payload("Small.java", "= 1;", "= 2;"), "small") + "\n"));
  LoopbackClient map(service_.port());
  ASSERT_TRUE(map.send(request_line("repo.map", R"({"path":"tree"})", "map") + "\n"));
  // Looks, without waiting or reading, whether something has arrived on the connection, so the
  // answer is still there for read_line at the end.
  const auto answered = [](LoopbackClient& client) {
    pollfd ready{client.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  };
  // The big patches were sent first, so one of them may be done by now. More than one would mean
  // that the small request or the map had waited behind the queue.
  for (LoopbackClient* client : {&small, &map}) {
    EXPECT_THAT(client->read_line(60s).value_or("<no answer>"), HasSubstr(R"("status":"ok")"));
    const auto done = std::count_if(big_patches.begin(), big_patches.end(),
                                    [&](const auto& patch) { return answered(*patch); });
    EXPECT_LE(done, 1) << "big patches answered before";
  }
  // These run one after another on the same file, hence the longer time limit for each answer.
  for (auto& patch : big_patches) {
    EXPECT_THAT(patch->read_line(120s).value_or("<no answer>"), HasSubstr(R"("status":"ok")"));
  }
}

TEST_F(PatchService, KeepsExtendedAttributesAndAcls) {
  const std::string path = work_.write("Main.java", "old");
  // The size 6 is the length of "review" without its terminating zero, which is why the value read
  // back compares equal.
  if (::setxattr(path.c_str(), "user.origin", "review", 6, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  const bool with_acl =
      std::system(("setfacl -m u:nobody:rw " + path + " 2>/dev/null").c_str()) == 0;
  const auto attribute = [](const std::string& file, const char* name) {
    std::string value(256, '\0');
    const ssize_t n = ::getxattr(file.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n < 0 ? std::string("<none>") : value;
  };
  // Taken before the patch, as the value that the patched file and its backup must both show
  // afterwards.
  const std::string acl = attribute(path, "system.posix_acl_access");
  EXPECT_EQ(ask(patch_payload("Main.java", "old", "new")),
            applied("Main.java", "Main.java.tessmend.bak", 1));
  for (const std::string& file : {path, path + ".tessmend.bak"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(attribute(file, "user.origin"), "review");
    EXPECT_EQ(attribute(file, "system.posix_acl_access"), acl);
  }
  EXPECT_EQ(service_.stderr_text(), "");
  // Comes last, so that the user attribute has been checked in full even where the ACL part is
  // reported as skipped.
  if (!with_acl) GTEST_SKIP() << "setfacl is not installed: ACLs were not tried";
}

// On a file system that keeps no attributes the backup beside a link there loses them: the
// patch succeeds, and the service says so once, however many patches lose one.
TEST_F(PatchService, AnAttributeLostIsLoggedOnceAndFailsNothing) {
  const std::string real = work_.write("Main.java", "one two");
  if (::setxattr(real.c_str(), "user.origin", "review", 6, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  fs::create_directory(work_.path() / "plain");
  // Mounting needs privileges that a test run often lacks, so a failure skips the test.
  if (::mount("ramfs", work_.at("plain").c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a file system without attributes: " << std::strerror(errno);
  }
  // The link lies on the ramfs but the file it leads to does not: the target can keep its
  // attribute, while the backup, made beside the link, cannot.
  fs::create_symlink(real, work_.path() / "plain/Main.java");
  // Both answers are stored and compared only after the unmount, so that the scratch directory is
  // free of the mount before anything is checked.
  const std::string first = ask(patch_payload("plain/Main.java", "one", "1"));
  const std::string second = ask(patch_payload("plain/Main.java", "two", "2"));
  ::umount2(work_.at("plain").c_str(), MNT_DETACH);
  EXPECT_EQ(first, applied("plain/Main.java", "plain/Main.java.tessmend.bak", 1));
  EXPECT_EQ(second, applied("plain/Main.java", "plain/Main.java.tessmend.bak", 1));
  // The patches went through the link to the real file: "one two" became "1 two" and then "1 2".
  EXPECT_EQ(work_.read("Main.java"), "1 2");
  // The whole of stderr is compared, so a second line for the second patch would fail here.
  EXPECT_EQ(service_.stderr_text(),
            "patch.apply: extended attribute not carried over to plain/Main.java: user.origin: "
            "Operation not supported (os error 95) (reported once)\n");
}

}  // namespace
}  // namespace adapter::testing_support
