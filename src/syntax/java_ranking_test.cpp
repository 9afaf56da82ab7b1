/*
 * Checks how declarations are matched and ranked against name queries. The tests build bare
 * declarations from a name and a qualified name, so no Java source is parsed. One table pins the
 * kind of match a plain name gets, a sorted list pins how a qualifier outweighs that kind, and a
 * last table pins the stricter yes-or-no match, which respects letter case.
 */
#include "syntax/java_ranking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace adapter {
namespace {

// Only these three fields are set and the rest keep their defaults. A parameter list is passed as
// part of `qualified`.
JavaDeclaration declared(std::string name, std::string qualified,
                         JavaDeclarationKind kind = JavaDeclarationKind::method) {
  JavaDeclaration declaration;
  declaration.kind = kind;
  declaration.name = std::move(name);
  declaration.qualified_name = std::move(qualified);
  return declaration;
}

TEST(RankDeclaration, MatchesNamesBestFirst) {
  struct Case {
    std::string_view name;
    std::string_view query;
    std::optional<JavaMatch> match;
  };
  // Each row expects the best kind that applies: `HM` is also a substring of `HashMap` when case
  // is ignored (hasHMap), yet camel_case must win.
  const Case cases[] = {
      {"putVal", "putVal", JavaMatch::exact},
      {"putVal", "PUTVAL", JavaMatch::case_insensitive},
      {"putValue", "putv", JavaMatch::prefix},
      {"HashMap", "HM", JavaMatch::camel_case},
      {"HashMap", "HaMa", JavaMatch::camel_case},
      {"HashMap", "hm", JavaMatch::camel_case},
      {"HTTPServer", "HS", JavaMatch::camel_case},
      {"ConcurrentHashMap", "CHM", JavaMatch::camel_case},
      {"ConcurrentHashMap", "HM", JavaMatch::substring},  // initials start at the first part
      {"getHashMap", "hash", JavaMatch::substring},
      {"HashMap", "Tree", std::nullopt},
      {"HashMap", "HMX", std::nullopt},
      {"HashMap", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " for " << c.query);
    const std::optional<JavaRank> rank = rank_declaration(
        declared(std::string(c.name), "p.A#" + std::string(c.name) + "()"), c.query);
    // Stops the test on a mismatch, so `*c.match` below is read only when it holds a value.
    ASSERT_EQ(rank.has_value(), c.match.has_value());
    if (rank) {
      EXPECT_EQ(rank->match, *c.match);
      EXPECT_FALSE(rank->qualifier_differs);
    }
  }
}

TEST(RankDeclaration, QualifiedQueriesRankTheirOwnTypesMemberFirst) {
  // The best answer for `HashMap.putVal` stands fourth here, so input order alone cannot pass.
  const std::vector<JavaDeclaration> declarations = {
      declared("putValue", "java.util.HashMap#putValue(V)"),
      declared("putVal", "java.util.TreeMap#putVal(K,V)"),
      declared("HashMap", "java.util.HashMap", JavaDeclarationKind::class_type),
      declared("putVal", "java.util.HashMap#putVal(int,K,V,boolean,boolean)"),
      declared("putVal", "other.HashMap.Inner#putVal()"),
  };
  for (const std::string_view query : {"HashMap.putVal", "HashMap#putVal",
                                       "java.util.HashMap.putVal", "java.util.HashMap#putVal"}) {
    SCOPED_TRACE(query);
    std::vector<std::pair<JavaRank, std::string>> ranked;
    for (const JavaDeclaration& declaration : declarations) {
      if (auto rank = rank_declaration(declaration, query)) {
        ranked.emplace_back(*rank, declaration.qualified_name);
      }
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Four of five: the class `HashMap` drops out because its own name does not match `putVal`.
    ASSERT_EQ(ranked.size(), 4u);
    EXPECT_EQ(ranked[0].second, "java.util.HashMap#putVal(int,K,V,boolean,boolean)");
    // A prefix match in the right type beats an exact one in `TreeMap`, since JavaRank compares
    // `qualifier_differs` before `match`.
    EXPECT_EQ(ranked[1].second, "java.util.HashMap#putValue(V)");
    EXPECT_TRUE(ranked[2].first.qualifier_differs);
  }
}

TEST(JavaDeclarationMatches, NamesByWholeNamesOfTheTail) {
  const JavaDeclaration put =
      declared("putVal", "java.util.HashMap#putVal(int,K,V,boolean,boolean)");
  struct Case {
    std::string_view query;
    bool matches;
  };
  const Case cases[] = {
      {"putVal", true},
      {"HashMap.putVal", true},
      {"HashMap#putVal", true},
      {"java.util.HashMap.putVal", true},
      {"util.HashMap#putVal(int,K,V,boolean,boolean)", true},
      {"HashMap#putVal(int)", false},
      {"ashMap.putVal", false},  // whole names only
      {"TreeMap.putVal", false},
      {"putval", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(java_declaration_matches(put, c.query), c.matches);
  }
  // The dots inside the parameter list must not count as separators, or this would give `String)`.
  EXPECT_EQ(simple_name_of("p.A#foo(java.lang.String)"), "foo");
  EXPECT_EQ(simple_name_of("A.foo"), "foo");
  EXPECT_EQ(simple_name_of("foo"), "foo");
}

}  // namespace
}  // namespace adapter
