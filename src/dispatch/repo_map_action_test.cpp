/*
 * Holds the repository map to exact bytes, first for hand-made indexes and then for directories
 * written to disk. For the indexes, a value tree of the same content gives the expected text. For
 * the directories, handle_repo_map scans real files and the encoded answer is compared with a
 * literal line or with the answer of another service. The windowed test joins the envelope's
 * opening, the first blocks, the installments and the envelope's end in that order, and the sum
 * must equal the answer taken whole.
 */
#include "dispatch/repo_map_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

JsonValue entries_tree(const std::vector<MethodEntry>& entries) {
  JsonValue list = JsonValue::array();
  for (const MethodEntry& entry : entries) {
    JsonValue item = JsonValue::object();
    // The members go in as signature, name, line, the reverse of the document's order, so the
    // comparison also depends on the tree's writer sorting them.
    item.set("signature", entry.signature);
    item.set("name", entry.name);
    item.set("line", entry.line);
    list.push_back(std::move(item));
  }
  return list;
}

// The same document through the value tree, whose writer sorts keys and escapes texts.
JsonValue map_tree(const StaticIndex& index) {
  JsonValue files = JsonValue::array();
  for (const FileEntry& file : index.files) {
    JsonValue item = JsonValue::object();
    item.set("path", file.path);
    item.set("methods", entries_tree(file.methods));
    item.set("classes", entries_tree(file.classes));
    files.push_back(std::move(item));
  }
  JsonValue map = JsonValue::object();
  map.set("root", index.root);
  map.set("language", index.language);
  map.set("files", std::move(files));
  return map;
}

TEST(WriteRepositoryMap, GivesTheBytesOfTheValueTree) {
  // The cases are an index with no files, an empty root and path with a class but no methods, and
  // two files that need a comma between them. The last also has quotes, backslashes, control bytes
  // and non-ASCII names to escape or pass through, and a line of 18446744073709551615, the largest
  // 64-bit unsigned value.
  const StaticIndex indexes[] = {
      {"does/not/exist", "java", {}},
      {"", "java", {{"", {{"Main", "public class Main {", 1}}, {}}}},
      {"src\"\\\t\x01",
       "java",
       {{"a/B.java", {}, {{"run", "void run() {", 18446744073709551615ULL}}},
        {"é/名前.java",
         {{"X", "class X { // \"quoted\" \\ \x7f", 2}, {"Y", "enum Y {", 3}},
         {{"f", "int f(int a) {", 4}, {"g", "static g() {", 5}}}}},
  };
  for (const StaticIndex& index : indexes) {
    SCOPED_TRACE(index.root);
    // Declared inside the loop because write_repository_map appends: a string kept from the
    // previous index would still hold its document.
    std::string written;
    write_repository_map(index, written);
    EXPECT_EQ(written, to_compact_json(map_tree(index)));
  }
}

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
  // The byte 0xff cannot occur in UTF-8. Main.java is still there and readable, yet one bad file
  // turns the whole answer into an error instead of a shorter map.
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
  // An entry such as big1000 takes about 67 bytes, so 4000 of them make roughly 260 KB per file,
  // far past the 4096-byte window.
  for (const char* big : {"d0/Big.java", "d3/Big.java", "d5/Big.java", "Top.java"}) {
    std::string content = "class Big {\n";
    for (int m = 0; m < 4000; ++m) content += "  void big" + std::to_string(m) + "(int a) {\n";
    dir.write(big, content);
  }
  JsonValue payload = JsonValue::object();
  payload.set("path", dir.path().string());
  // The temporary service lives until this statement ends, so it still exists while `encoded`
  // reads the answer.
  const std::string whole =
      encoded(handle_repo_map(TestService().state(), make_request("repo.map", payload)));
  for (const std::size_t window : {std::size_t{4096}, std::size_t{256} << 10}) {
    SCOPED_TRACE(window);
    // Declared before `streamed` and so destroyed after it: the build behind the rest was started
    // on this service's pool.
    const TestService windowed(false, "", window);
    EXPECT_EQ(encoded(handle_repo_map(windowed.state(), make_request("repo.map", payload))), whole);

    // As a connection takes it: the envelope around the blocks, the blocks, then the rest a
    // window at a time.
    ResponseEnvelope streamed =
        handle_repo_map(windowed.state(), make_request("repo.map", payload));
    // A map that ended within its first window has no rest, and the loop below would have nothing
    // to call.
    ASSERT_TRUE(streamed.data_json.rest);
    std::string around;
    const std::size_t blocks_at = encode_response_around_blocks(streamed, around);
    std::string sent = around.substr(0, blocks_at);
    for (const std::string& block : streamed.data_json.more) sent += block;
    int installments = 0;
    // The increment also runs after the round that sets `done`, so `installments` counts the last
    // call too.
    for (bool done = false; !done; ++installments) {
      std::vector<std::string> blocks;
      // A false value means more is to come; a failed build is an error instead, which the next
      // line tells apart before the value is read.
      Result<bool> made = streamed.data_json.rest(blocks, window);
      ASSERT_TRUE(made) << made.error();
      done = *made;
      std::size_t bytes = 0;
      for (const std::string& block : blocks) bytes += block.size();
      // The room, and past it one file or one part of a large file (about 64 KiB) at most.
      EXPECT_LT(bytes, 2 * window + (std::size_t{64} << 10));
      // With a 4096-byte window the bound above is 2 * 4096 + 65536 = 73728 bytes, so a Big.java
      // must be spread over several installments.
      for (const std::string& block : blocks) sent += block;
    }
    sent += around.substr(blocks_at);
    EXPECT_EQ(sent, whole);
    // Equal bytes alone would not show that the window was kept; the count shows that the map
    // really came in pieces.
    EXPECT_GT(installments, window == 4096 ? 10 : 2);
  }
}

}  // namespace
}  // namespace adapter
