/*
 * Checks the repo.map handler against real files in a scratch directory, which must be written
 * before the call that maps them. Answers are encoded to one line and compared byte for byte: with
 * the same data passed through the value tree, with literal lines, or, for a large map, with the
 * map made through smaller windows. The handler is called directly, so routing plays no part here.
 */
#include "dispatch/repo_map_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::TestService;

using testing_support::encoded;
using testing_support::error_line;
using testing_support::make_request;
using testing_support::ok_line;
using testing_support::ScratchDir;

// The map's data as the value tree would write it: decoded, then written again by the compact
// writer, which sorts keys and escapes texts its own way.
std::string as_the_value_tree_writes(const std::string& line) {
  // The key with its quotes and colon is 7 characters, so adding 7 puts the position on the first
  // byte of the data value.
  const std::size_t at = line.find(R"("data":)") + 7;
  // Searching from the end picks the last match, the envelope's own member, and the line is kept
  // from there on as it came.
  const std::size_t end = line.rfind(R"(,"error":null)");
  const std::string data = line.substr(at, end - at);
  // Only the data goes through the tree; the envelope around it is copied, so a mismatch can only
  // come from the map's bytes.
  Result<JsonValue> tree = decode_json(data);
  EXPECT_TRUE(tree) << tree.error();
  return tree ? line.substr(0, at) + to_compact_json(*tree) + line.substr(end) : "";
}

TEST(HandleRepoMap, WritesTheBytesOfTheValueTree) {
  const TestService service;
  ScratchDir dir;
  dir.write("a/B.java", "  void run() {\n");
  // Two- and three-byte UTF-8 names, and a line with quotes, a backslash, DEL, a tab and a control
  // byte, put the escaping to work in paths as well as signatures.
  dir.write("\xC3\xA9/\xE5\x90\x8D.java",
            "class X { // \"quoted\" \\ \x7f\t\x01\nenum Y {\nint f(int a) {\nstatic g() {\n");
  // The root is echoed in the answer, so it varies too: a directory, a missing path with a byte
  // invalid in UTF-8, a single file, and a spelling that needs escapes.
  for (const std::string& root : {dir.path().string(), dir.at("missing\xff"), dir.at("a/B.java"),
                                  dir.path().string() + "/./\"\\\t"}) {
    SCOPED_TRACE(root);
    JsonValue payload = JsonValue::object();
    payload.set("path", root);
    const std::string line =
        encoded(handle_repo_map(service.state(), make_request("repo.map", payload)));
    EXPECT_EQ(line, as_the_value_tree_writes(line));
  }
  // A root that does not exist still gives a map, with an empty file list, and its 0xFF byte is
  // written as U+FFFD.
  JsonValue missing = JsonValue::object();
  missing.set("path", dir.at("missing\xff"));
  EXPECT_NE(encoded(handle_repo_map(service.state(), make_request("repo.map", missing)))
                .find(R"("files":[],"language":"java","root":")" + dir.at("missing\uFFFD") + "\"}"),
            std::string::npos);
}

// A signature is its source line without the indentation, so the four spaces before main are gone.
// Lines count from 1, and a path is relative to the root: Main.java, not src/Main.java.
TEST(HandleRepoMap, AnswersTheMapOrTheBuildsFailure) {
  const TestService service;
  ScratchDir dir;
  dir.write("src/Main.java", "public class Main {\n    public static void main(String[] a) {\n");
  JsonValue payload = JsonValue::object();
  payload.set("path", dir.at("src"));
  EXPECT_EQ(encoded(handle_repo_map(service.state(), make_request("repo.map", payload))),
            ok_line(R"({"files":[{"classes":[{"line":1,"name":"Main","signature":"public class )"
                    R"(Main {"}],"methods":[{"line":2,"name":"main","signature":"public static )"
                    R"(void main(String[] a) {"}],"path":"Main.java"}],"language":"java","root":")" +
                    dir.at("src") + R"("})"));
  // One file that is not valid UTF-8 fails the whole map, although Main.java beside it still reads
  // well.
  dir.write("src/Bad.java", "class Bad \xff {}\n");
  EXPECT_EQ(encoded(handle_repo_map(service.state(), make_request("repo.map", payload))),
            error_line(R"({"code":"COMMON_INTERNAL","message":"repo.map failed: stream did not )"
                       R"(contain valid UTF-8","retryable":true,"node":"Adapter","details":{}})"));
}

TEST(HandleRepoMap, AMapPastItsWindowIsMadeInInstallmentsOfTheSameBytes) {
  ScratchDir dir;
  for (int f = 0; f < 60; ++f) {
    std::string content = "class F" + std::to_string(f) + " {\n";
    for (int m = 0; m < 40; ++m) content += "  void m" + std::to_string(m) + "(\"é\") {\n";
    dir.write("d" + std::to_string(f % 7) + "/F" + std::to_string(f) + ".java", content);
  }
  // Files too large to be written whole past the window, among many small ones: with room for
  // several files, their parts go between files that come written whole in one installment.
  for (int f = 0; f < 100; ++f) {
    dir.write("d" + std::to_string(f % 7) + "/T" + std::to_string(f) + ".java",
              "class T" + std::to_string(f) + " {}\n");
  }
  for (const char* big : {"d0/Big.java", "d3/Big.java", "d5/Big.java", "Top.java"}) {
    std::string content = "class Big {\n";
    // With 4000 methods each of these files takes about 260 KB in the map, so the four together
    // pass even the 256 KiB window.
    for (int m = 0; m < 4000; ++m) content += "  void big" + std::to_string(m) + "(int a) {\n";
    dir.write(big, content);
  }
  JsonValue payload = JsonValue::object();
  payload.set("path", dir.path().string());
  // The temporary service lives until the end of this full expression, so the encoding has to
  // happen inside it.
  const std::string whole =
      encoded(handle_repo_map(TestService().state(), make_request("repo.map", payload)));
  for (const std::size_t window : {std::size_t{4096}, std::size_t{256} << 10}) {
    SCOPED_TRACE(window);
    // This service has a name because it must still be alive when the later installments are made.
    const TestService windowed(false, "", window);
    EXPECT_EQ(encoded(handle_repo_map(windowed.state(), make_request("repo.map", payload))), whole);

    // As a connection takes it: the envelope around the blocks, the blocks, then the rest a
    // window at a time.
    EncodedAnswer streamed =
        encode_answer_line(handle_repo_map(windowed.state(), make_request("repo.map", payload)));
    ASSERT_TRUE(streamed.more);
    std::string sent = streamed.text;
    for (const std::string& block : streamed.blocks) sent += block;
    int installments = 0;
    // The call that makes the last installment returns true, and the loop counts that pass as
    // well.
    for (bool done = false; !done; ++installments) {
      std::vector<std::string> blocks;
      Result<bool> made = streamed.more(blocks, window);
      ASSERT_TRUE(made) << made.error();
      done = *made;
      std::size_t bytes = 0;
      for (const std::string& block : blocks) bytes += block.size();
      // The room, and past it one file or one part of a large file (about 64 KiB) at most.
      EXPECT_LT(bytes, 2 * window + (std::size_t{64} << 10));
      for (const std::string& block : blocks) sent += block;
    }
    sent += streamed.tail;
    // The streamed answer is the full line with its closing newline, which encoded() leaves off.
    EXPECT_EQ(sent, whole + "\n");
    // With the 4096 window an installment stays below 8192 + 65536 = 73728 bytes, so a map of over
    // 1 MB needs more than 10 of them.
    EXPECT_GT(installments, window == 4096 ? 10 : 2);
  }
}

}  // namespace
}  // namespace adapter
