#pragma once

// syntax: matching names and queries against declarations, for lookups by name.

#include <optional>
#include <string_view>

#include "syntax/java_syntax.hpp"

namespace adapter {

// The simple name a method or type query ends in: `foo` of `pkg.A#foo(int)`, `A.foo` and `foo`.
std::string_view simple_name_of(std::string_view query);

// Whether `query` names the declaration: its simple name alone, or a tail of its qualified name
// by whole names, with `.` and `#` taken alike (`HashMap.putVal`, `HashMap#putVal`,
// `java.util.HashMap.putVal`); with a parameter list (`HashMap#putVal(int,K,V,boolean,boolean)`)
// that must match too, as java_declarations writes it.
bool java_declaration_matches(const JavaDeclaration& declaration, std::string_view query);

// How a declaration's name matches a query's, best first.
enum class JavaMatch : std::uint8_t { exact, case_insensitive, prefix, camel_case, substring };

// "exact", "case_insensitive", "prefix", "camel_case", "substring".
std::string_view wire_name(JavaMatch match);

// A declaration's rank for a query; lower is better. A qualified query (`HashMap.putVal`) ranks
// the declarations whose qualified names end in its qualifier above those of the same name
// elsewhere; among those the name's match decides. Letter case is compared in ASCII only.
struct JavaRank {
  bool qualifier_differs = false;
  JavaMatch match = JavaMatch::exact;
  friend bool operator<(const JavaRank& a, const JavaRank& b) {
    if (a.qualifier_differs != b.qualifier_differs) return !a.qualifier_differs;
    return a.match < b.match;
  }
  friend bool operator==(const JavaRank&, const JavaRank&) = default;
};

// Nothing when the declaration's name does not match the query's at all. Camel-case initials:
// each capital of the query starts a part of the name in order (`HM` and `HaMa` for
// `HashMap`, `hm` too when the query has no capitals).
std::optional<JavaRank> rank_declaration(const JavaDeclaration& declaration,
                                         std::string_view query);

}  // namespace adapter
