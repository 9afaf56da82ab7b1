/*
 * Indexing and symbol lookup are checked from outside: the tests write small Java trees, ask a
 * running service to map or search them, and compare whole answer lines. The fixture gives each
 * test its own process, whose working directory holds a known Main.java, and a second scratch
 * directory for further trees. Requests go through one shared connection, one at a time, as each
 * is answered before the next is sent. The last test opens connections of its own instead, to
 * measure health answers while maps are running.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "support/case_table.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_main_java =
    "package demo;\n"
    "\n"
    "public class Main {\n"
    "    public static void main(String[] args) {\n"
    "    }\n"
    "}\n";
constexpr std::string_view k_main_files =
    R"([{"classes":[{"line":3,"name":"Main","signature":"public class Main {"}],)"
    R"("methods":[{"line":4,"name":"main","signature":"public static void main(String[] args) {"}],)"
    R"("path":"Main.java"}])";

// Both arguments are pasted in as JSON, so a root must arrive already quoted, as `json_text` or a
// literal "." in quotes gives it.
std::string map_of(std::string_view files_json, std::string_view root_json) {
  return ok_line(R"({"files":)" + std::string(files_json) + R"(,"language":"java","root":)" +
                 std::string(root_json) + "}");
}

const std::string k_invalid_build = error_line(
    R"({"code":"COMMON_INTERNAL","message":"repo.map failed: stream did not contain valid )"
    R"(UTF-8","retryable":true,"node":"Adapter","details":{}})");
// The message says symbol.lookup whichever of the three symbol actions was asked, so one constant
// serves them all.
const std::string k_invalid_lookup = error_line(
    R"({"code":"COMMON_INTERNAL","message":"symbol.lookup failed: stream did not contain )"
    R"(valid UTF-8","retryable":true,"node":"Adapter","details":{}})");

// The names of a directory in the order the system lists them: the order of the walk.
std::vector<std::string> listing_of(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  // A directory that cannot be opened gives an empty list, which the caller's size check turns
  // into a test failure.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// The service runs in a scratch working directory, so that the default root "." is known.
class IndexOverLoopback : public testing::Test {
 protected:
  // Main.java is in place before the service starts, and the client is made last because the port
  // is read from the started service.
  void SetUp() override {
    work_.write("Main.java", k_main_java);
    ASSERT_TRUE(service_.start()) << service_.stderr_text();
    client_.emplace(service_.port());
  }
  // A missing answer becomes a text that equals no expected line, so the comparison fails and
  // shows it. The send is checked with EXPECT because ASSERT can't be used in a function that
  // returns a value.
  std::string ask(std::string_view action, const std::string& payload_json) {
    EXPECT_TRUE(client_->send(request_line(action, payload_json) + "\n"));
    return client_->read_line(30s).value_or("<no answer>");
  }
  // `rest` is appended inside the object after the path, so it must begin with a comma.
  std::string path_payload(const std::string& root, std::string_view rest = "") {
    return R"({"path":)" + json_text(root) + std::string(rest) + "}";
  }
  // Warms the working directory, even in tests that then search another root. A failed ASSERT here
  // leaves only this helper, and the test goes on.
  void warm_up() {
    ASSERT_NE(ask("system.warmup", R"({"path":"."})").find(R"("status":"ok")"),
              std::string::npos);
  }

  ScratchDir work_;
  ScratchDir trees_;
  // Must stay below `work_`: members are built in declaration order, and this initializer reads
  // its path.
  ServiceProcess service_{ADAPTER_BINARY, ServiceOptions{.working_directory = work_.path()}};
  std::optional<LoopbackClient> client_;
};

TEST_F(IndexOverLoopback, PayloadsWithoutATextRootMapTheWorkingDirectory) {
  // Neither a payload of another JSON type nor a root key whose value is not a string is an error.
  // Even the bare text "src" is not taken as a path, and the answer names "." as its root.
  for (const char* payload : {"null", "[]", R"("src")", "5", "{}", R"({"path":7})",
                              R"({"project_root":false})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(ask("repo.map", payload), map_of(k_main_files, R"(".")"));
  }
  // The two trees hold different classes, so the files in an answer show which root was used.
  trees_.write("a/A.java", "class A {\n");
  trees_.write("b/B.java", "class B {\n");
  const std::string a = trees_.at("a");
  const std::string b = trees_.at("b");
  const std::string a_files = R"([{"classes":[{"line":1,"name":"A","signature":"class A {"}],)"
                              R"("methods":[],"path":"A.java"}])";
  // "path" wins over "project_root", unless it is not a text.
  EXPECT_EQ(ask("repo.map", R"({"project_root":)" + json_text(b) + R"(,"path":)" + json_text(a) +
                                "}"),
            map_of(a_files, json_text(a)));
  EXPECT_EQ(ask("repo.map", R"({"path":1,"project_root":)" + json_text(a) + "}"),
            map_of(a_files, json_text(a)));
}

TEST_F(IndexOverLoopback, CaseFilesThroughTheService) {
  for (const char* name : {"bom", "cr_only", "declarations", "empty", "invalid_utf8", "line_ends",
                           "no_final_newline", "unicode"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string(ADAPTER_TEST_DATA) + "/java/" + name + ".java";
    const std::string expected =
        read_table_lines(std::string("java/") + name + ".expected").at(0);
    // The expected file describes a single source file, and the map wraps that in one of three
    // ways: an error becomes the failure of the whole map, a file without declarations is left out
    // of the list, and any other gets a path added. For the last, the closing brace is cut off and
    // the path, a new brace and the list's bracket follow.
    std::string answer_expected;
    if (expected.starts_with(R"({"error":)")) {
      answer_expected = k_invalid_build;
    } else if (expected == R"({"classes":[],"methods":[]})") {
      answer_expected = map_of("[]", json_text(file));
    } else {
      // The root is the file itself, so its path is empty.
      answer_expected =
          map_of("[" + expected.substr(0, expected.size() - 1) + R"(,"path":""}])", json_text(file));
    }
    EXPECT_EQ(ask("repo.map", path_payload(file)), answer_expected);
  }
}

TEST_F(IndexOverLoopback, LineEndsExtensionsAndRoots) {
  trees_.write("lf/X.java", "class X {\n  void f() {\n}\n");
  trees_.write("crlf/X.java", "class X {\r\n  void f() {\r\n}\r\n");
  // One expectation serves both trees: the signature loses its indentation and, in the second
  // tree, the carriage return before the newline.
  const std::string x_files =
      R"([{"classes":[{"line":1,"name":"X","signature":"class X {"}],)"
      R"("methods":[{"line":2,"name":"f","signature":"void f() {"}],"path":"X.java"}])";
  EXPECT_EQ(ask("repo.map", path_payload(trees_.at("lf"))), map_of(x_files, json_text(trees_.at("lf"))));
  EXPECT_EQ(ask("repo.map", path_payload(trees_.at("crlf"))),
            map_of(x_files, json_text(trees_.at("crlf"))));
  // Carriage returns alone end no line: everything is line 1.
  trees_.write("cr/Y.java", "class Y {\r  void g() {\r}\r");
  // Inside the raw string \r stays two characters, the JSON escape found in the answer. The final
  // carriage return is trimmed from the signature, the inner ones stay, and g is not listed as a
  // method.
  EXPECT_EQ(ask("repo.map", path_payload(trees_.at("cr"))),
            map_of(R"([{"classes":[{"line":1,"name":"Y","signature":"class Y {\r  void g() {\r}"}],)"
                   R"("methods":[],"path":"Y.java"}])",
                   json_text(trees_.at("cr"))));
  trees_.write("upper/Foo.JAVA", "class Foo {\n");
  // The extension is compared with its case, so Foo.JAVA is not a source file.
  EXPECT_EQ(ask("repo.map", path_payload(trees_.at("upper"))), map_of("[]", json_text(trees_.at("upper"))));

  const std::string missing = trees_.at("no/such/root");
  // A root that does not exist gives a successful, empty map, not an error.
  EXPECT_EQ(ask("repo.map", path_payload(missing)), map_of("[]", json_text(missing)));
  // A root that is a file is indexed alone, with the empty path; a linked root is followed.
  EXPECT_EQ(ask("repo.map", path_payload(work_.at("Main.java"))),
            map_of(R"([{"classes":[{"line":3,"name":"Main","signature":"public class Main {"}],)"
                   R"("methods":[{"line":4,"name":"main","signature":"public static void )"
                   R"(main(String[] args) {"}],"path":""}])",
                   json_text(work_.at("Main.java"))));
  fs::create_directory_symlink(trees_.at("lf"), trees_.path() / "link");
  EXPECT_EQ(ask("repo.map", path_payload(trees_.at("link"))),
            map_of(x_files, json_text(trees_.at("link"))));
  // Below the root a link to a directory is not descended.
  fs::create_directory_symlink(trees_.at("lf"), trees_.path() / "crlf/inner");
  // Had the walk gone through the link, X.java would be listed a second time under inner.
  EXPECT_EQ(ask("repo.map", path_payload(trees_.at("crlf"))),
            map_of(x_files, json_text(trees_.at("crlf"))));
}

TEST_F(IndexOverLoopback, OneInvalidFileFailsTheMapAndEverySymbolAction) {
  trees_.write("good/Good.java", "class Good {\n");
  // A lone \xe9 is not valid UTF-8: it opens a three-byte sequence, and the "t" after it cannot
  // continue one. The file sits a directory deeper than the valid one, so the failure has to come
  // up from below the root.
  trees_.write("good/deep/Bad.java", "class Bad {} // \xe9t\xe9\n");
  const std::string root = trees_.at("good");
  EXPECT_EQ(ask("repo.map", path_payload(root)), k_invalid_build);
  warm_up();
  for (const char* action : {"symbol.lookup", "symbol.lookup.static", "symbol.resolve"}) {
    SCOPED_TRACE(action);
    // Good is declared in a valid file, yet the search fails: the invalid file is not skipped.
    EXPECT_EQ(ask(action, path_payload(root, R"(,"symbol":"Good")")), k_invalid_lookup);
  }
}

TEST_F(IndexOverLoopback, SymbolsAreFoundInWalkOrderClassesFirst) {
  warm_up();
  // Which of two files the walk reaches first is the listing's order, so read it first.
  trees_.write("pair/P.java", "");
  trees_.write("pair/Q.java", "");
  // The files exist, still empty, before their contents are chosen, because the test has to know
  // which one is listed first.
  const std::vector<std::string> order = listing_of(trees_.at("pair"));
  ASSERT_EQ(order.size(), 2u);
  trees_.write("pair/" + order[0], "class Other {\n    void Target() {\n    }\n}\n");
  trees_.write("pair/" + order[1], "class Target {\n}\n");
  const std::string pair = path_payload(trees_.at("pair"), R"(,"symbol":"Target")");
  const std::string earlier_method = ok_line(R"({"file":")" + order[0] + R"(","kind":"method",)"
                                             R"("line":2,"signature":"void Target() {",)"
                                             R"("symbol":"Target"})");
  for (const char* action : {"symbol.lookup", "symbol.lookup.static", "symbol.resolve"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(ask(action, pair), earlier_method);
  }
  // In one file the class comes before a method of the same name, wherever each stands.
  trees_.write("one/C.java", "class C {\n    public Run() {\n    }\n}\nclass Run {\n}\n");
  EXPECT_EQ(ask("symbol.lookup.static", path_payload(trees_.at("one"), R"(,"symbol":"Run")")),
            ok_line(R"({"file":"C.java","kind":"class","line":5,"signature":"class Run {",)"
                    R"("symbol":"Run"})"));
  // Names are matched with their case: Run exists, run does not.
  EXPECT_EQ(ask("symbol.lookup.static", path_payload(trees_.at("one"), R"(,"symbol":"run")")),
            error_line(R"({"code":"VEXA_SYMBOL_NOT_FOUND","message":"symbol not found",)"
                       R"("retryable":false,"node":"Analyze","details":{"symbol":"run"}})"));
  // Without a root the working directory is searched.
  EXPECT_EQ(ask("symbol.resolve", R"({"symbol":"main"})"),
            ok_line(R"({"file":"Main.java","kind":"method","line":4,"signature":"public static )"
                    R"(void main(String[] args) {","symbol":"main"})"));
}

TEST_F(IndexOverLoopback, AFifoNamedLikeASourceFileNeverHangs) {
  trees_.write("fifo/A.java", "class A {\n");
  // Opening a FIFO to read normally blocks until a writer appears, and here none does. A service
  // that tried would leave `ask` waiting out its 30 seconds.
  ASSERT_EQ(::mkfifo((trees_.path() / "fifo/X.java").c_str(), 0644), 0);
  EXPECT_EQ(ask("repo.map", path_payload(trees_.at("fifo"))),
            map_of(R"([{"classes":[{"line":1,"name":"A","signature":"class A {"}],"methods":[],)"
                   R"("path":"A.java"}])",
                   json_text(trees_.at("fifo"))));
}

TEST_F(IndexOverLoopback, ARootWithANulByteNamesNoFile) {
  // Cut at the NUL, the text would name Main.java.
  const std::string root = work_.at("Main.java") + std::string("\0/Other.java", 12);
  EXPECT_EQ(ask("repo.map", path_payload(root)), map_of("[]", json_text(root)));
  warm_up();
  EXPECT_EQ(ask("symbol.lookup.static", path_payload(root, R"(,"symbol":"Main")")),
            error_line(R"({"code":"VEXA_SYMBOL_NOT_FOUND","message":"symbol not found",)"
                       R"("retryable":false,"node":"Analyze","details":{"symbol":"Main"}})"));
}

// File-system work runs on the worker pool, never on an event loop: while more heavy requests
// than there are processors run, a health request on another connection is answered at once.
TEST_F(IndexOverLoopback, HealthStaysQuickWhileHeavyRequestsRun) {
  // 200 files of 100 methods each, ten files to a directory, make every map list 20,000 methods.
  for (int f = 0; f < 200; ++f) {
    std::string content = "class C" + std::to_string(f) + " {\n";
    for (int m = 0; m < 100; ++m) content += "    void m" + std::to_string(m) + "() {\n    }\n";
    trees_.write("heavy/d" + std::to_string(f % 20) + "/C" + std::to_string(f) + ".java", content);
  }
  const std::string map = request_line("repo.map", path_payload(trees_.at("heavy")), "map") + "\n";
  // hardware_concurrency may return 0 when the count is unknown, so at least two connections are
  // used. With 8 processors there are 16, carrying 32 maps.
  const unsigned heavy = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<LoopbackClient>> busy;
  for (unsigned i = 0; i < heavy; ++i) {
    busy.push_back(std::make_unique<LoopbackClient>(service_.port()));
    // Both maps go out in one send and their answers are left unread, so each connection has a
    // second request queued behind its first.
    ASSERT_TRUE(busy.back()->send(map + map));
  }
  std::vector<double> waits_ms;
  LoopbackClient health(service_.port());
  for (int i = 0; i < 50; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(health.send(request_line("system.health") + "\n"));
    ASSERT_TRUE(health.read_line(30s).has_value());
    waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 sent)
                           .count());
  }
  // The heavy work was still going on when the last health answer came.
  std::vector<int> answered(busy.size(), 0);
  int answered_by_then = 0;
  // A timeout of zero takes only answers that have already arrived, so counting them does not give
  // the maps more time to finish.
  for (std::size_t i = 0; i < busy.size(); ++i) {
    while (answered[i] < 2 && busy[i]->read_line(0ms)) ++answered[i];
    answered_by_then += answered[i];
  }
  // If every map had been answered by now, the waits might have been measured on an idle service
  // and would prove nothing.
  EXPECT_LT(answered_by_then, static_cast<int>(2 * heavy));
  for (std::size_t i = 0; i < busy.size(); ++i) {
    // Continues from the earlier count, so a connection that has already given one answer is asked
    // for just one more.
    for (; answered[i] < 2; ++answered[i]) {
      const std::optional<std::string> answer = busy[i]->read_line(120s);
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->find(R"("status":"ok")"), std::string::npos);
    }
  }
  // Sorted, the 50 waits give their median at index 25 and the slowest at the end.
  std::sort(waits_ms.begin(), waits_ms.end());
  // Generous, for sanitizer builds on a loaded machine; in a release build these are about a
  // millisecond, where work on a loop would make them seconds.
  EXPECT_LT(waits_ms[waits_ms.size() / 2], 100.0);
  EXPECT_LT(waits_ms.back(), 1000.0);
}

}  // namespace
}  // namespace adapter::testing_support
