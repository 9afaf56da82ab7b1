/*
 * Sends code.declarations requests through the test service and checks the answers, either as a
 * whole line or decoded down to names. Java sources are written to a scratch directory first, so
 * the expected lines, columns and orders follow from the text in each test. One test pins the full
 * shape of an answer, the fixture tests pin which declarations a name finds and how a ranked query
 * orders them, and the last one pins how ranked matches are grouped by file.
 */
#include "dispatch/code_declarations_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "support/answer_lines.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

using testing_support::answer_line_of;
using testing_support::json_text;
using testing_support::ok_line;
using testing_support::ScratchDir;
using testing_support::TestService;

std::string declarations_request(const std::string& payload) {
  return R"({"version":"v0","request_id":"r-1","trace_id":"t-1","source":"test","target":"repo",)"
         R"("action":"code.declarations","payload":)" +
         payload + "}";
}

TEST(HandleCodeDeclarations, WritesEachDeclarationAsTheEngineFindsIt) {
  ScratchDir dir;
  dir.write("p/Shape.java",
            "package p;\n"
            "/** class Comment */\n"
            "public sealed interface Shape permits Circle {\n"
            "  @Deprecated\n"
            "  double area()\n"
            "      throws Exception;\n"
            "  record Circle(double r) implements Shape {}\n"
            "}\n");
  const std::string path = json_text(dir.at("p/Shape.java"));
  EXPECT_EQ(
      answer_line_of(TestService().state(), declarations_request(R"({"path":)" + path + "}")),
      ok_line(
          R"({"files":[{"declarations":[)"
          R"({"column":25,"end_line":8,"kind":"interface","line":3,"name":"Shape",)"
          R"("qualified_name":"p.Shape","signature":"public sealed interface Shape permits )"
          R"(Circle","start_line":3,"supertypes":[]},)"
          R"({"column":10,"end_line":6,"kind":"method","line":5,"name":"area",)"
          R"j("qualified_name":"p.Shape#area()",)j"
          R"j("signature":"@Deprecated double area() throws Exception","start_line":4},)j"
          R"({"column":10,"end_line":7,"kind":"record","line":7,"name":"Circle",)"
          R"("qualified_name":"p.Shape.Circle","signature":"record Circle(double r) implements )"
          R"(Shape","start_line":7,"supertypes":["Shape"]},)"
          R"({"column":24,"end_line":7,"kind":"field","line":7,"name":"r",)"
          R"("qualified_name":"p.Shape.Circle#r","signature":"double r","start_line":7}],)"
          R"("path":""}],)"
          R"("skipped":[],"skipped_total":0,"truncated":false})"));
}

// Declarations that share a name, in one file so that ties keep the file's order.
class NamedDeclarations : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("java/util/HashMap.java",
              "package java.util;\n"
              "public class HashMap<K,V> {\n"
              "  final V putVal(int hash, K key, V value, boolean a, boolean b) { return null; }\n"
              "  V putValue(K k) { return null; }\n"
              "  int hashMapSize;\n"
              "}\n"
              "class Cache {\n"
              "  void putVal() {}\n"
              "  void PUTVAL() {}\n"
              "  class HashMap { void putVal(int x) {} }\n"
              "}\n");
  }
  // Each declaration answered, as "qualified_name match", in the answer's order.
  std::vector<std::string> found(const std::string& members) const {
    // The members continue the payload object after its path, so a non-empty text must begin with
    // a comma.
    const std::string line = answer_line_of(
        TestService().state(),
        declarations_request(R"({"path":)" + json_text(dir.path().string()) + members + "}"));
    // The 7 steps over the key "data": with its quotes and colon. The value ends at the last
    // ,"error" of the line, so the same text inside the data would not cut it short.
    const std::size_t at = line.find(R"("data":)") + 7;
    Result<JsonValue> data = decode_json(line.substr(at, line.rfind(R"(,"error")") - at));
    EXPECT_TRUE(data) << line;
    std::vector<std::string> names;
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // above and this return keeps the missing data from being read.
    if (!data) return names;
    for (const JsonValue& file : *data->find("files")->if_array()) {
      for (const JsonValue& declaration : *file.find("declarations")->if_array()) {
        // Exact queries are expected to carry no match member and give the bare qualified name;
        // ranked ones add their rank after a space.
        const JsonValue* match = declaration.find("match");
        names.push_back(*declaration.find("qualified_name")->if_string() +
                        (match ? " " + *match->if_string() : ""));
      }
    }
    if (const JsonValue* truncated = data->find("truncated"); *truncated->if_bool()) {
      names.push_back("(truncated)");
    }
    return names;
  }

  ScratchDir dir;
};

TEST_F(NamedDeclarations, AnExactNameIsASimpleOrQualifiedName) {
  using V = std::vector<std::string>;
  const std::string put_val = "java.util.HashMap#putVal(int,K,V,boolean,boolean)";
  // Both java.util.HashMap and java.util.Cache.HashMap end in HashMap, so the short form finds a
  // putVal in each, the dot standing for the #. The full package name below leaves one.
  EXPECT_EQ(found(R"(,"name":"HashMap.putVal")"),
            (V{put_val, "java.util.Cache.HashMap#putVal(int)"}));
  EXPECT_EQ(found(R"(,"name":"java.util.HashMap#putVal")"), (V{put_val}));
  EXPECT_EQ(found(R"j(,"name":"Cache#putVal()","match":"exact")j"),
            (V{"java.util.Cache#putVal()"}));
  EXPECT_EQ(found(R"(,"name":"HashMap","kinds":["class"])"),
            (V{"java.util.HashMap", "java.util.Cache.HashMap"}));
  // An exact match minds letter case, so neither putVal nor PUTVAL is found.
  EXPECT_EQ(found(R"(,"name":"putval")"), V{});
}

TEST_F(NamedDeclarations, ARankedQueryPutsTheBestMatchesOfTheTreeFirst) {
  using V = std::vector<std::string>;
  const std::string put_val = "java.util.HashMap#putVal(int,K,V,boolean,boolean)";
  for (const std::string query : {"HashMap.putVal", "HashMap#putVal", "java.util.HashMap.putVal"}) {
    SCOPED_TRACE(query);
    const V ranked = found(R"(,"name":")" + query + R"(","match":"ranked")");
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(ranked[0], put_val + " exact");
  }
  // Exact, then another letter case, a prefix, initials, a part; within one rank the shorter
  // name first, then the order of the tree.
  EXPECT_EQ(
      found(R"(,"name":"putVal","match":"ranked","kinds":["method"])"),
      (V{put_val + " exact", "java.util.Cache#putVal() exact",
         "java.util.Cache.HashMap#putVal(int) exact", "java.util.Cache#PUTVAL() case_insensitive",
         "java.util.HashMap#putValue(K) prefix"}));
  // The letters h, M and S begin the three words of hashMapSize; the class HashMap has no third
  // word to match the S.
  EXPECT_EQ(found(R"(,"name":"hMS","match":"ranked")"),
            (V{"java.util.HashMap#hashMapSize camel_case"}));
  // Letter case does not count within this rank: PUTVAL holds VAL as written, yet keeps its place
  // in the file. The names of six letters come first, then putValue with eight.
  EXPECT_EQ(
      found(R"(,"name":"VAL","match":"ranked","kinds":["method"])"),
      (V{put_val + " substring", "java.util.Cache#putVal() substring",
         "java.util.Cache#PUTVAL() substring", "java.util.Cache.HashMap#putVal(int) substring",
         "java.util.HashMap#putValue(K) substring"}));
  // Five methods match, so a limit of 2 drops even the third exact one and sets truncated.
  EXPECT_EQ(found(R"(,"name":"putVal","match":"ranked","limit":2)"),
            (V{put_val + " exact", "java.util.Cache#putVal() exact", "(truncated)"}));
}

// Runs of one file's matches, in rank order: a file comes again only when a match of another
// file stands between its own, and never twice in a row.
TEST(HandleCodeDeclarations, ARankedAnswerListsRunsOfOneFileInRankOrder) {
  // Rank goes before length: rerun has five letters but is only a substring match, so it follows
  // runner and running. The expected order takes turns between the files after the exact matches:
  // runner from A, running from B, rerun from A.
  ScratchDir dir;
  dir.write("a/A.java", "class A { void run() {} void runner() {} void rerun() {} }");
  dir.write("b/B.java", "class B { void run() {} void running() {} }");
  const std::string line = answer_line_of(
      TestService().state(), declarations_request(R"({"path":)" + json_text(dir.path().string()) +
                                                  R"(,"name":"run","match":"ranked"})"));
  const std::size_t at = line.find(R"("data":)") + 7;
  Result<JsonValue> data = decode_json(line.substr(at, line.rfind(R"(,"error")") - at));
  ASSERT_TRUE(data) << line;
  std::vector<std::string> order;
  std::string previous;
  for (const JsonValue& file : *data->find("files")->if_array()) {
    const std::string& path = *file.find("path")->if_string();
    // Two neighbouring entries with one path would mean that a single run had been split.
    EXPECT_NE(path, previous);
    previous = path;
    for (const JsonValue& declaration : *file.find("declarations")->if_array()) {
      order.push_back(*declaration.find("match")->if_string() + " " +
                      *declaration.find("name")->if_string());
    }
  }
  EXPECT_EQ(order.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"prefix runner", "prefix running", "substring rerun"}));
  EXPECT_EQ(order[0], "exact run");
  EXPECT_EQ(order[1], "exact run");
}

}  // namespace
}  // namespace adapter
