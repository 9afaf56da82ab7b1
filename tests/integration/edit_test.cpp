#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "support/command_runner.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

// Holds every open of one file by another process until the test has answered it, and runs
// `meanwhile` while the first one waits: a way to change a file exactly between the moment the
// service has read it and the moment it reads the next.
class FirstOpenHold {
 public:
  FirstOpenHold(const std::string& watched, std::function<void()> meanwhile)
      : meanwhile_(std::move(meanwhile)) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0) {
      failure_ = std::string("fanotify_init: ") + std::strerror(errno);
      return;
    }
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, watched.c_str()) != 0) {
      failure_ = std::string("fanotify_mark: ") + std::strerror(errno);
      return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { answer_opens(); });
  }
  ~FirstOpenHold() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Empty when the hold is in place.
  const std::string& failure() const { return failure_; }
  bool held() const { return held_.load(); }

 private:
  void answer_opens() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(waits, 2, 10000) <= 0 || (waits[1].revents & POLLIN) != 0) return;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->pid != ::getpid() && !held_.exchange(true)) meanwhile_();
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fd_, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  }

  std::function<void()> meanwhile_;
  int fd_ = -1;
  int stop_ = -1;
  std::string failure_;
  std::atomic<bool> held_{false};
  std::thread thread_;
};

struct File {
  std::string name;
  std::optional<std::string> content;  // nothing: the file must not exist
};

// One request of a scenario; "$1", "$2" in its payload stand for the transactions that the
// scenario's committed edits answered, in order.
struct Step {
  std::string action;
  std::string payload;
  std::string code;                     // "ok", or the error's code
  std::vector<std::string> answer;      // texts the answer holds
  std::optional<File> written_first{};  // by another program, before the request
};

// While the service reads `opened`, another program appends to `changed`.
struct ChangeDuringCheck {
  std::string opened;
  std::string changed;
};

struct Scenario {
  const char* label;
  std::vector<File> before;
  std::vector<Step> steps;
  std::vector<File> after;
  std::optional<ChangeDuringCheck> change{};
};

std::string edit(std::string_view file, std::string_view search, std::string_view replace,
                 std::string_view more = "") {
  return R"({"file":)" + json_text(file) + R"(,"search":)" + json_text(search) + R"(,"replace":)" +
         json_text(replace) + std::string(more) + "}";
}
std::string edits(std::initializer_list<std::string> list, std::string_view more = "") {
  std::string payload = R"({"edits":[)";
  bool first = true;
  for (const std::string& one : list) {
    if (!first) payload += ",";
    payload += one;
    first = false;
  }
  return payload + "]" + std::string(more) + "}";
}

const JsonValue* member(const JsonValue& value, std::string_view key) { return value.find(key); }

class CodeEdit : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }

  void clear_work_dir() {
    std::error_code ec;
    for (fs::directory_iterator it(work_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      fs::remove_all(it->path(), ec);
    }
  }

  // What GNU patch makes of `original` with `diff`: the real peer for the answers' diffs.
  std::string patched_by_gnu_patch(const std::string& original, const std::string& diff) {
    const std::string in = peer_.write("original", original);
    const std::string out = peer_.at("patched");
    fs::remove(out);
    const CommandOutcome outcome =
        run_command({"/usr/bin/patch", "-s", "-N", "-o", out, in}, {.stdin_text = diff});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.stdout_text << outcome.stderr_text << diff;
    return peer_.read("patched");
  }

  ScratchDir work_;
  ScratchDir peer_;
  ServiceProcess service_{ADAPTER_BINARY, ServiceOptions{.working_directory = work_.path()}};
};

// Every scenario an agent meets, through the binary, with each diff applied by GNU patch to the
// file as it was: a commit's diff gives exactly the bytes written, a dry run's the bytes the
// commit then writes.
TEST_F(CodeEdit, ScenariosAnswerAndWriteAsAgentsNeed) {
  if (!fs::exists("/usr/bin/patch")) GTEST_SKIP() << "GNU patch is not installed";
  const std::string java = "class A {\n  int a = 1;\n  int b = 2;\n}\n";
  const std::string bom = "\xEF\xBB\xBF";
  const Scenario scenarios[] = {
      {"a unique edit",
       {{"A.java", java}},
       {{"code.edit",
         edits({edit("A.java", "int a = 1;", "int a = 10;")}),
         "ok",
         {R"("changed_lines":[{"lines":1,"start":2}])", R"("match":"exact","replacements":1)",
          R"("transaction":"tx-)"}}},
       {{"A.java", "class A {\n  int a = 10;\n  int b = 2;\n}\n"}, {"A.java.tessmend.bak", java}}},
      {"an ambiguous edit refused with its lines, then every occurrence",
       {{"A.java", java}},
       {{"code.edit",
         edits({edit("A.java", "int", "long")}),
         "ADAPTER_EDIT_AMBIGUOUS",
         {R"("message":"search text occurs 2 times, 1 expected")",
          R"("count":2,"edit":0,"expected":1,"file":"A.java","lines":[2,3],"match":"exact")"}},
        {"code.edit",
         edits({edit("A.java", "int", "long", R"(,"occurrences":"all")")}),
         "ok",
         {R"("changed_lines":[{"lines":2,"start":2}])", R"("replacements":2)"}}},
       {{"A.java", "class A {\n  long a = 1;\n  long b = 2;\n}\n"}}},
      {"a miss with the closest windows",
       {{"A.java", java}},
       {{"code.edit",
         edits({edit("A.java", "int a = 3;\nint b = 2;", "x")}),
         "ADAPTER_EDIT_MISS",
         {R"("message":"search text not found")", R"("already_applied":false)",
          R"("candidates":[{"end_line":3,"line":2,"score":0.89,"text":"  int a = 1;\n  int b = 2;"})"}}},
       {{"A.java", java}, {"A.java.tessmend.bak", std::nullopt}}},
      {"already applied",
       {{"A.java", java}},
       {{"code.edit",
         edits({edit("A.java", "int c = 3;", "int b = 2;")}),
         "ADAPTER_EDIT_MISS",
         {R"("message":"already applied: nothing to do")", R"("already_applied":true)"}}},
       {{"A.java", java}, {"A.java.tessmend.bak", std::nullopt}}},
      {"CR LF with an LF search, tolerant",
       {{"A.java", "class A {\r\n  int a = 1;\r\n  int b = 2;\r\n}\r\n"}},
       {{"code.edit",
         edits({edit("A.java", "int a = 1;\n  int b = 2;", "int a = 1;\n  int c = 3;")}),
         "ADAPTER_EDIT_MISS",
         {}},
        {"code.edit",
         edits({edit("A.java", "int a = 1;\n  int b = 2;", "int a = 1;\n  int c = 3;")},
               R"(,"match":"tolerant")"),
         "ok",
         {R"("match":"line_endings")", R"("changed_lines":[{"lines":1,"start":3}])"}}},
       {{"A.java", "class A {\r\n  int a = 1;\r\n  int c = 3;\r\n}\r\n"}}},
      {"tabs against spaces, tolerant, re-indented",
       {{"A.java", "class A {\n\tvoid f() {\n\t\tg();\n\t}\n}\n"}},
       {{"code.edit",
         edits({edit("A.java", "    void f() {\n        g();\n    }\n",
                     "    void f() {\n        g();\n        h();\n    }\n")},
               R"(,"match":"tolerant")"),
         "ok",
         {R"("match":"indentation")", R"("changed_lines":[{"lines":1,"start":4}])"}}},
       {{"A.java", "class A {\n\tvoid f() {\n\t\tg();\n\t\th();\n\t}\n}\n"}}},
      {"a byte order mark kept",
       {{"A.java", bom + "class A {\n}\n"}},
       {{"code.edit", edits({edit("A.java", "class A {\n}", "class B {\n}")}), "ok", {}}},
       {{"A.java", bom + "class B {\n}\n"}}},
      {"a byte order mark kept, tolerant",
       {{"A.java", bom + "class A {   \n}\n"}},
       {{"code.edit",
         edits({edit("A.java", "class A {\n", "class B {\n")}, R"(,"match":"tolerant")"),
         "ok",
         {R"("match":"trailing_whitespace")"}}},
       {{"A.java", bom + "class B {\n}\n"}}},
      {"no final newline kept",
       {{"A.java", "class A {\n  int a;\n}"}},
       {{"code.edit",
         edits({edit("A.java", "}", "  int b;\n}")}),
         "ok",
         {R"("changed_lines":[{"lines":1,"start":3}])"}}},
       {{"A.java", "class A {\n  int a;\n  int b;\n}"}}},
      {"two files with the second missing: neither written",
       {{"A.java", java}},
       {{"code.edit",
         edits({edit("A.java", "int a = 1;", "int a = 10;"), edit("B.java", "x", "y")}),
         "ADAPTER_EDIT_FAILED",
         {R"x("message":"edit failed: No such file or directory (os error 2)")x",
          R"("details":{"edit":1,"file":"B.java"})"}}},
       {{"A.java", java}, {"A.java.tessmend.bak", std::nullopt}, {"B.java", std::nullopt}}},
      {"two files in one transaction",
       {{"A.java", java}, {"B.java", "class B {}\n"}},
       {{"code.edit",
         edits({edit("A.java", "int a = 1;", "int a = 10;"), edit("B.java", "B", "C")}),
         "ok",
         {R"("file":"A.java")", R"("file":"B.java")"}}},
       {{"A.java", "class A {\n  int a = 10;\n  int b = 2;\n}\n"},
        {"B.java", "class C {}\n"},
        {"B.java.tessmend.bak", "class B {}\n"}}},
      {"the same file edited twice in one request",
       {{"A.java", java}},
       {{"code.edit",
         edits({edit("A.java", "int a = 1;", "int a = 10;"), edit("A.java", "a = 10", "a = 11")}),
         "ok",
         {R"("edits":[{"edit":0,"match":"exact","replacements":1},{"edit":1,)"}}},
       {{"A.java", "class A {\n  int a = 11;\n  int b = 2;\n}\n"}, {"A.java.tessmend.bak", java}}},
      {"a file changed by another writer between check and commit",
       {{"A.java", java}, {"B.java", "class B {}\n"}},
       {{"code.edit",
         edits({edit("A.java", "int a = 1;", "int a = 10;"), edit("B.java", "B", "C")}),
         "ADAPTER_EDIT_FAILED",
         {R"("message":"edit failed: file changed while the edit was made")",
          R"("details":{"edit":0,"file":"A.java"})"}}},
       {{"A.java", java + "// appended\n"},
        {"B.java", "class B {}\n"},
        {"A.java.tessmend.bak", std::nullopt},
        {"B.java.tessmend.bak", std::nullopt}},
       ChangeDuringCheck{"B.java", "A.java"}},
      {"a dry run writes nothing, and its diff gives the commit's bytes",
       {{"A.java", java}},
       {{"code.edit",
         edits({edit("A.java", "int b = 2;", "int b = 20;\n  int c = 3;")}, R"(,"dry_run":true)"),
         "ok",
         {R"("dry_run":true)", R"("transaction":null)"}},
        {"code.edit",
         edits({edit("A.java", "int b = 2;", "int b = 20;\n  int c = 3;")}),
         "ok",
         {}}},
       {{"A.java", "class A {\n  int a = 1;\n  int b = 20;\n  int c = 3;\n}\n"}}},
      {"an undo after two transactions on one file, newest first",
       {{"A.java", java}},
       {{"code.edit", edits({edit("A.java", "a = 1", "a = 10")}), "ok", {}},
        {"code.edit", edits({edit("A.java", "b = 2", "b = 20")}), "ok", {}},
        {"code.undo",
         R"({"transaction":"$1"})",
         "ADAPTER_UNDO_CONFLICT",
         {R"("details":{"files":["A.java"],"transaction":"tx-)"}},
        {"code.undo",
         R"({"transaction":"$2"})",
         "ok",
         {R"("files":[{"backup_file":"A.java.tessmend.bak","file":"A.java"}])"}},
        {"code.undo", R"({"transaction":"$1"})", "ok", {}},
        {"code.undo", R"({"transaction":"$1"})", "ADAPTER_UNDO_NOT_HELD", {}}},
       {{"A.java", java}, {"A.java.tessmend.bak", "class A {\n  int a = 10;\n  int b = 2;\n}\n"}}},
      {"an undo refused after an outside change",
       {{"A.java", java}},
       {{"code.edit", edits({edit("A.java", "a = 1", "a = 10")}), "ok", {}},
        {"code.undo",
         R"({"transaction":"$1"})",
         "ADAPTER_UNDO_CONFLICT",
         {R"("message":"files changed since the transaction")"},
         File{"A.java", "changed by hand\n"}}},
       {{"A.java", "changed by hand\n"}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.label);
    clear_work_dir();
    for (const File& file : scenario.before) work_.write(file.name, *file.content);
    std::optional<FirstOpenHold> hold;
    if (scenario.change) {
      hold.emplace(work_.at(scenario.change->opened), [&] {
        const std::string path = work_.at(scenario.change->changed);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "// appended\n", 12), 12);
        ::close(fd);
      });
      if (!hold->failure().empty()) {
        ADD_FAILURE() << "cannot hold an open: " << hold->failure();
        continue;
      }
    }
    LoopbackClient client(service_.port());
    std::vector<std::string> transactions;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.payload);
      if (step.written_first) work_.write(step.written_first->name, *step.written_first->content);
      std::string payload = step.payload;
      for (std::size_t t = 0; t < transactions.size(); ++t) {
        const std::string mark = "$" + std::to_string(t + 1);
        if (const std::size_t at = payload.find(mark); at != std::string::npos) {
          payload.replace(at, mark.size(), transactions[t]);
        }
      }
      std::map<std::string, std::string> contents_before;
      for (const File& file : scenario.before) contents_before[file.name] = work_.read(file.name);
      ASSERT_TRUE(client.send(request_line(step.action, payload) + "\n"));
      const std::string answer = client.read_line(30s).value_or("<no answer>");
      Result<JsonValue> decoded = decode_json(answer);
      ASSERT_TRUE(decoded) << answer;
      const JsonValue* error = member(*decoded, "error");
      const JsonValue* code =
          error != nullptr && error->is_object() ? member(*error, "code") : nullptr;
      EXPECT_EQ(code == nullptr ? std::string("ok") : *code->if_string(), step.code) << answer;
      for (const std::string& text : step.answer) {
        EXPECT_NE(answer.find(text), std::string::npos) << text << "\nin " << answer;
      }
      if (code != nullptr || step.action != "code.edit") continue;
      const JsonValue& data = *member(*decoded, "data");
      const bool dry_run = *member(data, "dry_run")->if_bool();
      if (!dry_run) transactions.push_back(*member(data, "transaction")->if_string());
      for (const JsonValue& file : *member(data, "files")->if_array()) {
        const std::string name = *member(file, "file")->if_string();
        const std::string diff = *member(file, "diff")->if_string();
        const std::string patched = patched_by_gnu_patch(contents_before[name], diff);
        if (dry_run) {
          EXPECT_EQ(work_.read(name), contents_before[name]) << "a dry run wrote " << name;
          for (const File& after : scenario.after) {
            if (after.name == name) {
              EXPECT_EQ(patched, *after.content) << diff;
            }
          }
        } else {
          EXPECT_EQ(patched, work_.read(name)) << diff;
        }
      }
    }
    if (hold) {
      EXPECT_TRUE(hold->held());
      hold.reset();
    }
    for (const File& file : scenario.after) {
      SCOPED_TRACE(file.name);
      EXPECT_EQ(work_.exists(file.name), file.content.has_value());
      if (file.content) {
        EXPECT_EQ(work_.read(file.name), *file.content);
      }
    }
  }
}

}  // namespace
}  // namespace adapter::testing_support
