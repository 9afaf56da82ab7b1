#include "index/declaration_patterns.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <string>

#include "base/text.hpp"
#include "base/unicode_tables.hpp"

namespace adapter {

namespace {

// The two expressions as the rest of the system understands them: "\s" is any Unicode
// White_Space character and "\b" a Unicode word boundary.
constexpr std::string_view k_class_expression = R"(\b(class|interface|enum)\s+([A-Za-z_][A-Za-z0-9_]*))";
constexpr std::string_view k_method_expression =
    R"(^\s*(public|protected|private)?\s*(static\s+)?([A-Za-z0-9_<>\[\], ?]+)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(([^)]*)\)\s*\{\s*$)";

// Statements whose header looks like a method's.
constexpr std::array<std::string_view, 5> k_statement_keywords = {"if", "for", "while", "catch",
                                                                  "switch"};

// The one place where the expressions are made fit for RE2, whose "\s" is ASCII-only and which
// has neither a Unicode "\b" nor lookbehind: every "\s" becomes a class of exactly the
// White_Space code points, and a leading "\b" is dropped and checked by the caller on the
// character before the match (the expressions use "\b" nowhere else).
struct Re2Form {
  std::string pattern;
  bool word_boundary_first = false;
};

Re2Form to_re2_form(std::string_view expression) {
  std::string white_space = "[";
  for (const CodePointRange& range : white_space_ranges()) {
    char text[32];
    std::snprintf(text, sizeof text, "\\x{%X}-\\x{%X}", static_cast<unsigned>(range.first),
                  static_cast<unsigned>(range.last));
    white_space += text;
  }
  white_space += "]";
  Re2Form form;
  if (expression.starts_with(R"(\b)")) {
    form.word_boundary_first = true;
    expression.remove_prefix(2);
  }
  for (std::size_t i = 0; i < expression.size(); ++i) {
    if (expression[i] == '\\' && i + 1 < expression.size()) {
      if (expression[i + 1] == 's') {
        form.pattern += white_space;
      } else {
        form.pattern.append(expression, i, 2);
      }
      ++i;
    } else {
      form.pattern += expression[i];
    }
  }
  return form;
}

struct CompiledPattern {
  explicit CompiledPattern(std::string_view expression)
      : form(to_re2_form(expression)), re(form.pattern, options()) {}

  static RE2::Options options() {
    RE2::Options o;  // UTF-8, leftmost-first, case-sensitive, not multi-line
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
  }

  const Re2Form form;
  const RE2 re;
};

// One copy per thread: RE2 guards the cache of a shared expression with a lock that every
// search takes, and with every pool thread scanning at once that lock, not the matching, set
// the pace. Pool threads live as long as the process, so each compiles its copy once.
const CompiledPattern& class_pattern() {
  thread_local const CompiledPattern pattern(k_class_expression);
  return pattern;
}

const CompiledPattern& method_pattern() {
  thread_local const CompiledPattern pattern(k_method_expression);
  return pattern;
}

bool is_name_byte(char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '_';
}

// The run of name bytes ("[A-Za-z0-9_]") that ends at `end`.
std::string_view name_ending_at(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && is_name_byte(text[start - 1])) --start;
  return text.substr(start, end - start);
}

std::optional<std::string_view> find_class_name(std::string_view line) {
  const CompiledPattern& pattern = class_pattern();
  // Only the whole match is asked for, which RE2 finds with its DFA alone; groups would send it
  // to a slower engine. The name is the match's last run of name bytes: the greedy name group
  // ends the expression, and white space, which is no name byte, stands before it.
  re2::StringPiece match;
  std::size_t from = 0;
  while (from <= line.size() && pattern.re.Match(re2::StringPiece(line.data(), line.size()), from,
                                                 line.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - line.data());
    if (!pattern.form.word_boundary_first || start == 0 ||
        !is_word_character(code_point_before(line, start))) {
      return name_ending_at(line, start + match.size());
    }
    // The keyword begins with an ASCII letter, so the next character starts one byte on; no
    // match starts in between, which keeps the answer the leftmost one.
    from = start + 1;
  }
  return std::nullopt;
}

// `trimmed` is `line` without white space at either end.
std::optional<std::string_view> find_method_name(std::string_view line, std::string_view trimmed) {
  const CompiledPattern& pattern = method_pattern();
  // Asked only whether it matches, RE2 runs its DFA; asked for groups, it would run an anchored
  // expression on its slower engines. The name needs no group: in any match "\(" is the first
  // "(" of the line (nothing before it admits one), and the name is the run of name bytes that
  // ends where the white space before that "(" begins, with white space before it.
  if (!pattern.re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                        nullptr, 0)) {
    return std::nullopt;
  }
  const std::string_view before = trim_white_space(trimmed.substr(0, trimmed.find('(')));
  const std::string_view name = name_ending_at(before, before.size());
  for (std::string_view keyword : k_statement_keywords) {
    if (name == keyword) return std::nullopt;
  }
  return name;
}

// Statement headers ("if (x) {", "} else for (...) {") end like method headers and are most of
// the lines that reach the method expression; this finds them without it. In any match "\(" is
// the first "(" of the line (nothing before it admits one), and the name is the run of
// non-white-space characters before it: only white space may stand between, and white space
// must stand before. So when that run is a statement keyword, the name would be dropped.
bool is_statement_header(std::string_view line) {
  const std::size_t paren = line.find('(');
  if (paren == std::string_view::npos) return false;
  const std::string_view before = trim_white_space(line.substr(0, paren));
  for (std::string_view keyword : k_statement_keywords) {
    if (before.ends_with(keyword) &&
        (before.size() == keyword.size() ||
         is_white_space(code_point_before(before, before.size() - keyword.size())))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool may_declare_class(std::string_view line) {
  return line.find("class") != std::string_view::npos ||
         line.find("interface") != std::string_view::npos ||
         line.find("enum") != std::string_view::npos;
}

namespace {

bool may_declare_method_trimmed(std::string_view trimmed) {
  return trimmed.ends_with('{') && trimmed.find('(') != std::string_view::npos &&
         trimmed.find(')') != std::string_view::npos;
}

}  // namespace

bool may_declare_method(std::string_view line) {
  return may_declare_method_trimmed(trim_white_space(line));
}

std::optional<std::string_view> class_declared_in(std::string_view line) {
  if (!may_declare_class(line)) return std::nullopt;
  return find_class_name(line);
}

std::optional<std::string_view> method_declared_in(std::string_view line) {
  return method_declared_in(line, trim_white_space(line));
}

std::optional<std::string_view> method_declared_in(std::string_view line,
                                                   std::string_view trimmed) {
  // The tests that look only at what stands between the ends take the trimmed line. The
  // expression itself is matched against the whole line: its type may begin in the indentation.
  if (!may_declare_method_trimmed(trimmed) || is_statement_header(trimmed)) return std::nullopt;
  return find_method_name(line, trimmed);
}

LineDeclarations scan_line(std::string_view line) {
  return LineDeclarations{class_declared_in(line), method_declared_in(line)};
}

}  // namespace adapter
