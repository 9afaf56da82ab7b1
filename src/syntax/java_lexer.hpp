#pragma once

// syntax: the Java lexer. Plain values in, tokens out; no state beyond the objects a caller
// holds, so that many files are lexed at once on as many threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace adapter {

// A file's text as the lexer reads it: Unicode escapes (`\uXXXX`, `\uuu0041`) translated, as
// the language does before it lexes. A text without escapes is read where it is, with no copy;
// one with escapes is translated once into a copy (linear), with a table of where each escape
// stood, so that every offset in the translated text maps back to the raw one.
//
// Any bytes are accepted: bytes that are not UTF-8 lex as characters of their own that belong to
// no token, and an ill-formed escape (`\u12`, `\uXYZW`) stays as it is written. A translated
// surrogate pair becomes its character, and a lone surrogate U+FFFD, so that the translation of
// valid UTF-8 is valid UTF-8.
class JavaSource {
 public:
  // `raw` must outlive the source and every token and view taken from it.
  explicit JavaSource(std::string_view raw);
  JavaSource(const JavaSource&) = delete;
  JavaSource& operator=(const JavaSource&) = delete;

  std::string_view raw() const { return raw_; }
  // What the lexer reads: `raw()` itself when the file holds no escape.
  std::string_view text() const { return text_; }
  bool has_escapes() const { return !escapes_.empty(); }

  // The raw offset of translated offset `at` (at most text().size()). The bytes an escape became
  // all map to the escape's backslash.
  std::size_t raw_offset(std::size_t at) const;

 private:
  // Escapes that follow one another at once, each as long as the others raw and translated
  // (`\u4E02\u4E04...`): a character table of a hundred thousand escapes is a few thousand runs.
  struct EscapeRun {
    std::size_t text_begin;  // where the first one's translation starts in text_
    std::size_t raw_begin;   // the first one's backslash in raw_
    std::size_t raw_length;  // of each
    std::uint32_t count;
    std::uint32_t text_length;  // of each
  };
  std::string_view raw_;
  // The translation, when there are escapes; not a string, so that it is not cleared first.
  std::unique_ptr<char[]> translated_;
  std::string_view text_;
  std::vector<EscapeRun> escapes_;
};

enum class JavaTokenKind : std::uint8_t {
  end,         // the text ended; begin == end == the text's size
  identifier,  // also the contextual keywords (record, sealed, permits, yield, var, when, ...)
  keyword,     // a reserved word, the literals true, false and null, `_`, and `non-sealed`
  number,
  string,
  character,
  text_block,
  line_comment,
  block_comment,
  doc_comment,  // a block comment that starts with `/**` and is not `/**/`
  left_paren,
  right_paren,
  left_brace,
  right_brace,
  left_bracket,
  right_bracket,
  semicolon,
  comma,
  dot,
  ellipsis,
  at,
  colon,
  colon_colon,
  arrow,
  less,     // a `<` on its own: not `<<`, `<=` or `<<=`
  greater,  // each `>` of `>`, `>>` and `>>>` on its own; `>=`, `>>=`, `>>>=` are `other`
  question,
  assign,          // `=` on its own
  ampersand,       // `&` on its own
  bar,             // `|` on its own
  operator_other,  // every other operator
  unknown,         // a character that starts no token (`#`, a byte that is not UTF-8, U+00A7, ...)
};

enum class JavaKeyword : std::uint8_t {
  none,
  k_abstract,
  k_assert,
  k_boolean,
  k_break,
  k_byte,
  k_case,
  k_catch,
  k_char,
  k_class,
  k_const,
  k_continue,
  k_default,
  k_do,
  k_double,
  k_else,
  k_enum,
  k_extends,
  k_final,
  k_finally,
  k_float,
  k_for,
  k_goto,
  k_if,
  k_implements,
  k_import,
  k_instanceof,
  k_int,
  k_interface,
  k_long,
  k_native,
  k_new,
  k_package,
  k_private,
  k_protected,
  k_public,
  k_return,
  k_short,
  k_static,
  k_strictfp,
  k_super,
  k_switch,
  k_synchronized,
  k_this,
  k_throw,
  k_throws,
  k_transient,
  k_try,
  k_void,
  k_volatile,
  k_while,
  k_true,
  k_false,
  k_null,
  k_underscore,
  k_non_sealed,
};

// Offsets are into the JavaSource's text(): [begin, end).
struct JavaToken {
  JavaTokenKind kind = JavaTokenKind::end;
  JavaKeyword keyword = JavaKeyword::none;
  // White space stands between it and what came before (a reader that skips comments may set
  // it for a comment too).
  bool spaced = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

inline bool is_comment(JavaTokenKind kind) {
  return kind == JavaTokenKind::line_comment || kind == JavaTokenKind::block_comment ||
         kind == JavaTokenKind::doc_comment;
}

inline bool is_literal(JavaTokenKind kind) {
  return kind == JavaTokenKind::string || kind == JavaTokenKind::character ||
         kind == JavaTokenKind::text_block;
}

// Reads the tokens of a text one at a time, comments included, white space skipped. Starting it
// at the begin of any token that a lexer from the start gave yields the same tokens from there:
// the lexer keeps no state but its position. Unterminated literals end at the end of their line
// (strings and characters) or of the text (text blocks), unterminated block comments at the end
// of the text, each as a token of its kind, without an error. Never reads outside `text`; work
// is linear in its length.
class JavaLexer {
 public:
  explicit JavaLexer(std::string_view text, std::size_t offset = 0);
  JavaToken next();
  // The same, written into `token`: a reader that keeps tokens in place saves a copy.
  void next(JavaToken& token);
  std::size_t offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_;
};

// Lines numbered as the compiler numbers them (ended by LF, CR or CR LF) over the raw text,
// found forward from the last one asked for: a caller asking in rising order of offset pays
// for each byte once.
class JavaLines {
 public:
  explicit JavaLines(std::string_view raw) : raw_(raw) {}
  struct Position {
    std::uint64_t line;      // 1-based
    std::uint64_t column;    // 1-based, in bytes of the raw line
    std::size_t line_begin;  // the raw offset where the line starts
  };
  Position position(std::size_t raw_offset);
  // The raw line that starts at `line_begin`, without its line end, cut at `max_bytes` on a
  // character boundary; bytes that are not UTF-8 become U+FFFD.
  std::string line_text(std::size_t line_begin, std::size_t max_bytes) const;

 private:
  std::size_t line_end(std::size_t from, std::size_t limit) const;
  std::string_view raw_;
  std::size_t line_begin_ = 0;
  std::size_t scanned_ = 0;
  std::uint64_t line_ = 1;
};

// True when the code point may start, or continue, a Java identifier.
bool is_java_identifier_start(char32_t code_point);
bool is_java_identifier_part(char32_t code_point);

// Whether translating the raw text's Unicode escapes could make `name` appear where its bytes
// do not: an escape stands for one of its characters. When none does, every occurrence of the
// name in the translated text is one in the raw text.
bool escapes_may_spell(std::string_view raw, std::string_view name);

// `text` cut to at most `max_bytes`, never inside a UTF-8 sequence.
std::string_view cut_at_character(std::string_view text, std::size_t max_bytes);

}  // namespace adapter
