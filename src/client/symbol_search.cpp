#include "client/symbol_search.hpp"

#include <algorithm>
#include <queue>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace adapter {

namespace {

constexpr std::size_t k_nearest_names = 5;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter_or_digit(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool contains_ignoring_case(std::string_view text, std::string_view lowered_query) {
  if (lowered_query.size() > text.size()) return false;
  for (std::size_t at = 0; at + lowered_query.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < lowered_query.size() && lower(text[at + i]) == lowered_query[i]) ++i;
    if (i == lowered_query.size()) return true;
  }
  return false;
}

// The camelCase words of a name, as [start, end) ranges of letters and digits: a word starts
// after any other character, at an upper-case letter after a lower-case one or a digit, at the
// last upper-case letter of a run that a lower-case one follows (HTTPServer: HTTP, Server), and
// where letters and digits meet (utf8Decoder: utf, 8, Decoder).
std::vector<std::pair<std::size_t, std::size_t>> words_of(std::string_view name) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  bool open = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_letter_or_digit(c)) {
      if (open) words.back().second = i;
      open = false;
      continue;
    }
    bool starts = !open;
    if (open) {
      const char before = name[i - 1];
      const bool next_is_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      starts = (is_upper(c) && (is_lower(before) || is_digit(before))) ||
               (is_upper(c) && is_upper(before) && next_is_lower) ||
               (is_digit(c) != is_digit(before));
    }
    if (starts) {
      if (open) words.back().second = i;
      words.emplace_back(i, name.size());
      open = true;
    }
  }
  if (open) words.back().second = name.size();
  return words;
}

bool initials_from(std::string_view name,
                   const std::vector<std::pair<std::size_t, std::size_t>>& words, std::size_t word,
                   std::string_view query) {
  if (query.empty()) return true;
  if (word == words.size()) return false;
  const auto [start, end] = words[word];
  for (std::size_t length = 1; length <= query.size() && start + length <= end; ++length) {
    if (lower(name[start + length - 1]) != lower(query[length - 1])) break;
    if (initials_from(name, words, word + 1, query.substr(length))) return true;
  }
  return false;
}

bool passes(KindFilter filter, DeclarationKind kind) {
  switch (filter) {
    case KindFilter::any:
      return true;
    case KindFilter::class_like:
      return is_class_like(kind);
    case KindFilter::method:
      break;
  }
  return !is_class_like(kind);
}

// Best first: tier, then shorter names, then name, path and line.
struct MatchOrder {
  bool operator()(const SymbolMatch& a, const SymbolMatch& b) const {
    return std::forward_as_tuple(a.tier, a.name.size(), a.name, a.path, a.line) <
           std::forward_as_tuple(b.tier, b.name.size(), b.name, b.path, b.line);
  }
};

bool is_from_class_list(DeclarationKind kind) {
  return kind == DeclarationKind::class_type || kind == DeclarationKind::interface_type ||
         kind == DeclarationKind::enum_type;
}

}  // namespace

std::string_view tier_name(MatchTier tier) {
  switch (tier) {
    case MatchTier::first_exact:
      return "exact, first";
    case MatchTier::exact:
      return "exact";
    case MatchTier::ignoring_case:
      return "exact but for letter case";
    case MatchTier::prefix:
      return "prefix";
    case MatchTier::initials:
      return "camelCase initials";
    case MatchTier::substring:
      break;
  }
  return "substring";
}

bool matches_initials(std::string_view name, std::string_view query) {
  if (query.empty()) return false;
  // The first word starts at the first letter or digit, and the query must start it.
  const auto first = std::find_if(name.begin(), name.end(), is_letter_or_digit);
  if (first == name.end() || lower(*first) != lower(query.front())) return false;
  const auto words = words_of(name);
  return initials_from(name, words, 0, query);
}

std::size_t name_distance(std::string_view a, std::string_view b, std::size_t bound) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > bound) return bound + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t smallest = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
      smallest = std::min(smallest, row[j]);
    }
    if (smallest > bound) return bound + 1;
  }
  return row[b.size()];
}

Result<SymbolRanking> rank_symbols(const RepoMap& map, std::string_view query, KindFilter kind,
                                   const std::optional<ServiceHit>& hit, bool first_from_map,
                                   std::size_t offset, std::size_t limit) {
  SymbolRanking ranking;
  std::string lowered(query);
  for (char& c : lowered) c = lower(c);
  const std::size_t keep = offset + limit;
  // The best `keep` matches so far, worst on top.
  std::priority_queue<SymbolMatch, std::vector<SymbolMatch>, MatchOrder> best;
  // Whether a match with this key would be kept: most of the many matches of a short query
  // are not, and are dropped before anything of them is copied.
  const auto would_keep = [&](MatchTier tier, std::string_view name, std::string_view path,
                              std::uint64_t line) {
    if (best.size() < keep) return true;
    const SymbolMatch& worst = best.top();
    return std::forward_as_tuple(tier, name.size(), name, path, line) <
           std::forward_as_tuple(worst.tier, worst.name.size(), std::string_view(worst.name),
                                 std::string_view(worst.path), worst.line);
  };
  const auto offer = [&](SymbolMatch match) {
    ++ranking.total;
    if (keep == 0 || !would_keep(match.tier, match.name, match.path, match.line)) return;
    if (best.size() == keep) best.pop();
    best.push(std::move(match));
  };

  bool hit_seen = false;
  // The first declaration of the exact name by the service's rule, when the bridge finds it.
  std::optional<SymbolMatch> first;
  std::string first_file;
  std::vector<SymbolMatch> exact;
  Result<void> visited = visit_declarations(map, [&](const std::string& path,
                                                     const MapDeclaration& declaration) {
    const std::string_view name = declaration.name;
    MatchTier tier;
    if (name == query) {
      tier = MatchTier::exact;
    } else if (equal_ignoring_case(name, query)) {
      tier = MatchTier::ignoring_case;
    } else if (name.size() > query.size() &&
               equal_ignoring_case(name.substr(0, query.size()), query)) {
      tier = MatchTier::prefix;
    } else if (matches_initials(name, query)) {
      tier = MatchTier::initials;
    } else if (contains_ignoring_case(name, lowered)) {
      tier = MatchTier::substring;
    } else {
      return;
    }
    if (tier != MatchTier::exact) {
      if (!passes(kind, declaration.kind)) return;
      if (!would_keep(tier, name, path, declaration.line)) {
        ++ranking.total;
        return;
      }
    }
    // The scan leaves the keyword of class-like entries unread; only matches need it.
    const DeclarationKind kind_read = declaration.kind == DeclarationKind::class_type
                                          ? class_kind_of(declaration.signature)
                                          : declaration.kind;
    SymbolMatch match{
        path, declaration.line, kind_read, std::string(name), std::string(declaration.signature),
        tier};
    if (tier == MatchTier::exact) {
      if (hit && !hit_seen && match.path == hit->path && match.line == hit->line &&
          is_from_class_list(match.kind) == hit->from_class_list) {
        hit_seen = true;  // the service's own answer, counted once below
        return;
      }
      if (!hit && first_from_map) {
        // The service's rule: the first file that declares the name, its class list first.
        if (first_file.empty()) first_file = path;
        if (first_file == path) {
          const bool better =
              !first || (is_from_class_list(match.kind) && !is_from_class_list(first->kind));
          if (better) {
            if (first) exact.push_back(std::move(*first));
            first = std::move(match);
            return;
          }
        }
      }
      exact.push_back(std::move(match));
      return;
    }
    offer(std::move(match));
  });
  if (!visited) return std::move(visited).failure();

  if (hit) {
    first = SymbolMatch{hit->path,          hit->line,      hit->kind,
                        std::string(query), hit->signature, MatchTier::first_exact};
  }
  if (first) {
    first->tier = MatchTier::first_exact;
    if (passes(kind, first->kind)) offer(std::move(*first));
  }
  for (SymbolMatch& match : exact) {
    if (passes(kind, match.kind)) offer(std::move(match));
  }

  std::vector<SymbolMatch> kept;
  while (!best.empty()) {
    kept.push_back(best.top());
    best.pop();
  }
  std::reverse(kept.begin(), kept.end());
  for (std::size_t i = offset; i < kept.size(); ++i) ranking.matches.push_back(std::move(kept[i]));

  if (ranking.total == 0) {
    // Names close to the query, each once: a second pass, made only when nothing matched.
    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::size_t, std::string>> nearest;
    // Names further than a few edits are no suggestion, and the bound keeps each comparison
    // short whatever the query.
    std::size_t bound = std::clamp<std::size_t>(query.size(), 3, 12);
    Result<void> second =
        visit_declarations(map, [&](const std::string&, const MapDeclaration& declaration) {
          if (!passes(kind, declaration.kind)) return;
          const std::string_view name = declaration.name;
          if (seen.contains(std::string(name))) return;
          const std::size_t distance = name_distance(name, query, bound);
          if (distance > bound) return;
          seen.emplace(name);
          nearest.emplace_back(distance, std::string(name));
          std::sort(nearest.begin(), nearest.end(), [](const auto& a, const auto& b) {
            return std::forward_as_tuple(a.first, a.second.size(), a.second) <
                   std::forward_as_tuple(b.first, b.second.size(), b.second);
          });
          if (nearest.size() > k_nearest_names) nearest.pop_back();
          if (nearest.size() == k_nearest_names) bound = nearest.back().first;
        });
    if (!second) return std::move(second).failure();
    for (auto& [distance, name] : nearest) ranking.nearest.push_back(std::move(name));
  }
  return ranking;
}

}  // namespace adapter
