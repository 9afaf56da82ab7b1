#include "syntax/java_search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "syntax/java_lexer.hpp"

namespace adapter {

namespace {

constexpr std::size_t k_line_text_bytes = 200;
// How much a file's search may read, in bytes read for each byte of the file and beyond that.
// A search reads each byte about once; only a line of many regions, each refusing a match that
// reaches far past it, would read it again and again.
constexpr std::size_t k_work_per_byte = 16;
constexpr std::size_t k_work_beyond = std::size_t{16} << 20;

RE2::Options options_of(bool literal, bool case_sensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_literal(literal);
  options.set_case_sensitive(case_sensitive);
  // No match reaches past its line: a class like `\s` or `[^a]` leaves the line feed out.
  options.set_never_nl(true);
  // RE2's own default: each thread's copy may hold this much of the compiled expression and
  // its caches, and an expression that needs more is refused.
  options.set_max_mem(std::int64_t{8} << 20);
  return options;
}

// The expression as RE2 is given it: `^` and `$` at every line's ends.
std::string re2_expression(std::string_view pattern, bool literal) {
  if (literal) return std::string(pattern);
  return "(?m)" + std::string(pattern);
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Just past the line end that ends the line holding `at`, or the text's size when it is the last.
std::size_t next_line_begin(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_line_end(text[at])) ++at;
  if (at == text.size()) return at;
  if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
  return at + 1;
}

JavaRegion region_of(SearchRegion region) {
  switch (region) {
    case SearchRegion::comments:
      return JavaRegion::comment;
    case SearchRegion::strings:
      return JavaRegion::literal;
    case SearchRegion::code:
    case SearchRegion::any:
      break;
  }
  return JavaRegion::code;
}

}  // namespace

// A copy of a pattern's expression for one search, taken from those kept idle and given back
// when the search is done.
class SearchCopy {
 public:
  explicit SearchCopy(const JavaSearchPattern& pattern) : pattern_(pattern) {
    {
      const std::lock_guard lock(pattern.copies_->mutex);
      if (!pattern.copies_->idle.empty()) {
        re_ = std::move(pattern.copies_->idle.back());
        pattern.copies_->idle.pop_back();
      }
    }
    if (re_ == nullptr) {
      re_ = std::make_unique<RE2>(pattern.expression_,
                                  options_of(pattern.literal_, pattern.case_sensitive_));
    }
  }
  ~SearchCopy() {
    try {
      const std::lock_guard lock(pattern_.copies_->mutex);
      pattern_.copies_->idle.push_back(std::move(re_));
    } catch (...) {
      // Out of memory for the list: the copy is simply not kept.
    }
  }
  SearchCopy(const SearchCopy&) = delete;
  SearchCopy& operator=(const SearchCopy&) = delete;

  const RE2& re() const { return *re_; }

 private:
  const JavaSearchPattern& pattern_;
  std::unique_ptr<RE2> re_;
};

bool is_java_identifier(std::string_view name) {
  if (name.empty()) return false;
  const JavaSource source(name);
  if (source.has_escapes()) return false;
  JavaLexer lexer(source.text());
  const JavaToken token = lexer.next();
  return token.kind == JavaTokenKind::identifier && token.begin == 0 && token.end == name.size() &&
         lexer.next().kind == JavaTokenKind::end;
}

JavaSearchPattern::JavaSearchPattern(std::string expression, bool literal, bool case_sensitive)
    : expression_(std::move(expression)),
      literal_(literal),
      case_sensitive_(case_sensitive),
      copies_(std::make_unique<Copies>()) {}
JavaSearchPattern::JavaSearchPattern(JavaSearchPattern&&) noexcept = default;
JavaSearchPattern& JavaSearchPattern::operator=(JavaSearchPattern&&) noexcept = default;
JavaSearchPattern::~JavaSearchPattern() = default;

Result<JavaSearchPattern> JavaSearchPattern::compile(std::string_view pattern, SearchSyntax syntax,
                                                     LetterCase letter_case) {
  const bool literal = syntax == SearchSyntax::literal;
  const bool case_sensitive = letter_case == LetterCase::sensitive;
  JavaSearchPattern compiled(re2_expression(pattern, literal), literal, case_sensitive);
  auto first = std::make_unique<RE2>(compiled.expression_, options_of(literal, case_sensitive));
  if (!first->ok()) {
    // The text names the expression as RE2 was given it: as the client wrote it, without the
    // flag put before it here.
    std::string text = first->error();
    const std::string& argument = first->error_arg();
    if (!literal && argument.starts_with("(?m)") && text.ends_with(argument)) {
      text.erase(text.size() - argument.size(), 4);
    }
    return fail(std::move(text));
  }
  compiled.copies_->idle.push_back(std::move(first));
  return compiled;
}

JavaSearchResult java_search(std::string_view text, const JavaSearchPattern& pattern,
                             SearchRegion region, std::size_t most) {
  JavaSearchResult result;
  std::vector<JavaSearchMatch>& found = result.matches;
  if (most == 0 || text.empty()) return result;
  // Each search for a match reads on from where it starts to where the match ends; one that
  // starts where a match was refused for its region may read the same bytes again.
  const std::size_t budget = k_work_per_byte * text.size() + k_work_beyond;
  std::size_t work = 0;
  const SearchCopy copy(pattern);
  const JavaRegion wanted = region_of(region);
  // Made only for a file that matches: most files of a tree do not.
  std::optional<JavaRegions> regions;
  std::optional<std::vector<JavaDeclaration>> declarations;
  std::optional<JavaEnclosing> enclosing;
  JavaLines lines(text);

  // The first match in [lo, hi) that starts at `from` or later, in the wanted region; npos for
  // none. RE2 sees the bytes before `from` in [lo, hi), so `^` and `\b` look at them.
  const auto first_wanted = [&](std::size_t lo, std::size_t hi, std::size_t from) {
    const re2::StringPiece span(text.data() + lo, hi - lo);
    while (from <= hi) {
      if (work > budget) {
        result.gave_up = true;
        break;
      }
      re2::StringPiece match;
      if (!copy.re().Match(span, from - lo, hi - lo, RE2::UNANCHORED, &match, 1)) {
        work += hi - from;
        break;
      }
      const auto start = static_cast<std::size_t>(match.data() - text.data());
      work += start + match.size() - from;
      if (region == SearchRegion::any) return start;
      if (!regions) regions.emplace(text);
      if (regions->at(start) == wanted) return start;
      // No match starting before the wanted region's next byte can count; one starting there
      // may, even inside this one.
      std::size_t next = regions->next_in(start + 1, wanted);
      if (next == std::string_view::npos) break;
      while (next < text.size() && is_continuation(text[next])) ++next;  // at a character
      from = next;
    }
    return std::string_view::npos;
  };
  const auto report = [&](std::size_t start) {
    if (!regions) regions.emplace(text);
    if (!declarations) {
      declarations.emplace(java_declarations(text));
      enclosing.emplace(*declarations);
    }
    const JavaLines::Position position = lines.position(start);
    found.push_back(JavaSearchMatch{position.line, position.column, start, regions->at(start),
                                    std::string(enclosing->at(start)),
                                    lines.line_text(position.line_begin, k_line_text_bytes)});
  };

  if (text.find('\r') == std::string_view::npos) {
    // Lines end in LF alone, as RE2's multi-line `^` and `$` take them: the whole text at once,
    // which skips the lines without a match at the expression engine's speed.
    std::size_t from = 0;
    while (found.size() < most) {
      const std::size_t start = first_wanted(0, text.size(), from);
      // After a last line end there is no line, though an empty match can be found there.
      if (start == std::string_view::npos || (start == text.size() && text.back() == '\n')) break;
      report(start);
      from = next_line_begin(text, start);
      if (from >= text.size()) break;
    }
    if (result.gave_up) found.clear();
    return result;
  }
  // A CR ends a line too, which RE2 does not know: each line is searched as a text of its own.
  for (std::size_t begin = 0; begin < text.size() && found.size() < most && !result.gave_up;) {
    std::size_t end = begin;
    while (end < text.size() && !is_line_end(text[end])) ++end;
    if (const std::size_t start = first_wanted(begin, end, begin);
        start != std::string_view::npos) {
      report(start);
    }
    begin = next_line_begin(text, end);
  }
  if (result.gave_up) found.clear();
  return result;
}

JavaEnclosing::JavaEnclosing(const std::vector<JavaDeclaration>& declarations) {
  by_begin_.reserve(declarations.size());
  for (const JavaDeclaration& declaration : declarations) by_begin_.push_back(&declaration);
  // Stable: declarators of one field share their first token, and keep the order of their names.
  std::stable_sort(by_begin_.begin(), by_begin_.end(),
                   [](const JavaDeclaration* a, const JavaDeclaration* b) {
                     return a->begin_offset < b->begin_offset;
                   });
}

std::string_view JavaEnclosing::at(std::size_t offset) {
  while (next_ < by_begin_.size() && by_begin_[next_]->begin_offset <= offset) {
    open_.push_back(by_begin_[next_++]);
  }
  // Declarations nest, so the innermost open one is the latest begun that has not ended; one
  // below it that ended (text that does not nest) goes when it comes to the top.
  while (!open_.empty() && open_.back()->end_offset <= offset) open_.pop_back();
  if (open_.empty()) return {};
  const JavaDeclaration* top = open_.back();
  // Of the declarators that share its first token, the last whose name comes at or before the
  // offset, else the first (the offset lies in the type before every name).
  const auto group = std::lower_bound(
      open_.begin(), open_.end(), top->begin_offset,
      [](const JavaDeclaration* d, std::size_t begin) { return d->begin_offset < begin; });
  const auto after =
      std::upper_bound(group, open_.end(), offset,
                       [](std::size_t at, const JavaDeclaration* d) { return at < d->offset; });
  const JavaDeclaration* chosen = after == group ? *group : *std::prev(after);
  if (chosen->end_offset <= offset) chosen = top;
  return chosen->qualified_name;
}

}  // namespace adapter
