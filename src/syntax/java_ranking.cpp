/*
 * Decides whether a Java declaration answers a typed query, and how closely. There are two
 * separate ways in: java_declaration_matches gives a strict, case-sensitive yes or no, while
 * rank_declaration grades looser matches of the last name and notes whether the qualifier agrees.
 * Both turn `#` into `.` before comparing qualified names, and compare those only at name
 * boundaries. Nothing is kept between calls.
 */
#include "syntax/java_ranking.hpp"

#include <string>
#include <vector>

namespace adapter {

namespace {

// Folds ASCII letters only, byte by byte, so the bytes of a UTF-8 letter such as `é` must match
// exactly even in the comparisons that ignore case.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// An empty `part` is found in every text; match_name turns empty queries away before it gets here.
bool contains_ignoring_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (equal_ignoring_case(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

// The query's names without parameter lists, `#` read as `.`: "java.util.HashMap.putVal".
std::string path_of(std::string_view qualified) {
  std::string path;
  int depth = 0;
  for (const char c : qualified) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // An unmatched `)` is dropped without taking the depth below zero, which would discard the
      // names after it. An unclosed `(` discards the rest.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      path.push_back(c == '#' ? '.' : c);
    }
  }
  return path;
}

std::string with_dots(std::string_view qualified) {
  std::string out(qualified);
  for (char& c : out) {
    if (c == '#') c = '.';
  }
  return out;
}

// `whole` is `tail`, or ends in `.` and `tail`.
bool ends_in_names(std::string_view whole, std::string_view tail) {
  if (whole == tail) return true;
  // The strictly greater size keeps the index below in range. The dot test lets `HashMap` end
  // `java.util.HashMap` but not `java.util.LinkedHashMap`.
  return whole.size() > tail.size() && whole.ends_with(tail) &&
         whole[whole.size() - tail.size() - 1] == '.';
}

// Where the parts of a name start: its first character, a capital after a small letter or a
// digit, a capital that starts a word after capitals (`Server` of `HTTPServer`), and a
// character after `_` or `$`.
std::vector<std::size_t> parts_of(std::string_view name) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '$') continue;
    if (i == 0 || name[i - 1] == '_' || name[i - 1] == '$' ||
        (is_upper(c) && is_lower_or_digit(name[i - 1])) ||
        (is_upper(c) && is_upper(name[i - 1]) && i + 1 < name.size() && name[i + 1] >= 'a' &&
         name[i + 1] <= 'z')) {
      starts.push_back(i);
    }
  }
  return starts;
}

// Cuts the query into chunks and matches them in order against the parts of the name. `HaMa` gives
// `Ha` and `Ma`, which match `HashMap` at offsets 0 and 4. Later chunks may skip parts, so `LM`
// matches `LinkedHashMap`.
bool camel_case_matches(std::string_view name, std::string_view query) {
  if (query.empty()) return false;
  std::vector<std::string_view> chunks;
  bool has_capital = false;
  // The first character is left out: `Npe` has no later capital, so it is read as the single
  // letters N, p, e and matches `NullPointerException`.
  for (std::size_t i = 1; i < query.size(); ++i) has_capital = has_capital || is_upper(query[i]);
  if (has_capital) {
    std::size_t from = 0;
    for (std::size_t i = 1; i <= query.size(); ++i) {
      if (i == query.size() || is_upper(query[i])) {
        chunks.push_back(query.substr(from, i - from));
        from = i;
      }
    }
  } else {
    for (std::size_t i = 0; i < query.size(); ++i) chunks.push_back(query.substr(i, 1));
  }
  const std::vector<std::size_t> parts = parts_of(name);
  // Shared by all chunks and moved past each match, so no part is used twice.
  std::size_t part = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    bool found = false;
    for (; part < parts.size(); ++part) {
      const std::string_view rest = name.substr(parts[part]);
      const std::string_view chunk = chunks[c];
      // Only the first letter ignores case; the rest of a chunk must match exactly.
      if (lower(rest[0]) == lower(chunk[0]) && rest.substr(1).starts_with(chunk.substr(1))) {
        found = true;
        ++part;
        break;
      }
      if (c == 0) return false;  // the first chunk starts the name
    }
    if (!found) return false;
  }
  return true;
}

// Tests run from strictest to loosest and the first that holds wins. A prefix is also a substring,
// so the order decides the grade.
std::optional<JavaMatch> match_name(std::string_view name, std::string_view query) {
  if (name == query) return JavaMatch::exact;
  if (query.empty()) return std::nullopt;
  if (equal_ignoring_case(name, query)) return JavaMatch::case_insensitive;
  if (starts_ignoring_case(name, query)) return JavaMatch::prefix;
  if (camel_case_matches(name, query)) return JavaMatch::camel_case;
  if (contains_ignoring_case(name, query)) return JavaMatch::substring;
  return std::nullopt;
}

}  // namespace

std::string_view simple_name_of(std::string_view query) {
  // The parameter list goes first, as its types may hold dots: `Map.put(java.lang.Object)` gives
  // `put`, not `Object)`.
  if (const std::size_t paren = query.find('('); paren != std::string_view::npos) {
    query = query.substr(0, paren);
  }
  const std::size_t cut = query.find_last_of(".#");
  return cut == std::string_view::npos ? query : query.substr(cut + 1);
}

// A query with `(` is compared with its parameter lists, spelled as in the qualified name. A bare
// name is compared with the simple name alone, and a dotted one ignores parameter lists on both
// sides.
bool java_declaration_matches(const JavaDeclaration& declaration, std::string_view query) {
  if (query.find('(') != std::string_view::npos) {
    return ends_in_names(with_dots(declaration.qualified_name), with_dots(query));
  }
  if (query.find_first_of(".#") == std::string_view::npos) return declaration.name == query;
  return ends_in_names(path_of(declaration.qualified_name), path_of(query));
}

std::string_view wire_name(JavaMatch match) {
  switch (match) {
    case JavaMatch::exact:
      return "exact";
    case JavaMatch::case_insensitive:
      return "case_insensitive";
    case JavaMatch::prefix:
      return "prefix";
    case JavaMatch::camel_case:
      return "camel_case";
    case JavaMatch::substring:
      return "substring";
  }
  return "exact";
}

std::optional<JavaRank> rank_declaration(const JavaDeclaration& declaration,
                                         std::string_view query) {
  const std::string query_path = path_of(query);
  const std::size_t cut = query_path.rfind('.');
  const std::string_view name = cut == std::string::npos
                                    ? std::string_view(query_path)
                                    : std::string_view(query_path).substr(cut + 1);
  const std::optional<JavaMatch> match = match_name(declaration.name, name);
  if (!match) return std::nullopt;
  JavaRank rank;
  rank.match = *match;
  if (cut != std::string::npos) {
    const std::string path = path_of(declaration.qualified_name);
    const std::size_t own = path.rfind('.');
    const std::string_view container =
        own == std::string::npos ? std::string_view() : std::string_view(path).substr(0, own);
    // A wrong qualifier only marks the rank and does not reject the declaration. For
    // `HashMap.putVal`, the container `java.util.HashMap` agrees with `HashMap`.
    rank.qualifier_differs = !ends_in_names(container, std::string_view(query_path).substr(0, cut));
  }
  return rank;
}

}  // namespace adapter
