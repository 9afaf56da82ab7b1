#include "dispatch/repo_map_action.hpp"

#include <gtest/gtest.h>

#include <string>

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
  dir.write("src/Bad.java", "class Bad \xff {}\n");
  EXPECT_EQ(encoded(handle_repo_map(service.state(), make_request("repo.map", payload))),
            error_line(R"({"code":"COMMON_INTERNAL","message":"repo.map failed: stream did not )"
                       R"(contain valid UTF-8","retryable":true,"node":"Adapter","details":{}})"));
}

}  // namespace
}  // namespace adapter
