#pragma once

// syntax: a text search over Java sources that knows which matches fall in code, comments or
// literals, and which declaration holds each. Plain values in, records out, as the rest of the
// engine; the expression engine (RE2) stays behind this header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "syntax/java_syntax.hpp"

namespace re2 {
class RE2;
}

namespace adapter {

// Whether `name` is one Java identifier as written (no Unicode escape, no keyword): what
// java_references can find.
bool is_java_identifier(std::string_view name);

enum class SearchSyntax { literal, regex };
enum class LetterCase { sensitive, insensitive };

// A compiled search, shared by every thread of one request. Matches never span lines: a match
// lies within one line, and `^` and `$` match at the ends of every line (LF, CR or CR LF), as a
// line-oriented search's do. RE2's syntax (linear time, no back-references); letter case compared
// as Unicode simple case folding when insensitive.
class JavaSearchPattern {
 public:
  // Fails with RE2's own text for an expression it refuses ("missing ): (a"). A line feed in the
  // pattern matches nothing: no match spans lines.
  static Result<JavaSearchPattern> compile(std::string_view pattern, SearchSyntax syntax,
                                           LetterCase letter_case);
  JavaSearchPattern(JavaSearchPattern&&) noexcept;
  JavaSearchPattern& operator=(JavaSearchPattern&&) noexcept;
  ~JavaSearchPattern();

 private:
  friend class SearchCopy;
  JavaSearchPattern(std::string expression, bool literal, bool case_sensitive);

  // RE2 guards its cache with a lock every match takes; with every pool thread on one
  // expression, that lock and not the matching would set the pace. So each file's search takes
  // a copy of its own, compiled once per thread that needs one and kept for the next file.
  struct Copies {
    std::mutex mutex;  // guards `idle`
    std::vector<std::unique_ptr<re2::RE2>> idle;
  };
  std::string expression_;
  bool literal_ = false;
  bool case_sensitive_ = true;
  std::unique_ptr<Copies> copies_;
};

// Which matches a search keeps: those whose first byte lies in code, in a comment, in a string,
// character or text-block literal, or anywhere.
enum class SearchRegion : std::uint8_t { code, comments, strings, any };

// A line that matches, at its first match that starts in the wanted region.
struct JavaSearchMatch {
  std::uint64_t line = 0;
  std::uint64_t column = 0;  // of the match's first byte, 1-based in bytes of the raw line
  std::size_t offset = 0;
  JavaRegion region = JavaRegion::code;
  std::string enclosing;  // the innermost declaration holding it (see enclosing_declaration)
  std::string text;       // the raw line, without its line end, at most 200 bytes
};

// What a file's search found: its matching lines in text order, or that it gave up.
struct JavaSearchResult {
  std::vector<JavaSearchMatch> matches;
  // The search would have read the file's bytes many times over: a long line holds many
  // comments or literals, and from each a match reaches far past it, refused for its region
  // again and again. Nothing is answered for the file then; its work stays linear.
  bool gave_up = false;
};

// The lines of a file that match, at most `most` of them. The text should be valid UTF-8.
JavaSearchResult java_search(std::string_view text, const JavaSearchPattern& pattern,
                             SearchRegion region, std::size_t most);

// The enclosing declarations of offsets asked for in rising order, each answered as
// enclosing_declaration answers it, in time linear in the declarations and the offsets
// together (enclosing_declaration looks at every declaration for each offset).
class JavaEnclosing {
 public:
  // `declarations` as java_declarations gives them; must outlive this.
  explicit JavaEnclosing(const std::vector<JavaDeclaration>& declarations);
  std::string_view at(std::size_t offset);

 private:
  std::vector<const JavaDeclaration*> by_begin_;  // by first token, then name
  std::size_t next_ = 0;                          // the first of by_begin_ not yet opened
  std::vector<const JavaDeclaration*> open_;      // a stack, innermost last
};

}  // namespace adapter
