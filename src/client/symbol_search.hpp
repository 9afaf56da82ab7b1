#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/map_scan.hpp"
#include "client/map_view.hpp"

namespace adapter {

// How a declaration's name matches the query, best first. A declaration is counted in the first
// tier it matches only.
enum class MatchTier : std::uint8_t {
  first_exact,  // the service's own lookup: the first declaration of exactly that name
  exact,        // further declarations of exactly that name
  ignoring_case,
  prefix,     // starts with the query, letter case ignored
  initials,   // the query's letters start the name's camelCase words in turn: gPN, getPN
  substring,  // holds the query, letter case ignored
};

std::string_view tier_name(MatchTier tier);

// Whether the query reads as the starts of the name's words (getPoolNames: get, Pool, Names),
// one or more letters of each word in turn from the first, letter case ignored.
bool matches_initials(std::string_view name, std::string_view query);

// Edit distance between two names, letter case ignored; gives up (returning a value above
// `bound`) once the distance must exceed `bound`.
std::size_t name_distance(std::string_view a, std::string_view b, std::size_t bound);

enum class KindFilter { any, class_like, method };

struct SymbolMatch {
  std::string path;  // absolute
  std::uint64_t line = 0;
  DeclarationKind kind = DeclarationKind::method;
  std::string name;
  std::string signature;
  MatchTier tier = MatchTier::exact;
};

// The declaration the service's exact lookup found: its path made absolute, its kind as the
// bridge reads it, and whether it is an entry of the class list (the service's "class").
struct ServiceHit {
  std::string path;
  std::uint64_t line = 0;
  std::string signature;
  DeclarationKind kind = DeclarationKind::method;
  bool from_class_list = false;
};

struct SymbolRanking {
  std::vector<SymbolMatch> matches;  // the page asked for
  std::size_t total = 0;             // matches in all tiers
  std::vector<std::string> nearest;  // when there is none: up to five names close to the query
};

// Ranks the declarations of a map against the query: the service's hit (or, when `hit` is
// empty and `first_from_map` is set, the first declaration of that name by the service's own
// rule: walk order, and in each file its class list before its methods), then the tiers in
// order; within a tier shorter names first, then by name, path and line. Returns the matches
// [offset, offset + limit).
Result<SymbolRanking> rank_symbols(const RepoMap& map, std::string_view query, KindFilter kind,
                                   const std::optional<ServiceHit>& hit, bool first_from_map,
                                   std::size_t offset, std::size_t limit);

}  // namespace adapter
