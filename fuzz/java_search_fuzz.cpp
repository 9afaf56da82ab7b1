// libFuzzer target for the search over Java text (src/syntax/java_search.hpp). The first byte
// picks a pattern and a region, the rest is the text. Beyond surviving any bytes:
//  - searched anywhere, the lines answered are exactly those in which the expression matches
//    the line taken as a text of its own (lines ending at LF, CR or CR LF), each at its first
//    match: the whole-text search and the line-at-a-time one agree with a plain reference;
//  - a match kept to a region lies in that region, and every match's region and enclosing
//    declaration are what JavaRegions and enclosing_declaration say for its offset;
//  - the enclosing sweep agrees with the one-offset lookup at every offset;
//  - texts are valid UTF-8 and at most 200 bytes, and a small text is never given up.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "syntax/java_lexer.hpp"
#include "syntax/java_search.hpp"
#include "syntax/java_syntax.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Pattern {
  const char* text;
  adapter::SearchSyntax syntax;
  adapter::LetterCase letter_case;
};

constexpr Pattern k_patterns[] = {
    {"a", adapter::SearchSyntax::literal, adapter::LetterCase::sensitive},
    {"int", adapter::SearchSyntax::literal, adapter::LetterCase::insensitive},
    {"[a-z]+", adapter::SearchSyntax::regex, adapter::LetterCase::sensitive},
    {"x.*", adapter::SearchSyntax::regex, adapter::LetterCase::sensitive},
    {"^\\s*}", adapter::SearchSyntax::regex, adapter::LetterCase::sensitive},
    {"\\bclass\\b", adapter::SearchSyntax::regex, adapter::LetterCase::insensitive},
    {"$", adapter::SearchSyntax::regex, adapter::LetterCase::sensitive},
    {"\"|/|\\*", adapter::SearchSyntax::regex, adapter::LetterCase::sensitive},
};
constexpr adapter::SearchRegion k_regions[] = {
    adapter::SearchRegion::any, adapter::SearchRegion::code, adapter::SearchRegion::comments,
    adapter::SearchRegion::strings};

// The first match in each line, the line searched as a text of its own: "line:column".
std::vector<std::string> reference_lines(std::string_view text, const Pattern& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_nl(true);
  options.set_literal(pattern.syntax == adapter::SearchSyntax::literal);
  options.set_case_sensitive(pattern.letter_case == adapter::LetterCase::sensitive);
  const RE2 re(pattern.syntax == adapter::SearchSyntax::literal
                   ? std::string(pattern.text)
                   : "(?m)" + std::string(pattern.text),
               options);
  std::vector<std::string> lines;
  std::uint64_t number = 1;
  for (std::size_t begin = 0; begin < text.size(); ++number) {
    std::size_t end = begin;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    re2::StringPiece match;
    const re2::StringPiece line(text.data() + begin, end - begin);
    if (re.Match(line, 0, line.size(), RE2::UNANCHORED, &match, 1)) {
      lines.push_back(std::to_string(number) + ":" +
                      std::to_string(match.data() - line.data() + 1));
    }
    begin = end;
    if (begin < text.size())
      begin += text[begin] == '\r' && begin + 1 < text.size() && text[begin + 1] == '\n' ? 2 : 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Pattern& pattern = k_patterns[data[0] % std::size(k_patterns)];
  const adapter::SearchRegion region = k_regions[(data[0] / std::size(k_patterns)) % 4];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  adapter::Result<adapter::JavaSearchPattern> compiled =
      adapter::JavaSearchPattern::compile(pattern.text, pattern.syntax, pattern.letter_case);
  if (!compiled) finding("a fixed pattern does not compile", compiled.error());
  const adapter::JavaSearchResult result = adapter::java_search(text, *compiled, region, SIZE_MAX);
  // The engine is given valid UTF-8 only; other bytes it need only survive.
  if (!adapter::is_valid_utf8(text)) return 0;
  if (result.gave_up) finding("a small text was given up", text);

  const std::vector<adapter::JavaDeclaration> declarations = adapter::java_declarations(text);
  const adapter::JavaRegions regions(text);
  std::vector<std::string> answered;
  std::uint64_t last_line = 0;
  for (const adapter::JavaSearchMatch& match : result.matches) {
    if (match.line <= last_line) finding("lines out of order or answered twice", text);
    last_line = match.line;
    if (match.offset > text.size()) finding("a match outside the text", text);
    if (match.region != regions.at(match.offset)) finding("a match's region is wrong", text);
    if (region == adapter::SearchRegion::code && match.region != adapter::JavaRegion::code)
      finding("a match outside code", text);
    if (region == adapter::SearchRegion::comments && match.region != adapter::JavaRegion::comment)
      finding("a match outside comments", text);
    if (region == adapter::SearchRegion::strings && match.region != adapter::JavaRegion::literal)
      finding("a match outside literals", text);
    if (match.enclosing != adapter::enclosing_declaration(declarations, match.offset))
      finding("a match's enclosing declaration is wrong", match.enclosing);
    if (match.text.size() > 200 || !adapter::is_valid_utf8(match.text))
      finding("a match's text is too long or not UTF-8", match.text);
    answered.push_back(std::to_string(match.line) + ":" + std::to_string(match.column));
  }
  if (region == adapter::SearchRegion::any && answered != reference_lines(text, pattern)) {
    finding("the lines answered are not those that match", text);
  }

  if (text.size() <= 4096) {
    adapter::JavaEnclosing sweep(declarations);
    for (std::size_t offset = 0; offset <= text.size(); ++offset) {
      if (sweep.at(offset) != adapter::enclosing_declaration(declarations, offset)) {
        finding("the enclosing sweep differs from the lookup", text);
      }
    }
  }
  return 0;
}
