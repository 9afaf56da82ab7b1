/*
 * Checks how a query is matched to declared names, how far apart two names count as, and in what
 * order the matches come out. The ranking tests describe declarations as plain rows, which map_of
 * turns into the JSON line of a service answer and hands to add_map_part, so the map's files come
 * from parsed text and are not filled in by hand. rank_symbols then works on that map, and ranked
 * flattens each match to one line of text, so that a single comparison covers tier, kind, name,
 * place and order.
 */
#include "client/symbol_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/service_answers.hpp"

namespace adapter {
namespace {

TEST(MatchesInitials, TakesTheStartsOfCamelCaseWordsInTurn) {
  struct Case {
    std::string_view name;
    std::string_view query;
    bool matches;
  };
  // Words are taken from the first one on with none skipped, each by one or more of its leading
  // characters: gPoNa is g, Po, Na. PN fails because it leaves out get, and gN because it leaves
  // out Pool. Words may be left over at the end (gP), characters of the query may not (gPNs). A
  // run of capitals can count as one word (HS), and a digit can start one (u8D).
  const Case cases[] = {
      {"getPoolNames", "gPN", true},   {"getPoolNames", "getPN", true},
      {"getPoolNames", "gpn", true},   {"getPoolNames", "gPoNa", true},
      {"getPoolNames", "gP", true},    {"getPoolNames", "PN", false},
      {"getPoolNames", "gN", false},   {"getPoolNames", "gPNs", false},
      {"HTTPServer", "HS", true},      {"HTTPServer", "HTTPS", true},
      {"utf8Decoder", "u8D", true},    {"XMLHttpRequest", "XHR", true},
      {"get_pool_names", "gpn", true}, {"MAX_VALUE", "MV", true},
      {"getPoolNames", "", false},     {"a", "ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.query);
    EXPECT_EQ(matches_initials(c.name, c.query), c.matches);
  }
}

TEST(NameDistance, CountsEditsIgnoringCaseAndGivesUpPastTheBound) {
  EXPECT_EQ(name_distance("pool", "Pool", 5), 0u);
  EXPECT_EQ(name_distance("poal", "pool", 5), 1u);
  EXPECT_EQ(name_distance("getPoolName", "getPoolNames", 5), 1u);
  EXPECT_EQ(name_distance("abc", "xyz", 5), 3u);
  // The real distance is 7 insertions, past the bound of 3. Beyond the bound the test asks only
  // for some value above it, not for the true count, hence the greater-than check.
  EXPECT_GT(name_distance("a", "abcdefgh", 3), 3u);
  EXPECT_GT(name_distance("abcdef", "uvwxyz", 2), 2u);
}

// One row for map_of. is_class picks the JSON list the row goes into, not its kind: the record
// Pair below stands among the methods.
struct Declared {
  std::string file;  // relative to /p
  std::uint64_t line;
  std::string name;
  std::string signature;
  bool is_class;
};

// A map of /p whose files declare these, in this walk order.
RepoMap map_of(const std::vector<Declared>& declared) {
  // Names, signatures and paths are pasted in unescaped, so the rows must not hold quotes or
  // backslashes.
  std::string data = R"({"files":[)";
  for (std::size_t i = 0; i < declared.size();) {
    const std::string& file = declared[i].file;
    std::string classes, methods;
    // Takes the run of neighbouring rows that share a file; a file that came back later in the
    // rows would get a second entry.
    for (; i < declared.size() && declared[i].file == file; ++i) {
      std::string& list = declared[i].is_class ? classes : methods;
      if (!list.empty()) list += ",";
      list += R"({"line":)" + std::to_string(declared[i].line) + R"(,"name":")" + declared[i].name +
              R"(","signature":")" + declared[i].signature + R"("})";
    }
    // The text ends in "}" only after an earlier file entry; before the first one it ends in "[",
    // so no comma is written.
    if (data.back() == '}') data += ",";
    data += R"({"classes":[)" + classes + R"(],"methods":[)" + methods + R"(],"path":")" + file +
            R"("})";
  }
  data += R"(],"language":"java","root":"/p"})";
  const std::string line = R"({"request_id":"r","status":"ok","data":)" + data + "}";
  RepoMap map;
  map.root = "/p";
  Result<void> added = add_map_part(map, "/p", testing_support::service_answer_of(line));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not compile
  // in a function that returns a map.
  EXPECT_TRUE(added) << added.error();
  return map;
}

// b/ stands before a/ so that walk order and path order differ, and pool is declared in both files
// so that the service's hit has a rival of the same name.
const std::vector<Declared> k_declared = {
    {"b/Spool.java", 3, "Spool", "class Spool {", true},
    {"b/Spool.java", 5, "pool", "void pool() {", false},
    {"b/Spool.java", 9, "spoolFile", "void spoolFile() {", false},
    {"a/Pool.java", 2, "Pool", "public interface Pool {", true},
    {"a/Pool.java", 4, "pool", "Pool pool() {", false},
    {"a/Pool.java", 6, "poolSize", "int poolSize() {", false},
    {"a/Pool.java", 8, "poolingPolicy", "Policy poolingPolicy() {", false},
    {"a/Pool.java", 10, "getPoolNames", "String[] getPoolNames() {", false},
    {"a/Pool.java", 12, "getPathName", "String getPathName() {", false},
    {"a/Pool.java", 14, "Pair", "public record Pair(int a, int b) {", false},
};

std::vector<std::string> ranked(const SymbolRanking& ranking) {
  std::vector<std::string> lines;
  for (const SymbolMatch& match : ranking.matches) {
    lines.push_back(std::string(tier_name(match.tier)) + " " + std::string(kind_name(match.kind)) +
                    " " + match.name + " " + match.path + ":" + std::to_string(match.line));
  }
  return lines;
}

TEST(RankSymbols, PutsTheServicesHitFirstThenEachTierInOrder) {
  const RepoMap map = map_of(k_declared);
  // The service found the method in a/Pool.java (say its walk met a/ first).
  const ServiceHit hit{"/p/a/Pool.java", 4, "Pool pool() {", DeclarationKind::method, false};
  Result<SymbolRanking> ranking = rank_symbols(map, "pool", KindFilter::any, hit, false, 0, 20);
  ASSERT_TRUE(ranking) << ranking.error();
  // The hit moves a/Pool.java's pool ahead of the one in b/Spool.java, which the walk meets first.
  // Inside the later tiers the expected order fits shorter names first: poolSize (8 letters) comes
  // before poolingPolicy (13).
  EXPECT_EQ(ranked(*ranking), (std::vector<std::string>{
                                  "exact, first method pool /p/a/Pool.java:4",
                                  "exact method pool /p/b/Spool.java:5",
                                  "exact but for letter case interface Pool /p/a/Pool.java:2",
                                  "prefix method poolSize /p/a/Pool.java:6",
                                  "prefix method poolingPolicy /p/a/Pool.java:8",
                                  "substring class Spool /p/b/Spool.java:3",
                                  "substring method spoolFile /p/b/Spool.java:9",
                                  "substring method getPoolNames /p/a/Pool.java:10",
                              }));
  // Ten rows are declared; getPathName and Pair do not contain "pool", which leaves 8.
  EXPECT_EQ(ranking->total, 8u);

  Result<SymbolRanking> initials =
      rank_symbols(map, "gPN", KindFilter::any, std::nullopt, false, 0, 20);
  ASSERT_TRUE(initials) << initials.error();
  EXPECT_EQ(ranked(*initials), (std::vector<std::string>{
                                   "camelCase initials method getPathName /p/a/Pool.java:12",
                                   "camelCase initials method getPoolNames /p/a/Pool.java:10",
                               }));

  // A page further on, and a kind filter: the record counts as class-like.
  Result<SymbolRanking> page = rank_symbols(map, "pool", KindFilter::any, hit, false, 6, 20);
  ASSERT_TRUE(page) << page.error();
  // The offset counts from zero over the whole ranking: skipping 6 of the 8 matches leaves
  // spoolFile and getPoolNames.
  EXPECT_EQ(ranked(*page).front(), "substring method spoolFile /p/b/Spool.java:9");
  Result<SymbolRanking> classes =
      rank_symbols(map, "p", KindFilter::class_like, std::nullopt, false, 0, 20);
  ASSERT_TRUE(classes) << classes.error();
  // The JSON carries no kind, so record and interface can only come from the signature. Pair and
  // Pool are equally long, and Pair leads despite its later line.
  EXPECT_EQ(ranked(*classes), (std::vector<std::string>{
                                  "prefix record Pair /p/a/Pool.java:14",
                                  "prefix interface Pool /p/a/Pool.java:2",
                                  "substring class Spool /p/b/Spool.java:3",
                              }));
}

TEST(RankSymbols, WithoutTheServicesHitFollowsItsRuleOverTheMap) {
  // The service's rule: the first file in walk order that declares the name, and in it the
  // class list before the methods, whatever their lines.
  const std::vector<Declared> declared = {
      {"x/A.java", 9, "Run", "void Run() {", false},
      {"x/A.java", 20, "Run", "class Run {", true},
      {"y/B.java", 1, "Run", "class Run {", true},
  };
  // The map is a temporary, gone before the ranking is read, so the ranking must own the names and
  // paths it holds.
  Result<SymbolRanking> ranking =
      rank_symbols(map_of(declared), "Run", KindFilter::any, std::nullopt, true, 0, 20);
  ASSERT_TRUE(ranking) << ranking.error();
  EXPECT_EQ(ranked(*ranking), (std::vector<std::string>{
                                  "exact, first class Run /p/x/A.java:20",
                                  "exact method Run /p/x/A.java:9",
                                  "exact class Run /p/y/B.java:1",
                              }));
}

TEST(RankSymbols, OffersTheNearestNamesWhenNothingMatches) {
  Result<SymbolRanking> ranking =
      rank_symbols(map_of(k_declared), "poal", KindFilter::any, std::nullopt, false, 0, 20);
  ASSERT_TRUE(ranking) << ranking.error();
  EXPECT_EQ(ranking->total, 0u);
  // The distances from "poal" are 1, 1, 2 and 3. The name pool is declared twice but offered once,
  // while Pool, which differs in case, keeps its own place; poolSize, at distance 5, is not
  // offered.
  EXPECT_THAT(ranking->nearest, testing::ElementsAre("Pool", "pool", "Spool", "Pair"));
}

}  // namespace
}  // namespace adapter
