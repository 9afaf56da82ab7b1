/*
 * Runs code.* requests through a test service over scratch trees and checks the answers as text or
 * as decoded JSON. The main check is that an answer made in installments has the same bytes as the
 * one made whole, over an ordinary tree and over one full of malformed and odd files. The rest
 * cover the limit and its truncated flag, the skipped list and its bound, files with too many
 * entries, and roots that are refused. Most tests build a request with request_for, send it with
 * answer_line_of and cut out the answer with data_of.
 */
#include "dispatch/code_tree_answer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "dispatch/code_declarations_action.hpp"
#include "support/answer_lines.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::answer_line_of;
using testing_support::json_text;
using testing_support::make_request;
using testing_support::ScratchDir;
using testing_support::TestService;

// The payload is spliced in as it is, so it must be JSON already, with paths and names quoted by
// the caller.
std::string request_for(std::string_view action, const std::string& payload) {
  return R"({"version":"v0","request_id":"r-1","trace_id":"t-1","source":"test","target":"repo",)"
         R"("action":")" +
         std::string(action) + R"(","payload":)" + payload + "}";
}

// The data member of an answer line, or "" for an error answer.
std::string data_of(const std::string& line) {
  // The first "data" key and the last null error are sought, so that text within the data cannot
  // end it early. The 7 skipped below are the characters of the key with its quotes and colon.
  const std::size_t at = line.find(R"("data":)");
  const std::size_t end = line.rfind(R"(,"error":null)");
  if (at == std::string::npos || end == std::string::npos) return "";
  return line.substr(at + 7, end - at - 7);
}

// The data as the value tree writes it: decoded, then written by the compact writer.
std::string rewritten(const std::string& data) {
  Result<JsonValue> tree = decode_json(data);
  EXPECT_TRUE(tree) << tree.error() << " in " << data.substr(0, 200);
  // A failed decode gives an empty string, which cannot equal the data the caller has found to be
  // non-empty.
  return tree ? to_compact_json(*tree) : "";
}

// Sixty files of varied size, a few large, with declarations, a name that recurs, and texts
// that need escaping.
class CodeTree : public testing::Test {
 protected:
  void SetUp() override {
    // Files 0, 10, 20, 30, 40 and 50 get 400 pairs of methods each, the others 0 to 3. That makes
    // 2,484 pairs, or 4,968 methods, far more than the limit of 500 used below, and one call of
    // target in each pair.
    for (int f = 0; f < 60; ++f) {
      std::string content = "package p" + std::to_string(f % 5) + ";\nclass F" + std::to_string(f) +
                            " extends Base {\n";
      const int methods = f % 10 == 0 ? 400 : f % 4;
      for (int m = 0; m < methods; ++m) {
        // The Java string holds an escaped quote, a two-byte letter and an escaped tab, so the
        // texts in the answers need JSON escaping and do not have one byte per character.
        content += "  String m" + std::to_string(m) + "(int a) { return \"\\\"é\\t\"; }\n";
        content +=
            "  void n" + std::to_string(m) + "() { target(m" + std::to_string(m) + "(1)); }\n";
      }
      content += "}\n";
      dir.write("d" + std::to_string(f % 7) + "/F" + std::to_string(f) + ".java", content);
    }
  }
  // Returns the path as a quoted JSON string, ready to be put in a payload.
  std::string root() const { return json_text(dir.path().string()); }

  ScratchDir dir;
};

TEST_F(CodeTree, InstallmentsJoinToTheWholeAnswerInTheValueTreesBytes) {
  // n3 exists only in the six large files, as the others stop at n2 or sooner, so the callees
  // request finds nothing in most of the tree. The second request ends by its limit, the others by
  // the end of the walk.
  const std::string requests[] = {
      request_for("code.declarations", R"({"path":)" + root() + "}"),
      request_for("code.declarations",
                  R"({"path":)" + root() + R"(,"kinds":["method"],"limit":500})"),
      request_for("code.references", R"({"path":)" + root() + R"(,"name":"target"})"),
      request_for("code.calls", R"({"path":)" + root() + R"(,"name":"n3","direction":"callees"})"),
      request_for("code.search", R"({"path":)" + root() + R"(,"pattern":"é","in":"strings"})"),
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const std::string whole = answer_line_of(TestService().state(), request);
    const std::string data = data_of(whole);
    ASSERT_FALSE(data.empty()) << whole.substr(0, 300);
    // Decoding and writing again leaves the bytes alone only if the keys are in the order of the
    // value tree and the spacing and escapes are the compact writer's.
    EXPECT_EQ(data, rewritten(data));
    // The small window forces many refills on the larger answers, the large one few or none;
    // neither may change a byte.
    for (const std::size_t window : {std::size_t{4096}, std::size_t{64} << 10}) {
      SCOPED_TRACE(window);
      const TestService windowed(false, "", window);
      EXPECT_EQ(answer_line_of(windowed.state(), request, window), whole);
    }
  }
  // Past its window, the map of every declaration is made as its client takes it.
  JsonValue payload = JsonValue::object();
  payload.set("path", dir.path().string());
  const TestService windowed(false, "", 4096);
  // The comparisons above would also hold if windowed answers were still made whole. A refill
  // being present shows that this one was not.
  EXPECT_TRUE(handle_code_declarations(windowed.state(), make_request("code.declarations", payload))
                  .data_json.more);
}

// Files an attacker would plant, in a tree large enough for many installments, each made ahead
// while the last is taken: every answer is the whole answer's bytes, whatever the window.
TEST(CodeTreeAnswer, InstallmentsMadeAheadAreTheWholeAnswerOnAHostileTree) {
  ScratchDir dir;
  // Each file has 1 to 9 pairs of a field and a method, and the files go round the directories t0
  // to t10, so the directories named below exist before the odd files and links are put in them.
  for (int f = 0; f < 120; ++f) {
    std::string content = "class H" + std::to_string(f) + " {\n";
    for (int m = 0; m < 1 + f % 9; ++m) {
      // The field names start with a unicode escape for the letter A, which Java reads as part of
      // the identifier: the first is A0x. It is declared in all 120 files, so the request for it
      // with limit 50 is cut.
      content += "  int \\u0041" + std::to_string(m) + "x; void target" + std::to_string(m) +
                 "() { target(\"\\u4E02\\u4E04\\ud835\\udc9c\"); }\n";
    }
    dir.write("t" + std::to_string(f % 11) + "/H" + std::to_string(f) + ".java", content + "}\n");
  }
  // The single byte E9 is the letter é in Latin-1 but is not valid UTF-8, which gives the skipped
  // entry looked for below.
  dir.write("t1/Latin1.java", "class L { String s = \"caf\xe9\"; }");
  // The length is given because the text holds a NUL, at which a plain C string would end; 37
  // counts every byte, the NUL included.
  dir.write("t2/Nul.java", std::string("class N { int a\0b; void target() {} }", 37));
  // Neither this string nor the comment in the next file is ever closed, so a reader of them meets
  // the end of the file inside a token.
  dir.write("t3/Open.java", "class O { void target() { String s = \"never closed");
  dir.write("t4/Comment.java", "class C { /* target( never closed");
  // Java allows several u's in a unicode escape. The class is named E, and its method and the call
  // in it are both target.
  dir.write("t5/Escapes.java", "class \\uuu0045 { void \\u0074arget() { \\u0074arget(); } }");
  // One token of 300,000 digits makes a line far longer than either window.
  dir.write("t6/Long.java", "class Long { int v = " + std::string(300'000, '1') + "; }");
  dir.write("t7/Empty.java", "");
  std::error_code ignored;
  // Failure to make the links is let pass, as the test compares two answers over the same tree and
  // needs no particular result for them.
  std::filesystem::create_symlink("Nowhere.java", dir.path() / "t8/Dangling.java", ignored);
  std::filesystem::create_symlink("../t2/Nul.java", dir.path() / "t8/Linked.java", ignored);
  // Opening a named pipe to read it normally blocks until someone writes, so a scan that opened
  // this one like a regular file could hang the test.
  ASSERT_EQ(mkfifo((dir.path() / "t9/Pipe.java").c_str(), 0600), 0);
  const std::string root = json_text(dir.path().string());
  const std::string requests[] = {
      request_for("code.declarations", R"({"path":)" + root + "}"),
      request_for("code.references", R"({"path":)" + root + R"(,"name":"target"})"),
      request_for("code.references", R"({"path":)" + root + R"(,"name":"A0x","limit":50})"),
      request_for("code.search", R"({"path":)" + root + R"(,"pattern":"target","in":"code"})"),
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const std::string whole = answer_line_of(TestService().state(), request);
    const std::string data = data_of(whole);
    ASSERT_FALSE(data.empty()) << whole.substr(0, 300);
    // A truncated answer may have stopped before it reached this file, so the entry is asked for
    // only where the walk went to the end.
    if (!data.ends_with(R"("truncated":true})")) {
      EXPECT_NE(
          data.find(R"({"path":"t1/Latin1.java","reason":"stream did not contain valid UTF-8"})"),
          std::string::npos)
          << data.substr(data.rfind("skipped"));
    }
    // With 1,024 bytes a window the answers take many installments, so the state carried between
    // them is tried at many different points.
    for (const std::size_t window : {std::size_t{1024}, std::size_t{16} << 10}) {
      SCOPED_TRACE(window);
      const TestService windowed(false, "", window);
      EXPECT_EQ(answer_line_of(windowed.state(), request, window), whole);
    }
  }
}

// Each file declares one class, so limits of 59, 60 and 61 lie just below, at and above the number
// of items. At 60 nothing is left over and the answer is not truncated; at 59 the one class left
// over makes it so.
TEST_F(CodeTree, ALimitCutsTheAnswerAndSaysSo) {
  struct Case {
    std::string payload;
    std::size_t items;
    bool truncated;
  };
  // 60 class declarations; 60 files hold "class".
  const Case cases[] = {
      {R"(,"kinds":["class"],"limit":1)", 1, true},
      {R"(,"kinds":["class"],"limit":59)", 59, true},
      {R"(,"kinds":["class"],"limit":60)", 60, false},
      {R"(,"kinds":["class"],"limit":61)", 60, false},
      {R"(,"kinds":["class","method"],"limit":5)", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Window 0 has the answer made whole, and 4,096 has it made in installments; the limit must
    // cut both at the same item.
    for (const std::size_t window : {std::size_t{0}, std::size_t{4096}}) {
      const TestService service(false, "", window);
      const std::string line = answer_line_of(
          service.state(),
          request_for("code.declarations", R"({"path":)" + root() + c.payload + "}"), 4096);
      Result<JsonValue> data = decode_json(data_of(line));
      ASSERT_TRUE(data) << line.substr(0, 300);
      std::size_t items = 0;
      // The limit counts declarations and not files, so they are added up over the files that hold
      // them.
      for (const JsonValue& file : *data->find("files")->if_array()) {
        items += file.find("declarations")->if_array()->size();
      }
      EXPECT_EQ(items, c.items);
      EXPECT_EQ(*data->find("truncated")->if_bool(), c.truncated);
    }
  }
}

TEST(CodeTreeAnswer, NamesSkippedFilesUpToItsBoundAndCountsThemAll) {
  ScratchDir dir;
  // The byte FF never occurs in UTF-8, so all 130 files are skipped, 30 more than are listed.
  for (int f = 0; f < 130; ++f) dir.write("bad/B" + std::to_string(f) + ".java", "class B\xFF {}");
  dir.write("Good.java", "class Good {}");
  // Here only the name is not UTF-8. The content can be read, so the file is answered and not
  // skipped, with U+FFFD in its path.
  dir.write("\xFF.java", "class Odd {}");
  const std::string line = answer_line_of(
      TestService().state(),
      request_for("code.declarations", R"({"path":)" + json_text(dir.path().string()) + "}"));
  Result<JsonValue> data = decode_json(data_of(line));
  ASSERT_TRUE(data) << line.substr(0, 300);
  const JsonValue::Array& skipped = *data->find("skipped")->if_array();
  ASSERT_EQ(skipped.size(), k_most_skipped_listed);
  EXPECT_EQ(*data->find("skipped_total")->if_unsigned(), 130u);
  EXPECT_EQ(*skipped[0].find("reason")->if_string(), "stream did not contain valid UTF-8");
  // Which 100 of the files are listed depends on the walk order, so only the directory and the
  // first letter are checked.
  EXPECT_TRUE(skipped[0].find("path")->if_string()->starts_with("bad/B"));
  std::vector<std::string> paths;
  for (const JsonValue& file : *data->find("files")->if_array()) {
    paths.push_back(*file.find("path")->if_string());
  }
  // Sorted so that the check does not rest on the walk order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"Good.java", "\xEF\xBF\xBD.java"}));
}

TEST(CodeTreeAnswer, NamesAFileWhoseSearchWouldNotStayLinearAsSkipped) {
  ScratchDir dir;
  std::string line = "class Many { String s = \"\"";
  // Every x on this line of over a million bytes lies in a string, while the search wants code. A
  // match of x.* runs from its x to the end of the line, so trying each of the 200,000 in turn
  // would read the rest of the line again every time.
  for (int i = 0; i < 200'000; ++i) line += " + \"x\"";
  dir.write("Many.java", line + "; }\n");
  dir.write("Few.java", "class Few { int x = 1; }\n");
  const std::string answer = answer_line_of(
      TestService().state(),
      request_for("code.search", R"({"path":)" + json_text(dir.path().string()) +
                                     R"(,"pattern":"x.*","regex":true,"in":"code"})"));
  // The other file is still answered: its x follows 16 characters, so its column, counted from 1,
  // is 17. The search that gave up costs only its own file.
  EXPECT_NE(answer.find(R"("matches":[{"column":17,"enclosing":"Few#x","in":"code","line":1,)"
                        R"("path":"Few.java","text":"class Few { int x = 1; }"}],)"
                        R"("skipped":[{"path":"Many.java","reason":"search stopped: this )"
                        R"(pattern would read the file over and over to keep to the regions )"
                        R"(wanted"}],"skipped_total":1,"truncated":false})"),
            std::string::npos)
      << answer.substr(0, 600);
}

// A file of a field every few bytes, or of one name called over and over: past the bound of
// one file's entries it is named as skipped, unless the answer needs fewer than the bound.
TEST(CodeTreeAnswer, SkipsAFileWithMoreEntriesThanAnAnswerTakesFromOne) {
  ScratchDir dir;
  std::string fields = "class Many { int f0";
  std::string calls = "class Calls { void m() {";
  // The fields run from f0 to f20000 and the calls get one more when the file is written, so each
  // file holds 20,001, one past the bound.
  for (std::size_t i = 1; i <= k_most_per_file; ++i) {
    fields += ", f" + std::to_string(i);
    calls += " x();";
  }
  dir.write("Many.java", fields + "; }\n");
  dir.write("Calls.java", calls + " x(); } }\n");
  const std::string root = json_text(dir.path().string());
  struct Case {
    std::string_view action;
    std::string members;
    std::string expected;
  };
  const std::string past = "more than " + std::to_string(k_most_per_file) + " ";
  // Filters do not lift the bound: asking for classes alone still skips the file full of fields.
  // The search counts matching lines, and each file is a single line. An empty `expected` means
  // that no file is skipped.
  const Case cases[] = {
      {"code.declarations", "", past + "declarations: more than an answer takes from one file"},
      {"code.declarations", R"(,"kinds":["class"])", past + "declarations"},
      {"code.references", R"(,"name":"x")", past + "occurrences of the name"},
      {"code.calls", R"(,"name":"x","direction":"callers")", past + "occurrences of the name"},
      {"code.calls", R"(,"name":"m","direction":"callees")", past + "declarations or call sites"},
      {"code.search", R"(,"pattern":"f|x","regex":true)", ""},  // two lines: answered
      {"code.declarations", R"(,"name":"f","match":"ranked")", past + "declarations"},
      // The answer takes fewer than the bound: the file is answered, and the answer cut.
      {"code.declarations", R"(,"limit":5)", ""},
      {"code.references", R"(,"name":"x","limit":5)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.action << " " << c.members);
    const std::string line = answer_line_of(
        TestService().state(), request_for(c.action, R"({"path":)" + root + c.members + "}"));
    Result<JsonValue> data = decode_json(data_of(line));
    ASSERT_TRUE(data) << line.substr(0, 300);
    const JsonValue::Array& skipped = *data->find("skipped")->if_array();
    if (c.expected.empty()) {
      EXPECT_TRUE(skipped.empty()) << line.substr(0, 300);
      continue;
    }
    // Only one of the two files is over the bound for any one request, so a second entry would
    // mean that the other was skipped too.
    ASSERT_EQ(skipped.size(), 1u) << line.substr(0, 300);
    // Only the start is compared, so the first case alone spells out the whole reason.
    EXPECT_TRUE(skipped[0].find("reason")->if_string()->starts_with(c.expected))
        << *skipped[0].find("reason")->if_string();
  }
}

TEST(CodeTreeAnswer, RefusesARootThatNamesNothingOrLiesOutside) {
  ScratchDir dir;
  dir.write("in/A.java", "class A {}");
  dir.write("out/B.java", "class B {}");
  // The service is confined to `in`, which leaves `out` on disk but beyond its roots.
  const TestService confined(false, dir.at("in"));
  const std::string missing = json_text(dir.at("in/missing"));
  // A missing path inside the root is reported as not found, which differs from the error for one
  // outside.
  EXPECT_EQ(
      answer_line_of(confined.state(),
                     request_for("code.references", R"({"path":)" + missing + R"(,"name":"A"})")),
      testing_support::error_line(
          R"({"code":"ADAPTER_PATH_NOT_FOUND","message":"path not found: )" + dir.at("in/missing") +
          R"(","retryable":false,"node":"Adapter","details":{}})"));
  // This directory exists and holds a match for the pattern, so only the confinement can be what
  // refuses it.
  EXPECT_EQ(answer_line_of(confined.state(),
                           request_for("code.search", R"({"path":)" + json_text(dir.at("out")) +
                                                          R"(,"pattern":"B"})")),
            testing_support::error_line(
                R"({"code":"COMMON_BAD_REQUEST","message":"path outside VEXA_ADAPTER_ROOTS: )" +
                dir.at("out") + R"(","retryable":false,"node":"Adapter","details":{}})"));
  // A file as the root: its path in the answer is "".
  EXPECT_EQ(data_of(answer_line_of(
                confined.state(),
                request_for("code.references", R"({"path":)" + json_text(dir.at("in/A.java")) +
                                                   R"(,"name":"A","kinds":["declaration"]})"))),
            R"({"name":"A","references":[{"column":7,"enclosing":"","kind":"declaration",)"
            R"("line":1,"path":"","text":"class A {}"}],"skipped":[],"skipped_total":0,)"
            R"("truncated":false})");
}

}  // namespace
}  // namespace adapter
