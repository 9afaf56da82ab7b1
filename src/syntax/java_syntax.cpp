/*
 * Reads Java source in one forward pass over its tokens, building no tree, and reports
 * declarations with qualified names and spans, the places where a name occurs, or call sites.
 * Scanner does the pass: member() and its helpers read headers, code() reads bodies and
 * initializers, and both recurse into each other for nested types. They pull tokens through
 * take(), which also feeds the signatures being collected and remembers the last token. Tokens
 * hold offsets into the translated text, and records hold offsets mapped back to the given text.
 * The functions at the end set up a Scanner, run it once and filter its vectors; JavaRegions works
 * on the lexer alone.
 */
#include "syntax/java_syntax.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "syntax/java_lexer.hpp"
#include "syntax/java_ranking.hpp"

namespace adapter {

namespace {

using K = JavaTokenKind;
using W = JavaKeyword;

// A finished signature is cut to this many bytes; collection goes slightly further, and
// finished_signature() makes the cut.
constexpr std::size_t k_signature_bytes = 400;
constexpr std::size_t k_line_text_bytes = 200;
// Nested type bodies, blocks and annotations past this depth are still read, but as plain
// brackets: the scan recurses for each, and a hostile file must not take the thread's stack.
constexpr int k_max_depth = 96;
// How far the scan may look ahead to decide what a `<` or a `(` starts, and how many tokens of
// such looks a file may cost per byte: past that budget it decides without looking.
constexpr std::size_t k_lookahead = 1000;
// A file of 999 bytes gets 32 * (999 + 1) = 32000 tokens of look-ahead, which keeps the cost of a
// scan linear in the size of the text.
constexpr std::uint64_t k_lookahead_per_byte = 32;

// A token of the scan: comments are skipped, and `spaced` says whether white space or a
// comment stood before it.
using Tok = JavaToken;

// The tokens without comments, with a window of lookahead.
class Stream {
 public:
  Stream(std::string_view text, JavaScanWork& work) : text_(text), lexer_(text), work_(work) {}

  bool empty() const { return count_ == 0; }
  // With nothing buffered: where the next token will be lexed from, and where the last ended.
  std::size_t lexer_offset() const { return lexer_.offset(); }
  // Comments do not move this end, so a gap between it and the next token's begin means white
  // space or a comment.
  std::size_t last_end() const { return last_end_; }
  // Goes on from `offset`, a token's begin, dropping nothing: the stream must be empty.
  void restart(std::size_t offset, std::size_t last_end) {
    // A stopped stream stays at the end of the text: without this test a skim() after the stop
    // would set the lexer back into the text and the scan would go on.
    if (stopped_) return;
    lexer_ = JavaLexer(text_, offset);
    last_end_ = last_end;
  }
  // Ends the text here for good: every token from now on is the end.
  void stop() {
    stopped_ = true;
    // Tokens already buffered are dropped too, or the scan would go on through the rest of the
    // window before it saw the end.
    count_ = 0;
    lexer_ = JavaLexer(text_, text_.size());
  }

  // The reference points into the ring and holds until its slot is filled again, so a caller that
  // takes tokens and still needs the old one must copy it.
  const Tok& peek(std::size_t k) {
    if (k < count_) return ring_[(head_ + k) & (k_capacity - 1)];
    return peek_filling(k);
  }

  // Removes the front token, except that the end token stays in place: callers may peek and take
  // at the end as often as they like and keep getting the end.
  Tok take() {
    // A copy, because the slot is free for reuse as soon as the head moves on.
    const Tok token = peek(0);
    if (token.kind != K::end) {
      head_ = (head_ + 1) & (k_capacity - 1);
      --count_;
    }
    // A token costs one step when it is lexed and another when it is taken, so the count follows
    // the work done and not just the length of the text.
    ++work_.steps;
    return token;
  }

 private:
  // Must stay a power of two, since indexes wrap with a mask, and above k_lookahead, so that the
  // longest parenthesis look fits in the window.
  static constexpr std::size_t k_capacity = 1024;
  [[gnu::noinline]] const Tok& peek_filling(std::size_t k) {
    // A look beyond the window gets this default token and lexes nothing, so the buffer has a
    // fixed size whatever index is asked for.
    if (k >= k_capacity) return end_;
    while (count_ <= k) fill();
    return ring_[(head_ + k) & (k_capacity - 1)];
  }
  void fill() {
    // Written in place: a token built aside and then copied in whole would be read back right
    // after its last byte was stored, which the processor cannot forward.
    Tok& slot = ring_[(head_ + count_) & (k_capacity - 1)];
    for (;;) {
      // A comment is lexed into the same slot and then overwritten by the next token, so it does
      // not count as buffered.
      lexer_.next(slot);
      ++work_.steps;
      if (!is_comment(slot.kind)) break;
    }
    // With the last token ending at 5 and this one beginning at 9, the gap makes it spaced.
    // last_end_ must still be the previous token's end here, so this comes before the update
    // below.
    slot.spaced = slot.begin != last_end_;
    last_end_ = slot.end;
    ++count_;
  }
  std::string_view text_;
  JavaLexer lexer_;
  JavaScanWork& work_;
  std::array<Tok, k_capacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t last_end_ = 0;
  bool stopped_ = false;
  Tok end_{};
};

// The contextual word sealed is missing because it arrives as an identifier; callers test its text
// and what follows it. The word default is here for interface methods, while default before an
// annotation element's value is handled in method_rest().
bool is_modifier(W keyword) {
  switch (keyword) {
    case W::k_public:
    case W::k_protected:
    case W::k_private:
    case W::k_static:
    case W::k_final:
    case W::k_abstract:
    case W::k_native:
    case W::k_synchronized:
    case W::k_transient:
    case W::k_volatile:
    case W::k_strictfp:
    case W::k_default:
    case W::k_non_sealed:
      return true;
    default:
      return false;
  }
}

// void counts as a primitive so that type() can read the return type of a void method by the same
// path as the others.
bool is_primitive(W keyword) {
  switch (keyword) {
    case W::k_boolean:
    case W::k_byte:
    case W::k_char:
    case W::k_short:
    case W::k_int:
    case W::k_long:
    case W::k_float:
    case W::k_double:
    case W::k_void:
      return true;
    default:
      return false;
  }
}

// A signature in the making: tokens appended as the scan takes them, joined by one space where
// the text had white space or a comment.
struct Signature {
  std::string text;
  // False once the signature has left the scanner's list, so that neither stop() nor
  // SignatureScope tries to remove it twice.
  bool active = true;
};

// Turns each run of white space inside a token into one space and drops a run at its end, since
// the space is written only when another character follows. A text block that breaks its line
// between a and b comes out as a b on a single line.
void append_collapsed(std::string& out, std::string_view token) {
  bool in_space = false;
  for (const char c : token) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      in_space = true;
      continue;
    }
    if (in_space) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
}

// Makes the stored form of a signature: bounded in length and valid UTF-8. The first cut comes
// before the validity check so that the check and the conversion work on a short string. The
// conversion can make the text longer, since a bad byte may become a replacement character of
// several bytes, so its result is cut again.
std::string finished_signature(std::string text) {
  text = std::string(cut_at_character(text, k_signature_bytes));
  if (!is_valid_utf8(text))
    text = std::string(cut_at_character(to_lossy_utf8(text), k_signature_bytes));
  return text;
}

// Names may come from a text that is not valid UTF-8; records get a converted copy, while
// comparisons with the wanted name use the bytes as they stand.
std::string valid_name(std::string_view name) {
  if (is_valid_utf8(name)) return std::string(name);
  return to_lossy_utf8(name);
}

// Which identifiers become records: none when just declarations are wanted, those spelled as the
// given name, or the calls and creations whatever their name.
enum class RefWanted : std::uint8_t { none, named, calls };

// Where the members being read belong.
// Its names are views of strings that outlive it: the scan's frames hold them.
struct Owner {
  std::string_view qualified;  // "" or the package at the top of the file
  std::string_view type_name;  // the simple name of the type whose body this is; "" otherwise
  bool is_type_body = false;
  bool is_record = false;
  bool is_enum = false;
  int anonymous = 0;  // anonymous classes met directly in this declaration
};

// The owner of what code declares: local and anonymous classes are named after it.
Owner code_owner(std::string_view qualified) {
  // is_type_body stays false, which makes member() accept type declarations for this owner and
  // nothing else, so a statement is not mistaken for a field or a method.
  Owner owner;
  owner.qualified = qualified;
  return owner;
}

// An unmatched `}` ends the code in each of the three modes, but block alone takes it. The other
// two leave their terminator unread, and the caller decides what it means.
enum class Stop : std::uint8_t {
  block,       // after the `}` that closes the block the caller opened
  expression,  // before a `,` or `;` outside brackets, or an unmatched closing bracket
  parens,      // before the unmatched `)`
};

// Brackets open in code, with what closing them means.
enum Open : char {
  k_brace = '{',
  k_paren = '(',
  k_bracket = '[',
  k_creation = 'N',  // the arguments of `new T(`: a `{` after them opens an anonymous class
  k_pattern = 'P',   // a record pattern's components
  k_lambda = 'L',    // a lambda's parameters
};

// Made for a single run(): construct it, run it, then move the public vectors out. The views it
// keeps, such as the wanted name, must outlive the run.
class Scanner {
 public:
  // `most`: once it has more records of a kind than this, the scan stops where it is.
  Scanner(std::string_view raw, bool collect_declarations, RefWanted refs, std::string_view name,
          std::size_t most = SIZE_MAX)
      : most_(most),
        source_(raw),
        stream_(source_.text(), work_),
        lines_(raw),
        collect_declarations_(collect_declarations),
        refs_wanted_(refs),
        name_(name),
        lookahead_budget_(k_lookahead_per_byte * (raw.size() + 1)) {}

  void run();

  std::vector<JavaDeclaration> declarations;
  std::vector<JavaReference> references;
  std::vector<JavaCall> calls;
  // Declared ahead of stream_, which keeps a reference to it and counts its own steps there.
  JavaScanWork work_;

 private:
  // The view points into the translated text held by source_, so it stays good after the token has
  // left the stream and for as long as the scanner lives.
  std::string_view text(const Tok& token) const {
    return source_.text().substr(token.begin, token.end - token.begin);
  }
  // For words such as record and permits, which are keywords in some places only and so arrive as
  // identifiers.
  bool is_word(const Tok& token, std::string_view word) const {
    return token.kind == K::identifier && text(token) == word;
  }
  const Tok& peek(std::size_t k = 0) { return stream_.peek(k); }
  K kind(std::size_t k = 0) { return peek(k).kind; }
  bool at_keyword(W keyword, std::size_t k = 0) {
    const Tok& token = peek(k);
    return token.kind == K::keyword && token.keyword == keyword;
  }

  // The scanner's way of consuming a token: it updates last_ and appends the token to each
  // signature still collecting. Tokens read by skim() do not come through here, which is why
  // code() skims only when no signature is active.
  Tok take() {
    Tok token = stream_.take();
    // The end is not recorded, so last_ remains the last real token, and a declaration cut off by
    // the end of the text still gets a sensible end.
    if (token.kind == K::end) return token;
    before_last_ = last_.kind;
    last_ = token;
    for (Signature* signature : signatures_) {
      // Past 404 bytes nothing more is appended, as the finished text is cut at 400 anyway. The
      // test comes before the append, so one long token can still overshoot.
      if (signature->text.size() >= k_signature_bytes + 4) continue;
      if (token.spaced && !signature->text.empty()) signature->text.push_back(' ');
      if (is_literal(token.kind) || token.kind == K::unknown) {
        // A literal may run over several lines, as a text block does, and its line breaks must not
        // end up in a one-line signature.
        append_collapsed(signature->text, text(token));
      } else {
        signature->text.append(text(token));
      }
    }
    return token;
  }

  // A signature stops taking tokens at the body or `;`; it leaves the list `take` walks.
  void stop(Signature& signature) {
    // Calling this twice is harmless, and it happens: member() stops the signature at once when
    // declarations are not collected, and the helpers stop it again at the body.
    if (!signature.active) return;
    signature.active = false;
    std::erase(signatures_, &signature);
  }

  // How far a look ahead may go: the window, or what is left of the file's budget.
  std::size_t lookahead_limit() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(k_lookahead, lookahead_budget_));
  }
  void spend_lookahead(std::size_t tokens) {
    // Clamped, because the budget is unsigned and would wrap round to a huge value. At zero
    // lookahead_limit() is zero too, and the looks that depend on it answer no.
    lookahead_budget_ -= std::min<std::uint64_t>(tokens, lookahead_budget_);
    work_.steps += tokens;
  }

  std::size_t raw(std::size_t at) const { return source_.raw_offset(at); }

  // With a wanted name the kind does not matter and all uses of it count. With calls the name does
  // not matter, and a method reference such as `A::b` is no call.
  bool wants(JavaReferenceKind kind, const Tok& token) const {
    switch (refs_wanted_) {
      case RefWanted::none:
        return false;
      case RefWanted::named:
        return text(token) == name_;
      case RefWanted::calls:
        return kind == JavaReferenceKind::call || kind == JavaReferenceKind::instance_creation;
    }
    return false;
  }

  void reference(const Tok& token, JavaReferenceKind kind) {
    // The filter comes first, so that looking up the line and copying its text is paid for just by
    // the names that are kept.
    if (!wants(kind, token)) return;
    const std::size_t offset = raw(token.begin);
    const JavaLines::Position position = lines_.position(offset);
    std::string line = lines_.line_text(position.line_begin, k_line_text_bytes);
    if (refs_wanted_ == RefWanted::calls) {
      calls.push_back(JavaCall{kind, position.line, position.column, offset,
                               std::string(enclosing_), valid_name(text(token)), std::move(line)});
      // Stops at the first record too many and keeps it: with a limit of 2 the third record ends
      // the scan, and its presence tells the caller that there was more.
      if (calls.size() > most_) stream_.stop();
    } else {
      references.push_back(JavaReference{kind, position.line, position.column, offset,
                                         std::string(enclosing_), std::move(line)});
      if (references.size() > most_) stream_.stop();
    }
  }

  // References made while a declaration's header is read, before its qualified name is known,
  // get it once it is.
  std::size_t reference_mark() const {
    // An index into whichever vector this mode fills; the entries from it on are the ones made
    // since.
    return refs_wanted_ == RefWanted::calls ? calls.size() : references.size();
  }
  // Gives the entries made since `mark` their enclosing name. `skip` is the offset of the declared
  // name itself, whose entry keeps the outer declaration as its place; the largest size_t matches
  // no offset and so skips nothing.
  void name_references_since(std::size_t mark, std::string_view qualified, std::size_t skip) {
    if (refs_wanted_ == RefWanted::calls) {
      for (std::size_t i = mark; i < calls.size(); ++i) {
        if (calls[i].offset != skip) calls[i].caller = std::string(qualified);
      }
    } else {
      for (std::size_t i = mark; i < references.size(); ++i) {
        if (references[i].offset != skip) references[i].enclosing = std::string(qualified);
      }
    }
  }

  // Appends a record and returns its index. Callers keep the index and not a reference, since
  // declarations nested in the body make the vector grow. The qualified name, signature and end
  // are filled in later by the caller.
  std::size_t start_declaration(JavaDeclarationKind kind, const Tok& name, std::size_t begin,
                                const JavaLines::Position& begin_position) {
    // The zero is no usable slot: callers test collect_declarations_ before they index with it.
    if (!collect_declarations_) return 0;
    JavaDeclaration declaration;
    declaration.kind = kind;
    declaration.name = valid_name(text(name));
    declaration.begin_offset = begin;
    declaration.begin_line = begin_position.line;
    declaration.offset = raw(name.begin);
    const JavaLines::Position position = lines_.position(declaration.offset);
    declaration.line = position.line;
    declaration.column = position.column;
    declarations.push_back(std::move(declaration));
    // The record just added stays, so the index returned below remains valid although the stream
    // now gives nothing but the end.
    if (declarations.size() > most_) stream_.stop();
    return declarations.size() - 1;
  }

  // Takes the last token of the declaration: its begin gives the end line and its end gives the
  // exclusive end offset. Both are kept from falling before the declared name, so the span cannot
  // turn round.
  void end_declaration(std::size_t slot, const Tok& last) {
    if (!collect_declarations_) return;
    JavaDeclaration& declaration = declarations[slot];
    const std::size_t end_begin = std::max(raw(last.begin), declaration.offset);
    declaration.end_line = lines_.position(end_begin).line;
    declaration.end_offset = std::max(raw(last.end), declaration.offset);
  }

  JavaLines::Position begin_position(std::size_t raw_begin) {
    // Saves a line lookup per member. The zeros go unread, because start_declaration() returns at
    // once in this mode.
    if (!collect_declarations_) return JavaLines::Position{0, 0, 0};
    return lines_.position(raw_begin);
  }

  // Types are joined with a dot, while members get `#` and anonymous classes `$`. Owner p and name
  // A give p.A; a class B declared inside method m of it gives p.A#m().B. An empty owner adds no
  // leading dot.
  static std::string type_qualified(const Owner& owner, std::string_view name) {
    if (owner.qualified.empty()) return std::string(name);
    std::string qualified(owner.qualified);
    qualified += '.';
    qualified += name;
    return qualified;
  }

  void compilation_unit();
  void member(Owner& owner);
  void type_declaration(Owner& owner, Signature& signature, std::size_t mark, std::size_t begin,
                        const JavaLines::Position& begin_at);
  void type_body(Owner& body);
  void enum_constants(Owner& body);
  void record_components(Owner& body);
  void method_rest(Owner& owner, Signature& signature, std::size_t mark, std::size_t begin,
                   const JavaLines::Position& begin_at, JavaDeclarationKind kind, const Tok& name);
  void fields_rest(Owner& owner, Signature& signature, std::size_t mark, std::size_t begin,
                   const JavaLines::Position& begin_at, std::string_view type);
  std::vector<std::string> formal_parameters();
  std::optional<std::string> type(JavaReferenceKind kind);
  std::string type_arguments(JavaReferenceKind kind, bool declares);
  std::string supertype();
  void annotation();
  void skip_balanced();
  void recover_member();
  void code(Owner& owner, Stop stop);
  bool skim(std::vector<char>& opens, bool& statement_start);
  void creation(Owner& owner, std::vector<char>& opens);
  void identifier_in_code(std::vector<char>& opens, bool statement_start);
  std::size_t type_arguments_end(std::size_t k);
  bool lambda_parameters_ahead();
  bool local_type_ahead();
  void anonymous_body(Owner& owner);

  const std::size_t most_;
  // Must be declared before stream_, which is constructed on a view of this object's text.
  JavaSource source_;
  Stream stream_;
  JavaLines lines_;
  bool collect_declarations_;
  RefWanted refs_wanted_;
  // A view of the caller's string, compared only when references to one name are wanted.
  std::string_view name_;
  std::uint64_t lookahead_budget_;
  // The last token taken, the end excepted. It is the left context for classifying an identifier
  // and also the end of a declaration that closes.
  Tok last_{};
  // Kind of the token before last_; the two together recognise a `[]` that has just been read.
  K before_last_ = K::end;
  // Pointers to signatures on the stack of running calls. There can be several at once, as when an
  // annotation's arguments hold a class with members of its own.
  std::vector<Signature*> signatures_;
  // Qualified name of the declaration being read, as a view of a string in some caller's frame;
  // EnclosingScope sets it and puts the old one back.
  std::string_view enclosing_;
  // Owned here because the top-level owner's qualified name is just a view of it.
  std::string package_;
  int depth_ = 0;
  bool in_case_label_ = false;                              // between `case` and its `:` or `->`
  std::size_t declared_at_ = static_cast<std::size_t>(-1);  // a name the scan knows is declared
};

// Keeps a signature collecting tokens for as long as it lives or until stopped.
class SignatureScope {
 public:
  SignatureScope(std::vector<Signature*>& active, Signature& signature)
      : active_(active), signature_(signature) {
    active_.push_back(&signature_);
  }
  ~SignatureScope() {
    // After stop() the pointer has left the list already. Otherwise, as on an early return, it has
    // to go now, before the signature is destroyed and take() follows a dangling pointer.
    if (signature_.active) std::erase(active_, &signature_);
  }
  SignatureScope(const SignatureScope&) = delete;
  SignatureScope& operator=(const SignatureScope&) = delete;

 private:
  std::vector<Signature*>& active_;
  Signature& signature_;
};

// Sets the enclosing declaration's name for what is read while it lives: a view of a string
// that outlives the scope.
class EnclosingScope {
 public:
  // Keeps the previous view, so nested scopes restore the names in reverse order as the calls
  // return.
  EnclosingScope(std::string_view& enclosing, std::string_view now)
      : enclosing_(enclosing), saved_(enclosing) {
    enclosing_ = now;
  }
  ~EnclosingScope() { enclosing_ = saved_; }
  EnclosingScope(const EnclosingScope&) = delete;
  EnclosingScope& operator=(const EnclosingScope&) = delete;

 private:
  std::string_view& enclosing_;
  std::string_view saved_;
};

// Counts how deep the mutually recursive readers are. type_body(), code() and annotation() each
// add a level, so an annotation with arguments costs two. Callers compare the count with
// k_max_depth before they recurse.
class DepthScope {
 public:
  explicit DepthScope(int& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  int& depth_;
};

void Scanner::run() { compilation_unit(); }

// Reads the top level until the end: package, imports and module declarations here, all else
// through member().
void Scanner::compilation_unit() {
  Owner top;
  while (kind() != K::end) {
    if (at_keyword(W::k_package) && !(kind(1) == K::dot)) {
      take();
      std::string name;
      while (kind() == K::identifier || kind() == K::dot) {
        const Tok token = take();
        if (token.kind == K::identifier) reference(token, JavaReferenceKind::other);
        // Joining the tokens drops white space and comments inside the name, so `package a . b;`
        // gives a.b.
        name += text(token);
      }
      package_ = valid_name(name);
      // Set after package_ has its final value, because assigning to the string could invalidate a
      // view taken earlier.
      top.qualified = package_;
      if (kind() == K::semicolon) take();
      continue;
    }
    if (at_keyword(W::k_import)) {
      take();
      if (at_keyword(W::k_static)) take();
      // Besides names and dots an import can hold an operator, the `*` that imports on demand.
      while (kind() == K::identifier || kind() == K::dot || kind() == K::operator_other) {
        const Tok token = take();
        // Each part of the path counts: `import a.b.C;` gives import references to a, b and C.
        if (token.kind == K::identifier) reference(token, JavaReferenceKind::import);
      }
      if (kind() == K::semicolon) take();
      continue;
    }
    if (kind() == K::semicolon) {
      take();
      continue;
    }
    if ((is_word(peek(), "module") && (kind(1) == K::identifier)) ||
        (is_word(peek(), "open") && is_word(peek(1), "module"))) {
      // A module declaration declares no type; its names are read as code.
      while (kind() != K::end && kind() != K::left_brace) {
        const Tok token = take();
        if (token.kind == K::identifier) reference(token, JavaReferenceKind::other);
      }
      if (kind() == K::left_brace) {
        take();
        // Takes the closing brace as well, so the loop goes on after the module.
        code(top, Stop::block);
      }
      continue;
    }
    const std::size_t before = peek().begin;
    member(top);
    // Guarantees progress: recover_member() stops before an unmatched `}` without taking it, and a
    // stray one at the top level would keep this loop running for good.
    if (peek().begin == before && kind() != K::end) take();
  }
}

// Annotations, modifiers, then a type, method, constructor, field(s) or initializer.
void Scanner::member(Owner& owner) {
  // The span starts at the first annotation or modifier, not at the declared name, so this is
  // noted before the loop below takes them.
  const std::size_t begin = raw(peek().begin);
  const JavaLines::Position begin_at = begin_position(begin);
  const std::size_t mark = reference_mark();
  Signature signature;
  SignatureScope collecting(signatures_, signature);
  // When only references are wanted the signature leaves the list at once, and take() spends
  // nothing on it.
  if (!collect_declarations_) stop(signature);
  for (;;) {
    // `@interface` begins an annotation type and must not be eaten as an annotation here.
    if (kind() == K::at && !at_keyword(W::k_interface, 1)) {
      annotation();
    } else if (kind() == K::keyword && is_modifier(peek().keyword)) {
      take();
    } else if (is_word(peek(), "sealed") && kind(1) == K::keyword) {
      // The keyword after it makes sealed a modifier, as in `sealed interface`; a field of a type
      // named sealed has an identifier there and is left to type().
      take();
    } else {
      break;
    }
  }
  if (at_keyword(W::k_class) || at_keyword(W::k_interface) || at_keyword(W::k_enum) ||
      (kind() == K::at && at_keyword(W::k_interface, 1)) ||
      (is_word(peek(), "record") && kind(1) == K::identifier &&
       (kind(2) == K::left_paren || kind(2) == K::less))) {
    // For record the look of three tokens matters: `record R(` and `record R<` open a declaration,
    // while `record r;` is a field whose type happens to be called record.
    type_declaration(owner, signature, mark, begin, begin_at);
    return;
  }
  // Outside a type body only types are declarations, so what else stands here is skipped whole.
  // code() therefore looks ahead before it hands a modifier or an annotation to member(), or it
  // would lose the statement.
  if (!owner.is_type_body) {
    recover_member();
    return;
  }
  // An initializer block, static or not. It gets no declaration of its own, so what it and its
  // modifiers refer to is put down to the owning type.
  if (kind() == K::left_brace) {
    stop(signature);
    take();
    Owner block = code_owner(owner.qualified);
    EnclosingScope inside(enclosing_, owner.qualified);
    name_references_since(mark, owner.qualified, static_cast<std::size_t>(-1));
    code(block, Stop::block);
    return;
  }
  if (kind() == K::less) type_arguments(JavaReferenceKind::type, true);
  // A name directly before `(` has no return type and is read as a constructor; it is not compared
  // with the type's name.
  if (kind() == K::identifier && kind(1) == K::left_paren) {
    const Tok name = take();
    method_rest(owner, signature, mark, begin, begin_at, JavaDeclarationKind::constructor, name);
    return;
  }
  // The compact constructor of a record has neither parameters nor parentheses, so the name must
  // match the record's for a `{` after it to be its body.
  if (owner.is_record && kind() == K::identifier && kind(1) == K::left_brace &&
      text(peek()) == owner.type_name) {
    const Tok name = take();
    method_rest(owner, signature, mark, begin, begin_at, JavaDeclarationKind::constructor, name);
    return;
  }
  const std::optional<std::string> written = type(JavaReferenceKind::type);
  // A type with no name after it is no member; skipping to the next `;` or past the next block
  // lets the members that follow still be read.
  if (!written || kind() != K::identifier) {
    recover_member();
    return;
  }
  if (kind(1) == K::left_paren) {
    const Tok name = take();
    method_rest(owner, signature, mark, begin, begin_at, JavaDeclarationKind::method, name);
    return;
  }
  fields_rest(owner, signature, mark, begin, begin_at, *written);
}

// Reads from the `class`, `interface`, `enum`, `record` or `@` word to the end of the body.
// member() has taken the modifiers and made sure that one of these stands here.
void Scanner::type_declaration(Owner& owner, Signature& signature, std::size_t mark,
                               std::size_t begin, const JavaLines::Position& begin_at) {
  JavaDeclarationKind declared = JavaDeclarationKind::class_type;
  if (kind() == K::at) {
    take();
    declared = JavaDeclarationKind::annotation_type;
  } else if (at_keyword(W::k_interface)) {
    declared = JavaDeclarationKind::interface_type;
  } else if (at_keyword(W::k_enum)) {
    declared = JavaDeclarationKind::enum_type;
  } else if (kind() == K::identifier) {
    // An identifier can only be record at this point, given the test in member().
    declared = JavaDeclarationKind::record_type;
  }
  take();
  if (kind() != K::identifier) {
    recover_member();
    return;
  }
  const Tok name = take();
  Owner body;
  body.type_name = text(name);
  // Lives in this frame until the body has been read: body.qualified and enclosing_ are views of
  // it while nested declarations are scanned.
  const std::string qualified = type_qualified(owner, valid_name(body.type_name));
  body.qualified = qualified;
  body.is_type_body = true;
  body.is_record = declared == JavaDeclarationKind::record_type;
  body.is_enum = declared == JavaDeclarationKind::enum_type;
  // Made before the enclosing name changes, so the type's own name is reported as standing in the
  // outer declaration, while references in its annotations are moved to the type by the next call.
  reference(name, JavaReferenceKind::declaration);
  name_references_since(mark, body.qualified, raw(name.begin));
  const std::size_t slot = start_declaration(declared, name, begin, begin_at);
  if (collect_declarations_) declarations[slot].qualified_name = qualified;
  EnclosingScope inside(enclosing_, body.qualified);
  if (kind() == K::less) type_arguments(JavaReferenceKind::type, true);
  if (body.is_record && kind() == K::left_paren) {
    take();
    record_components(body);
  }
  std::vector<std::string> supertypes;
  // Accepts the clauses in whatever order and number they come, so a header that is slightly wrong
  // still yields its supertypes.
  for (;;) {
    if (at_keyword(W::k_extends) || at_keyword(W::k_implements) || is_word(peek(), "permits")) {
      const bool permits = kind() == K::identifier;
      take();
      for (;;) {
        std::string written = supertype();
        // Permitted subtypes are reported as references but are not supertypes of this type. An
        // empty name comes from a list with nothing after a comma.
        if (!written.empty() && !permits) supertypes.push_back(std::move(written));
        if (kind() != K::comma) break;
        take();
      }
    } else {
      break;
    }
  }
  // Before the `{` is taken, or the signature would run on into the body.
  stop(signature);
  if (collect_declarations_) {
    declarations[slot].signature = finished_signature(std::move(signature.text));
    declarations[slot].supertypes = std::move(supertypes);
  }
  if (kind() != K::left_brace) {
    // The span is closed before recovery, so the tokens skipped next do not count as part of this
    // type.
    end_declaration(slot, last_);
    recover_member();
    return;
  }
  take();
  // Too deep to recurse into members: the body is read as plain code, where brackets are kept in a
  // vector and not on the call stack. Members in it are not recorded.
  if (depth_ >= k_max_depth) {
    Owner block = code_owner(body.qualified);
    code(block, Stop::block);
  } else {
    type_body(body);
  }
  // last_ is the closing `}` by now, or the last token of the text when the brace is missing.
  end_declaration(slot, last_);
}

// Reads members up to and including the closing `}`. The caller has taken the opening one.
void Scanner::type_body(Owner& body) {
  DepthScope deeper(depth_);
  if (body.is_enum) enum_constants(body);
  for (;;) {
    const K next = kind();
    if (next == K::end) return;
    if (next == K::right_brace) {
      take();
      return;
    }
    if (next == K::semicolon) {
      take();
      continue;
    }
    const std::size_t before = peek().begin;
    member(body);
    // Takes one token when member() could not move, so the loop ends. A `}` is left alone, as the
    // test at the top of the loop closes the body with it.
    if (peek().begin == before && kind() != K::end && kind() != K::right_brace) take();
  }
}

void Scanner::enum_constants(Owner& body) {
  for (;;) {
    const K next = kind();
    // The brace is left for type_body(), which takes it and ends the body of an enum without
    // members.
    if (next == K::end || next == K::right_brace) return;
    if (next == K::semicolon) {
      take();
      return;
    }
    if (next == K::comma) {
      take();
      continue;
    }
    const std::size_t begin = raw(peek().begin);
    const JavaLines::Position begin_at = begin_position(begin);
    const std::size_t mark = reference_mark();
    Signature signature;
    SignatureScope collecting(signatures_, signature);
    if (!collect_declarations_) stop(signature);
    while (kind() == K::at) annotation();
    // A constant's name is followed by one of these five tokens. Anything else, such as the second
    // name in `int x`, belongs to a member.
    if (kind() != K::identifier ||
        !(kind(1) == K::comma || kind(1) == K::semicolon || kind(1) == K::right_brace ||
          kind(1) == K::left_paren || kind(1) == K::left_brace)) {
      return;  // no constant here: the members begin (the `;` is missing)
    }
    const Tok name = take();
    const std::string qualified = std::string(body.qualified) + "#" + valid_name(text(name));
    reference(name, JavaReferenceKind::declaration);
    name_references_since(mark, qualified, raw(name.begin));
    const std::size_t slot =
        start_declaration(JavaDeclarationKind::enum_constant, name, begin, begin_at);
    if (collect_declarations_) declarations[slot].qualified_name = qualified;
    EnclosingScope inside(enclosing_, qualified);
    Owner constant = code_owner(qualified);
    if (kind() == K::left_paren) {
      take();
      // The arguments are read while the signature still collects, so a constant written `A(1)`
      // has just that as its signature, without the class body that may follow.
      code(constant, Stop::parens);
      if (kind() == K::right_paren) take();
    }
    stop(signature);
    if (collect_declarations_) {
      declarations[slot].signature = finished_signature(std::move(signature.text));
    }
    if (kind() == K::left_brace) {
      take();
      // The constant's body is an anonymous class named after the constant: for p.E#A it is
      // p.E#A$1, or $2 when the arguments held an anonymous class already, since both count on the
      // same owner.
      anonymous_body(constant);
    }
    end_declaration(slot, last_);
  }
}

// Reads the components after the `(` and reports each as a field of the record, such as p.R#x,
// with a signature of its own that ends at the name.
void Scanner::record_components(Owner& body) {
  while (kind() != K::end && kind() != K::right_paren) {
    const std::size_t begin = raw(peek().begin);
    const JavaLines::Position begin_at = begin_position(begin);
    const std::size_t mark = reference_mark();
    Signature signature;
    SignatureScope collecting(signatures_, signature);
    if (!collect_declarations_) stop(signature);
    while (kind() == K::at) annotation();
    const std::optional<std::string> written = type(JavaReferenceKind::type);
    if (kind() == K::ellipsis) take();
    if (!written || kind() != K::identifier) {
      // Skips a component that cannot be read up to the next comma or `)`. Stopping at braces
      // keeps a missing `)` from swallowing the record's body.
      while (kind() != K::end && kind() != K::comma && kind() != K::right_paren &&
             kind() != K::left_brace && kind() != K::right_brace) {
        if (kind() == K::left_paren) {
          skip_balanced();
        } else {
          take();
        }
      }
    } else {
      const Tok name = take();
      std::string qualified = std::string(body.qualified) + "#" + valid_name(text(name));
      reference(name, JavaReferenceKind::declaration);
      name_references_since(mark, qualified, raw(name.begin));
      const std::size_t slot = start_declaration(JavaDeclarationKind::field, name, begin, begin_at);
      stop(signature);
      if (collect_declarations_) {
        declarations[slot].qualified_name = std::move(qualified);
        declarations[slot].signature = finished_signature(std::move(signature.text));
      }
      end_declaration(slot, name);
    }
    if (kind() == K::comma) {
      take();
    } else if (kind() != K::right_paren) {
      // Neither a comma nor the closing parenthesis: the list is broken, and type_declaration()
      // goes on from this token.
      return;
    }
  }
  if (kind() == K::right_paren) take();
}

// Reads the rest of a method or constructor whose name has been taken. The qualified name needs
// the parameter types, so references made in the header are named afterwards, and the record is
// completed through its slot.
void Scanner::method_rest(Owner& owner, Signature& signature, std::size_t mark, std::size_t begin,
                          const JavaLines::Position& begin_at, JavaDeclarationKind declared,
                          const Tok& name) {
  reference(name, JavaReferenceKind::declaration);
  const std::size_t slot = start_declaration(declared, name, begin, begin_at);
  // In p.A the method `int f(String s, int... n)` becomes p.A#f(String,int...). A compact
  // constructor has no list to read and ends up with empty parentheses.
  std::string qualified = std::string(owner.qualified) + "#" + valid_name(text(name)) + "(";
  if (kind() == K::left_paren) {
    take();
    const std::vector<std::string> parameters = formal_parameters();
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (i > 0) qualified += ',';
      qualified += valid_name(parameters[i]);
    }
    if (kind() == K::right_paren) take();
  }
  qualified += ')';
  // Late enough that references in the annotations, the return type and the parameters all receive
  // the finished name.
  name_references_since(mark, qualified, raw(name.begin));
  if (collect_declarations_) declarations[slot].qualified_name = qualified;
  EnclosingScope inside(enclosing_, qualified);
  // An array return type may put its brackets after the parameter list, as in `int f()[]`.
  while (kind() == K::left_bracket && kind(1) == K::right_bracket) {
    take();
    take();
  }
  if (at_keyword(W::k_throws)) {
    take();
    for (;;) {
      while (kind() == K::at) annotation();
      if (!type(JavaReferenceKind::type) || kind() != K::comma) break;
      take();
    }
  }
  Owner body = code_owner(qualified);
  if (at_keyword(W::k_default)) {
    take();
    // The default value of an annotation element belongs to its signature, so it is read before
    // the signature stops; the `;` is left for the test below.
    code(body, Stop::expression);
  }
  stop(signature);
  if (collect_declarations_) {
    declarations[slot].signature = finished_signature(std::move(signature.text));
  }
  if (kind() == K::left_brace) {
    take();
    code(body, Stop::block);
  } else if (kind() == K::semicolon) {
    take();
  } else {
    // Closed at the last token that was understood; what recovery skips is left out of the span.
    end_declaration(slot, last_);
    recover_member();
    return;
  }
  end_declaration(slot, last_);
}

// One type with several declarators gives one record each. They share begin, end and signature:
// `int a = 1, b;` yields a and b, both with the signature `int a = 1, b`.
void Scanner::fields_rest(Owner& owner, Signature& signature, std::size_t mark, std::size_t begin,
                          const JavaLines::Position& begin_at, std::string_view) {
  std::vector<std::size_t> slots;
  bool first = true;
  while (kind() == K::identifier) {
    const Tok name = take();
    const std::string qualified = std::string(owner.qualified) + "#" + valid_name(text(name));
    reference(name, JavaReferenceKind::declaration);
    // References in the annotations and the type belong to all the declarators but can be named
    // after one, and that is the first.
    if (first) name_references_since(mark, qualified, raw(name.begin));
    first = false;
    const std::size_t slot = start_declaration(JavaDeclarationKind::field, name, begin, begin_at);
    if (collect_declarations_) {
      declarations[slot].qualified_name = qualified;
      slots.push_back(slot);
    }
    while (kind() == K::left_bracket && kind(1) == K::right_bracket) {
      take();
      take();
    }
    if (kind() == K::assign) {
      take();
      // What an initializer refers to counts as inside its field, and anonymous classes in it are
      // numbered from 1 for each declarator.
      EnclosingScope inside(enclosing_, qualified);
      Owner initializer = code_owner(qualified);
      code(initializer, Stop::expression);
    }
    if (kind() != K::comma) break;
    take();
  }
  // Only now, after the last declarator, because the shared signature includes the initializers.
  // The `;` is not part of it.
  stop(signature);
  std::string shared = collect_declarations_ ? finished_signature(std::move(signature.text)) : "";
  const bool ended = kind() == K::semicolon;
  if (ended) take();
  for (const std::size_t slot : slots) {
    declarations[slot].signature = shared;
    // All slots wait for this point, since the common end is the `;` that has just been taken.
    end_declaration(slot, last_);
  }
  if (!ended) recover_member();
}

// Returns the parameter types as written, in order, and stops before the `)`. What it cannot read
// adds nothing to the list, which then no longer tells the exact count.
std::vector<std::string> Scanner::formal_parameters() {
  std::vector<std::string> parameters;
  while (kind() != K::end && kind() != K::right_paren) {
    while (kind() == K::at || at_keyword(W::k_final)) {
      if (kind() == K::at) {
        annotation();
      } else {
        take();
      }
    }
    std::optional<std::string> written = type(JavaReferenceKind::type);
    bool receiver = false;
    if (written && kind() == K::ellipsis) {
      take();
      *written += "...";
    }
    if (written && kind() == K::identifier) {
      const Tok name = take();
      reference(name, JavaReferenceKind::declaration);
      while (kind() == K::left_bracket && kind(1) == K::right_bracket) {
        take();
        take();
        *written += "[]";
      }
    } else if (written && at_keyword(W::k_this)) {
      take();  // a receiver parameter is no parameter of the call
      receiver = true;
    } else if (written && kind() == K::identifier && kind(1) == K::dot &&
               at_keyword(W::k_this, 2)) {
      take();
      take();
      take();
      receiver = true;
    } else {
      // No name after the type, so this is no parameter; clearing the type sends it to the skip
      // below.
      written.reset();
    }
    if (!written) {
      // Not a parameter: skip to the next comma or the closing parenthesis.
      while (kind() != K::end && kind() != K::comma && kind() != K::right_paren &&
             kind() != K::left_brace && kind() != K::right_brace && kind() != K::semicolon) {
        if (kind() == K::left_paren) {
          skip_balanced();
        } else {
          take();
        }
      }
      // At a comma the next parameter gets its chance; at a brace, a `;` or the end the list is
      // given up, so a missing `)` does not eat the method's body.
      if (kind() != K::comma) break;
    } else if (!receiver) {
      parameters.push_back(std::move(*written));
    }
    if (kind() != K::comma) break;
    take();
  }
  return parameters;
}

// A type as written, without annotations or white space, its names given as references of
// `kind`; nothing when no type starts here.
std::optional<std::string> Scanner::type(JavaReferenceKind ref_kind) {
  std::string written;
  while (kind() == K::at && !at_keyword(W::k_interface, 1)) annotation();
  if (kind() == K::keyword && is_primitive(peek().keyword)) {
    written = text(take());
  } else if (kind() == K::identifier) {
    for (;;) {
      const Tok name = take();
      reference(name, ref_kind);
      written += text(name);
      // The arguments become part of the written type: `Map . Entry<K, V> []` comes back as
      // Map.Entry<K,V>[].
      if (kind() == K::less) written += type_arguments(JavaReferenceKind::type, false);
      // The dot is taken only when a name or an annotation follows it, which leaves a dot that
      // means something else for the caller.
      if (kind() == K::dot && (kind(1) == K::identifier || kind(1) == K::at)) {
        take();
        written += '.';
        while (kind() == K::at) annotation();
        if (kind() != K::identifier) break;
        continue;
      }
      break;
    }
  } else {
    // Nothing but annotations has been taken by now, so the caller can still try another reading.
    return std::nullopt;
  }
  for (;;) {
    // Looks past simple annotations such as `@A` to see whether a `[]` follows. They are taken
    // only then; otherwise they stay unread for whatever comes next.
    std::size_t k = 0;
    while (kind(k) == K::at && kind(k + 1) == K::identifier && kind(k + 2) != K::left_paren &&
           kind(k + 2) != K::dot) {
      k += 2;
    }
    if (kind(k) != K::left_bracket || kind(k + 1) != K::right_bracket) break;
    while (kind() == K::at) annotation();
    take();
    take();
    written += "[]";
  }
  return written;
}

// From a `<` to its matching `>`; the names are references of `ref_kind`, or declarations for
// the first name of each parameter when `declares` (a type parameter list).
std::string Scanner::type_arguments(JavaReferenceKind ref_kind, bool declares) {
  std::string written;
  int depth = 0;
  bool parameter_start = true;
  while (kind() != K::end) {
    const K next = kind();
    // These tokens cannot stand between the angle brackets, so the `>` is missing. The token is
    // left unread and the caller goes on with it.
    if (next == K::semicolon || next == K::left_brace || next == K::right_brace ||
        next == K::left_paren || next == K::right_paren || next == K::assign || next == K::arrow) {
      break;
    }
    if (next == K::at) {
      annotation();
      continue;
    }
    const Tok token = take();
    if (next == K::less) {
      ++depth;
    } else if (next == K::greater) {
      written += '>';
      // Each `>` closes one level and the list ends with the first level, so `<A<B>>` takes both
      // of them.
      if (--depth <= 0) break;
      continue;
    } else if (next == K::identifier) {
      const bool declared = declares && depth == 1 && parameter_start;
      reference(token, declared ? JavaReferenceKind::declaration : ref_kind);
    } else if (next == K::keyword &&
               (token.keyword == W::k_extends || token.keyword == W::k_super)) {
      // These two words need their spaces, since everything else is joined without any: `<?
      // extends T>` keeps its form.
      written += ' ';
      written += text(token);
      written += ' ';
      parameter_start = false;
      continue;
    }
    parameter_start = next == K::comma && depth == 1;
    written += text(token);
  }
  return written;
}

// One name of an extends, implements or permits list, as written without type arguments.
std::string Scanner::supertype() {
  // Type arguments are read for the references in them but not added, so `Map.Entry<K, V>` is
  // reported as Map.Entry.
  std::string written;
  while (kind() == K::at) annotation();
  while (kind() == K::identifier) {
    const Tok name = take();
    reference(name, JavaReferenceKind::supertype);
    written += text(name);
    if (kind() == K::less) type_arguments(JavaReferenceKind::type, false);
    if (kind() != K::dot || kind(1) != K::identifier) break;
    take();
    written += '.';
  }
  return valid_name(written);
}

// Reads one annotation with its name and its arguments. Callers make sure that the `@` does not
// belong to an `@interface` where that can occur.
void Scanner::annotation() {
  take();  // @
  while (kind() == K::identifier) {
    reference(take(), JavaReferenceKind::annotation);
    if (kind() != K::dot || kind(1) != K::identifier) break;
    take();
  }
  if (kind() != K::left_paren) return;
  if (depth_ >= k_max_depth) {
    // At the depth limit the arguments are skipped by counting parentheses, which needs no
    // recursion; references in them are then not reported.
    skip_balanced();
    return;
  }
  DepthScope deeper(depth_);
  take();
  Owner arguments = code_owner(enclosing_);
  // Arguments are expressions and may hold nested annotations or even classes, so they are read as
  // code, which stops before the closing parenthesis.
  code(arguments, Stop::parens);
  if (kind() == K::right_paren) take();
}

// From a `(` to its matching `)`, without reading what is inside.
void Scanner::skip_balanced() {
  int depth = 0;
  while (kind() != K::end) {
    const K next = take().kind;
    if (next == K::left_paren) ++depth;
    if (next == K::right_paren && --depth <= 0) return;
  }
}

// Past what cannot be read as a member: to the next `;` or the end of the next block, or before
// the `}` that closes the body.
void Scanner::recover_member() {
  int depth = 0;
  while (kind() != K::end) {
    const K next = kind();
    // Left for the loop that reads the body. This can return without having taken anything, so
    // those loops check that the position has changed.
    if (next == K::right_brace && depth == 0) return;
    take();
    if (next == K::left_brace) ++depth;
    // A block ends the recovery without a `;`, so after something like `foo { a; b; }` the next
    // member begins right behind the brace.
    if (next == K::right_brace && --depth == 0) return;
    if (next == K::semicolon && depth == 0) return;
  }
}

// Whether a `(` at peek(0) opens a lambda's parameters: its match is followed by `->`.
bool Scanner::lambda_parameters_ahead() {
  // Counts parentheses up to the match of the first. A `;`, a brace or the end settles it early as
  // no lambda, and a look that runs out of budget also answers no, which makes the `(` an ordinary
  // one.
  int depth = 0;
  const std::size_t limit = lookahead_limit();
  for (std::size_t k = 0; k < limit; ++k) {
    const K next = kind(k);
    if (next == K::left_paren) ++depth;
    if (next == K::right_paren && --depth == 0) {
      spend_lookahead(k + 1);
      return kind(k + 1) == K::arrow;
    }
    if (next == K::end || next == K::semicolon || next == K::left_brace || next == K::right_brace) {
      spend_lookahead(k + 1);
      return false;
    }
  }
  spend_lookahead(limit);
  return false;
}

// Whether the modifiers and annotations at peek(0) lead to a local class, interface, enum or
// record declaration.
bool Scanner::local_type_ahead() {
  // Index of the token being looked at. Nothing is taken, so when the answer is no, code() can
  // read the same tokens as an ordinary statement.
  std::size_t k = 0;
  // Bounds the number of modifiers and annotations looked over, apart from the arguments below,
  // which have a limit of their own.
  while (k < 64) {
    if (kind(k) == K::keyword &&
        (is_modifier(peek(k).keyword) || peek(k).keyword == W::k_non_sealed)) {
      ++k;
    } else if (is_word(peek(k), "sealed") && kind(k + 1) == K::keyword) {
      ++k;
    } else if (kind(k) == K::at && kind(k + 1) == K::identifier) {
      k += 2;
      while (kind(k) == K::dot && kind(k + 1) == K::identifier) k += 2;
      if (kind(k) == K::left_paren) {
        int depth = 0;
        const std::size_t limit = k + lookahead_limit();
        // Walks over an annotation's arguments to the matching `)`. Failing to find it within the
        // limit gives up the look.
        for (; k < limit; ++k) {
          if (kind(k) == K::left_paren) ++depth;
          if (kind(k) == K::right_paren && --depth == 0) break;
          if (kind(k) == K::end) break;
        }
        if (k >= limit || kind(k) != K::right_paren) {
          spend_lookahead(k);
          return false;
        }
        ++k;
      }
    } else {
      break;
    }
  }
  spend_lookahead(k);
  const Tok& next = peek(k);
  if (next.kind == K::keyword &&
      (next.keyword == W::k_class || next.keyword == W::k_interface || next.keyword == W::k_enum)) {
    return true;
  }
  // The same test for a record as in member(), which will see these tokens again: if the two
  // disagreed, member() would skip the statement as unreadable.
  return is_word(next, "record") && kind(k + 1) == K::identifier &&
         (kind(k + 2) == K::left_paren || kind(k + 2) == K::less);
}

// The index just after the `>` that closes type arguments opening at peek(k), or 0 when what
// follows cannot be type arguments.
std::size_t Scanner::type_arguments_end(std::size_t k) {
  // For `List<String> x` with k at the `<`, index 1, the name is at 2 and the `>` at 3, so the
  // result is 4, the index of x. Zero is free to mean no, because a success returns at least one
  // more than an index.
  int depth = 0;
  const std::size_t from = k;
  // A tighter limit than for parentheses, since this is asked at many a less-than sign that opens
  // no type arguments.
  const std::size_t limit = from + std::min<std::size_t>(256, lookahead_limit());
  for (; k < limit; ++k) {
    const Tok& token = peek(k);
    switch (token.kind) {
      case K::less:
        ++depth;
        break;
      case K::greater:
        if (--depth == 0) {
          spend_lookahead(k + 1 - from);
          return k + 1;
        }
        break;
      case K::identifier:
      case K::dot:
      case K::comma:
      case K::question:
      case K::ampersand:
      case K::at:
        break;
      case K::left_bracket:
        // Only as `[]`: type arguments never hold a bracket that stays open, so taking them as
        // type arguments or as operators leaves the same brackets open.
        if (kind(k + 1) != K::right_bracket) {
          spend_lookahead(k - from);
          return 0;
        }
        // Steps over the `]` too, since the check above has seen the pair.
        ++k;
        break;
      case K::keyword:
        if (token.keyword == W::k_extends || token.keyword == W::k_super ||
            is_primitive(token.keyword)) {
          break;
        }
        spend_lookahead(k - from);
        return 0;
      // Any other token, such as a number or a `;`, shows that the `<` was an operator: `i < 10;`
      // fails here at the second token.
      default:
        spend_lookahead(k - from);
        return 0;
    }
  }
  spend_lookahead(k - from);
  return 0;
}

// Reads a class body whose `{` has been taken. Counting on the owner numbers the classes of one
// declaration in the order met: p.A#m()$1, then p.A#m()$2. The class itself gets no record, but
// its members do.
void Scanner::anonymous_body(Owner& owner) {
  Owner body;
  const std::string qualified =
      std::string(owner.qualified) + "$" + std::to_string(++owner.anonymous);
  body.qualified = qualified;
  body.is_type_body = true;
  EnclosingScope inside(enclosing_, body.qualified);
  // The same fallback as for named types: too deep for recursion, so the body is read as plain
  // code under the anonymous name.
  if (depth_ >= k_max_depth) {
    Owner block = code_owner(body.qualified);
    code(block, Stop::block);
    return;
  }
  type_body(body);
}

// After `new`: the created type, and its arguments opened as a creation so that a body after
// them is read as an anonymous class.
void Scanner::creation(Owner&, std::vector<char>& opens) {
  take();  // new
  // Type arguments for the constructor itself, which stand before the type's name.
  if (kind() == K::less) type_arguments(JavaReferenceKind::type, false);
  while (kind() == K::at) annotation();
  if (kind() == K::keyword && is_primitive(peek().keyword)) {
    take();
    // `new int[3]` creates no class, and its brackets are left for code() to match.
    return;
  }
  // Held back, because whether the last name is a creation or just a type is known only after the
  // whole name.
  std::vector<Tok> names;
  while (kind() == K::identifier) {
    names.push_back(take());
    if (kind() == K::less) type_arguments(JavaReferenceKind::type, false);
    if (kind() == K::dot && (kind(1) == K::identifier || kind(1) == K::at)) {
      take();
      while (kind() == K::at) annotation();
      continue;
    }
    break;
  }
  // An array such as `new String[0]` has no `(` here and creates no instance of the named type.
  // There may be no name at all: the `new` of `A::new` comes here as well.
  const bool creates = kind() == K::left_paren && !names.empty();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // In `new a.B()` the a is a type reference and B the creation.
    reference(names[i],
              creates && last ? JavaReferenceKind::instance_creation : JavaReferenceKind::type);
  }
  if (creates) {
    take();
    // Marks the parenthesis so that code() knows, when it closes, that a `{` right after it opens
    // a class body and not a block.
    opens.push_back(k_creation);
  }
}

// An identifier in code, with the names that follow it when they make one qualified name.
void Scanner::identifier_in_code(std::vector<char>& opens, bool statement_start) {
  // A copy, since the look-ahead and the takes below may reuse the slot.
  const Tok first = peek();
  // A name followed by `<` is read as below in every mode, declared or not.
  if (first.begin == declared_at_ && kind(1) != K::less) {
    reference(take(), JavaReferenceKind::declaration);
    return;
  }
  const std::string_view word = text(first);
  // In `case P p when x > 0` the word starts the guard and names nothing.
  if (in_case_label_ && word == "when") {
    take();
    return;
  }
  // `yield x;` is a statement, while `yield = 1`, `yield.x` and `yield[0]` use something named
  // yield, so the token after it decides.
  if (statement_start && word == "yield" && kind(1) != K::assign && kind(1) != K::dot &&
      kind(1) != K::left_bracket && kind(1) != K::operator_other && kind(1) != K::colon) {
    take();
    return;
  }
  if (word == "var" && kind(1) == K::identifier) {
    take();
    // The next name is what `var` declares; remembering where it begins makes the next call report
    // it as a declaration.
    declared_at_ = peek().begin;
    return;
  }
  // The qualified name a.b.c, unless a `.` leads on to something else (`.class`, `.<T>m(`).
  std::size_t n = 1;
  while (n < 64 && kind(n) == K::dot && kind(n + 1) == K::identifier) n += 2;
  const Tok& after = peek(n);
  const K next = after.kind;
  // Refers to last_, which the takes at the end of this method change, so it is used only while
  // choosing the kinds.
  const Tok& before = last_;
  const bool after_pattern_word = before.kind == K::keyword && (before.keyword == W::k_case ||
                                                                before.keyword == W::k_instanceof);
  const char open = opens.empty() ? 0 : opens.back();
  JavaReferenceKind last_kind = JavaReferenceKind::other;
  JavaReferenceKind qualifier_kind = JavaReferenceKind::other;
  bool declares_next = false;
  bool pattern = false;
  // A name after a primitive type, `[]` or `...` is declared: `int x`, `int[] x`, `T... x`.
  const bool after_type =
      n == 1 && ((before.kind == K::keyword && is_primitive(before.keyword)) ||
                 (before.kind == K::right_bracket && before_last_ == K::left_bracket) ||
                 before.kind == K::ellipsis);
  if (after_type && next != K::left_paren && next != K::dot) {
    last_kind = JavaReferenceKind::declaration;
  } else if (next == K::left_paren) {
    // After `case` or `instanceof`, or as a component inside another record pattern, `Name(` is a
    // pattern and not a call. In `case P(Q(var x))` both P and Q are types.
    if (after_pattern_word ||
        (open == k_pattern && (before.kind == K::left_paren || before.kind == K::comma))) {
      last_kind = qualifier_kind = JavaReferenceKind::type;
      pattern = true;
    } else {
      last_kind = JavaReferenceKind::call;
    }
  } else if (next == K::less) {
    // A `<` after a name may open type arguments or compare two values. It is taken as type
    // arguments only when they close properly and the token behind them fits a type: `List<String>
    // x` does, `a < b` does not.
    const std::size_t end = type_arguments_end(n);
    if (end != 0) {
      const K then = kind(end);
      if (then == K::identifier || then == K::colon_colon || then == K::ellipsis ||
          then == K::dot || (then == K::left_bracket && kind(end + 1) == K::right_bracket) ||
          (then == K::right_paren && before.kind == K::left_paren)) {
        last_kind = qualifier_kind = JavaReferenceKind::type;
        // An identifier after the closing `>` is the variable being declared.
        declares_next = then == K::identifier;
      }
    }
  } else if (next == K::identifier) {
    // Two names in a row are a type and the name it declares, as in `Foo x`.
    last_kind = qualifier_kind = JavaReferenceKind::type;
    declares_next = true;
  } else if ((next == K::left_bracket && kind(n + 1) == K::right_bracket) || next == K::ellipsis) {
    last_kind = qualifier_kind = JavaReferenceKind::type;
  } else if (next == K::dot && at_keyword(W::k_class, n + 1)) {
    last_kind = qualifier_kind = JavaReferenceKind::type;
  } else if (next == K::arrow && n == 1 && !in_case_label_) {
    // A lone name before an arrow is a lambda's parameter; after `case` it is a constant or a
    // type, which the label flag tells apart.
    last_kind = JavaReferenceKind::declaration;
  } else if (open == k_lambda && n == 1 && (next == K::comma || next == K::right_paren)) {
    // The parenthesis was found to open a lambda, so a bare name in it declares a parameter: both
    // names in `(a, b) -> a`.
    last_kind = JavaReferenceKind::declaration;
  } else if (before.kind == K::keyword && before.keyword == W::k_instanceof) {
    last_kind = qualifier_kind = JavaReferenceKind::type;
  } else if (next == K::right_paren && open == k_paren && before.kind == K::left_paren) {
    // A cast: `(Name) operand`.
    const Tok& operand = peek(n + 1);
    const K o = operand.kind;
    // `(Name)` is a cast only if an operand follows that could not continue an expression in
    // parentheses. `(Foo) bar` is one; `(a) + b` and `(a) - b` may be arithmetic and stay as
    // other.
    if (o == K::identifier || o == K::number || o == K::string || o == K::character ||
        o == K::text_block || o == K::left_paren ||
        (o == K::keyword && (operand.keyword == W::k_this || operand.keyword == W::k_new ||
                             operand.keyword == W::k_super || operand.keyword == W::k_true ||
                             operand.keyword == W::k_false || operand.keyword == W::k_null)) ||
        (o == K::operator_other && (text(operand) == "!" || text(operand) == "~"))) {
      last_kind = qualifier_kind = JavaReferenceKind::type;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Tok token = take();
    if (token.kind == K::identifier) {
      // The last name takes its own kind and the ones before it the qualifier's: in `a.b.c()` the
      // c is a call, and a and b are other.
      reference(token, i + 1 == n ? last_kind : qualifier_kind);
    }
  }
  // Taken as a whole, so that a comma inside them is not seen by code(), which would end a field's
  // initializer there.
  if (last_kind == JavaReferenceKind::type && kind() == K::less) {
    type_arguments(JavaReferenceKind::type, false);
  }
  if (declares_next && kind() == K::identifier) declared_at_ = peek().begin;
  if (pattern && kind() == K::left_paren) {
    // Opened here and not in code(), so that the names in the pattern are seen inside k_pattern,
    // and nested patterns and types are recognised.
    take();
    opens.push_back(k_pattern);
  }
}

// Reads tokens of a block straight from a lexer until one that code() must see: a creation, a
// local type, an annotation, a modifier that starts a statement, or a closing bracket that does
// not close one opened here. Brackets opened here and still open join `opens`, and the stream
// goes on at that token, so that code() goes on exactly as if it had read them itself. False
// when it stopped at once.
bool Scanner::skim(std::vector<char>& opens, bool& statement_start) {
  // A lexer of its own that begins where the stream would go on, so the stream must have nothing
  // buffered or tokens would be skipped.
  JavaLexer lexer(source_.text(), stream_.lexer_offset());
  std::vector<char> opened;
  JavaToken token;
  JavaToken previous = last_;
  K before_previous = before_last_;
  std::size_t previous_end = stream_.last_end();
  bool starts = statement_start;
  bool moved = false;
  for (;;) {
    lexer.next(token);
    ++work_.steps;
    if (is_comment(token.kind)) continue;
    bool stops = false;
    switch (token.kind) {
      case K::end:
      case K::at:
        stops = true;
        break;
      case K::left_brace:
        opened.push_back(k_brace);
        break;
      case K::left_paren:
        opened.push_back(k_paren);
        break;
      case K::left_bracket:
        opened.push_back(k_bracket);
        break;
      case K::right_brace:
      case K::right_paren:
      case K::right_bracket: {
        const char wanted = token.kind == K::right_brace   ? k_brace
                            : token.kind == K::right_paren ? k_paren
                                                           : k_bracket;
        // A closing bracket whose partner is not on top was opened before the skim, or the nesting
        // is broken. code() has the full list and the rules for both.
        if (opened.empty() || opened.back() != wanted) {
          stops = true;
        } else {
          opened.pop_back();
        }
        break;
      }
      case K::keyword:
        // A `class` right after a dot is a literal such as `Foo.class` and declares nothing. A
        // modifier matters only where a statement starts, since just there it can lead to a local
        // type.
        stops = token.keyword == W::k_new ||
                ((token.keyword == W::k_class || token.keyword == W::k_interface ||
                  token.keyword == W::k_enum) &&
                 previous.kind != K::dot) ||
                (starts && is_modifier(token.keyword));
        break;
      case K::identifier:
        // Any record stops the skim; code() then looks at the tokens after it and decides whether
        // it declares a type.
        stops = text(token) == "record";
        break;
      default:
        break;
    }
    if (stops) break;
    moved = true;
    before_previous = previous.kind;
    previous = token;
    previous_end = token.end;
    // Has to name the same tokens after which code() sets its own flag, because the result is
    // handed back and used there.
    starts = token.kind == K::left_brace || token.kind == K::right_brace ||
             token.kind == K::semicolon || token.kind == K::colon || token.kind == K::arrow;
  }
  // Set back to the token that stopped the skim, which has been lexed but not read, so that code()
  // gets it again. Passing the previous end keeps `spaced` right for it.
  stream_.restart(token.begin, previous_end);
  if (!moved) return false;
  opens.insert(opens.end(), opened.begin(), opened.end());
  // take() was bypassed, so the left context it would have kept is restored by hand.
  last_ = previous;
  before_last_ = before_previous;
  statement_start = starts;
  return true;
}

// Reads statements or an expression until `stop` says so, keeping the open brackets in a vector
// instead of recursing. It recurses just for annotations and for types, named or anonymous.
// `owner` names the local types and counts the anonymous ones.
void Scanner::code(Owner& owner, Stop stop) {
  DepthScope deeper(depth_);
  std::vector<char> opens;
  bool statement_start = true;
  const bool classify = refs_wanted_ != RefWanted::none;
  bool skimmed = false;
  for (;;) {
    // A scan for declarations alone reads the bulk of a block on a lexer of its own, and only
    // what may declare something or leave the block here.
    if (!classify && stop == Stop::block && !skimmed && stream_.empty() && signatures_.empty() &&
        (opens.empty() || opens.back() == k_brace)) {
      // A skim begins only with nothing buffered and no signature collecting, as it bypasses both.
      // The flag lets the loop read at least one token itself before it skims again, or a token
      // that stops the skim would stop it forever.
      skimmed = true;
      if (skim(opens, statement_start)) continue;
    }
    skimmed = false;
    const Tok& token = peek();
    const K next = token.kind;
    bool starts = false;
    switch (next) {
      case K::end:
        return;
      case K::left_brace:
        opens.push_back(k_brace);
        take();
        starts = true;
        break;
      case K::right_brace: {
        // Closes the innermost open brace and drops brackets left open inside it, so a missing `)`
        // does no harm beyond its block: with `{` and `(` open, a `}` removes both.
        const auto brace = std::find(opens.rbegin(), opens.rend(), k_brace);
        if (brace == opens.rend()) {
          // The brace ends this code in any mode. An expression or an argument list that was cut
          // short leaves it for the enclosing body.
          if (stop == Stop::block) take();
          return;
        }
        opens.erase(std::prev(brace.base()), opens.end());
        take();
        starts = true;
        break;
      }
      case K::left_paren:
        // Decided before the take, because the look expects the `(` to be next, and only when
        // names are classified, since otherwise nobody asks for the difference.
        opens.push_back(classify && lambda_parameters_ahead() ? k_lambda : k_paren);
        take();
        break;
      case K::right_paren: {
        const auto paren = std::find_if(opens.rbegin(), opens.rend(), [](char c) {
          return c == k_paren || c == k_creation || c == k_pattern || c == k_lambda;
        });
        if (paren == opens.rend()) {
          // A `)` without a partner ends an expression or an argument list, but inside a block it
          // is a mistake in the text and is passed over.
          if (stop != Stop::block) return;
          take();
          break;
        }
        const char closed = *paren;
        opens.erase(std::prev(paren.base()), opens.end());
        take();
        // A `{` straight after the arguments of `new T(...)` is the body of an anonymous class. At
        // the depth limit it is left in the stream and becomes an ordinary brace.
        if (closed == k_creation && kind() == K::left_brace && depth_ < k_max_depth) {
          take();
          anonymous_body(owner);
        }
        break;
      }
      case K::left_bracket:
        opens.push_back(k_bracket);
        take();
        break;
      case K::right_bracket: {
        const auto bracket = std::find(opens.rbegin(), opens.rend(), k_bracket);
        if (bracket == opens.rend()) {
          if (stop == Stop::expression) return;
          take();
          break;
        }
        opens.erase(std::prev(bracket.base()), opens.end());
        take();
        break;
      }
      case K::semicolon:
        // Only outside brackets: in `r = () -> { a(); };` the first `;` stands inside the lambda's
        // brace and does not end the initializer.
        if (opens.empty() && stop == Stop::expression) return;
        take();
        starts = true;
        break;
      case K::comma:
        // Separates two declarators in `x = f(a, b), y`, where the comma between a and b is inside
        // the parenthesis and is passed over.
        if (opens.empty() && stop == Stop::expression) return;
        take();
        break;
      case K::colon:
      case K::arrow:
        take();
        // The label ends here, so a name before a later arrow is again read as a lambda's
        // parameter.
        in_case_label_ = false;
        starts = true;
        break;
      // Explicit type arguments (`::<T>m`, `.<T>m(`) are taken whole only when they are made
      // of what type arguments hold, which leaves no bracket open: so they are read alike
      // whether taken whole or token by token, as skim() does.
      case K::colon_colon:
        take();
        if (kind() == K::less && type_arguments_end(0) != 0) {
          type_arguments(JavaReferenceKind::type, false);
        }
        // `A::b` refers to b without calling it. After `A::new` no name follows, and the keyword
        // is read in the next round.
        if (kind() == K::identifier) reference(take(), JavaReferenceKind::method_reference);
        break;
      case K::less:
        if (last_.kind == K::dot && type_arguments_end(0) != 0) {
          type_arguments(JavaReferenceKind::type, false);
        } else {
          take();
        }
        break;
      case K::at:
        if (statement_start && at_keyword(W::k_interface, 1) && depth_ < k_max_depth) {
          member(owner);
          starts = true;
        } else if (statement_start && depth_ < k_max_depth && local_type_ahead()) {
          // Handed over only after the look-ahead has found a type. member() skips anything else
          // to the next `;`, and an annotated variable would be lost with its initializer.
          member(owner);
          starts = true;
        } else if (depth_ < k_max_depth) {
          annotation();
        } else {
          take();
        }
        break;
      case K::keyword: {
        const W keyword = token.keyword;
        if (keyword == W::k_case) {
          // Stays set until the `:` or `->`, and changes how a lone name before an arrow and the
          // word when are read.
          in_case_label_ = true;
          take();
        } else if (keyword == W::k_new) {
          creation(owner, opens);
        } else if ((keyword == W::k_class || keyword == W::k_interface || keyword == W::k_enum) &&
                   last_.kind != K::dot && depth_ < k_max_depth) {
          member(owner);
          starts = true;
        } else if (statement_start && is_modifier(keyword) && depth_ < k_max_depth &&
                   local_type_ahead()) {
          // `final int x = f();` also starts with a modifier but fails the look-ahead, so it is
          // read as code and the call in it is found.
          member(owner);
          starts = true;
        } else {
          take();
        }
        break;
      }
      case K::identifier:
        if (statement_start && depth_ < k_max_depth && is_word(token, "record") &&
            kind(1) == K::identifier && (kind(2) == K::left_paren || kind(2) == K::less)) {
          member(owner);
          starts = true;
        } else if (classify || kind(1) == K::less) {
          // Type arguments are taken the same way whether or not references are wanted: they
          // decide where an initializer's commas separate declarators.
          identifier_in_code(opens, statement_start);
        } else {
          take();
        }
        break;
      default:
        take();
        break;
    }
    // Whether the next token begins a statement; this decides if words such as yield and record,
    // or a modifier, have their special meaning there.
    statement_start = starts;
  }
}

}  // namespace

// Names for output. The return after the switch covers a value outside the enumeration.
std::string_view wire_name(JavaDeclarationKind kind) {
  switch (kind) {
    case JavaDeclarationKind::class_type:
      return "class";
    case JavaDeclarationKind::interface_type:
      return "interface";
    case JavaDeclarationKind::enum_type:
      return "enum";
    case JavaDeclarationKind::record_type:
      return "record";
    case JavaDeclarationKind::annotation_type:
      return "annotation";
    case JavaDeclarationKind::method:
      return "method";
    case JavaDeclarationKind::constructor:
      return "constructor";
    case JavaDeclarationKind::field:
      return "field";
    case JavaDeclarationKind::enum_constant:
      return "enum_constant";
  }
  return "class";
}

// True for the kinds that declare a type with a body of its own, annotation types included.
bool is_type_kind(JavaDeclarationKind kind) {
  return kind == JavaDeclarationKind::class_type || kind == JavaDeclarationKind::interface_type ||
         kind == JavaDeclarationKind::enum_type || kind == JavaDeclarationKind::record_type ||
         kind == JavaDeclarationKind::annotation_type;
}

// Mostly the enumerator's own spelling; a creation is given as new.
std::string_view wire_name(JavaReferenceKind kind) {
  switch (kind) {
    case JavaReferenceKind::declaration:
      return "declaration";
    case JavaReferenceKind::call:
      return "call";
    case JavaReferenceKind::instance_creation:
      return "new";
    case JavaReferenceKind::method_reference:
      return "method_reference";
    case JavaReferenceKind::supertype:
      return "supertype";
    case JavaReferenceKind::annotation:
      return "annotation";
    case JavaReferenceKind::import:
      return "import";
    case JavaReferenceKind::type:
      return "type";
    case JavaReferenceKind::other:
      return "other";
  }
  return "other";
}

// The names for comments and literals are comments and strings, in the plural, while code keeps
// its own word.
std::string_view wire_name(JavaRegion region) {
  switch (region) {
    case JavaRegion::code:
      return "code";
    case JavaRegion::comment:
      return "comments";
    case JavaRegion::literal:
      return "strings";
  }
  return "code";
}

bool may_hold_name(std::string_view text, std::string_view name) {
  if (text.find(name) != std::string_view::npos) return true;
  // Most files with escapes have them in literals, for characters no name holds ('\u0000'):
  // only one that stands for a character of the name can make it appear.
  if (!escapes_may_spell(text, name)) return false;
  const JavaSource source(text);
  return source.text().find(name) != std::string_view::npos;
}

// Returns no more than `most` declarations and says whether there were more. The scan keeps one
// record above the limit: with most at 2 and a third found, stopped becomes true and the third is
// dropped.
JavaScanned<JavaDeclaration> java_declarations_at_most(std::string_view text, std::size_t most) {
  Scanner scanner(text, true, RefWanted::none, {}, most);
  scanner.run();
  JavaScanned<JavaDeclaration> found{std::move(scanner.declarations)};
  found.stopped = found.records.size() > most;
  if (found.stopped) found.records.resize(most);
  return found;
}

// No vector can hold more than SIZE_MAX records, so this scan runs to the end.
std::vector<JavaDeclaration> java_declarations(std::string_view text) {
  return java_declarations_at_most(text, SIZE_MAX).records;
}

JavaScanned<JavaReference> java_references_at_most(std::string_view text, std::string_view name,
                                                   std::size_t most) {
  // Without an occurrence there is nothing to classify, and the full scan is saved. An empty name
  // matches no identifier.
  if (name.empty() || !may_hold_name(text, name)) return {};
  Scanner scanner(text, false, RefWanted::named, name, most);
  scanner.run();
  JavaScanned<JavaReference> found{std::move(scanner.references)};
  found.stopped = found.records.size() > most;
  if (found.stopped) found.records.resize(most);
  return found;
}

std::vector<JavaReference> java_references(std::string_view text, std::string_view name) {
  return java_references_at_most(text, name, SIZE_MAX).records;
}

namespace {

// The declarations and sites of a text, the scan stopped once it holds more than `most` of
// either.
JavaOutline outline_at_most(std::string_view text, std::size_t most, bool& stopped) {
  // Collects declarations and call sites in the same pass, so that their offsets can be matched
  // afterwards. Either kind going over the limit stops the whole scan.
  Scanner scanner(text, true, RefWanted::calls, {}, most);
  scanner.run();
  stopped = scanner.declarations.size() > most || scanner.calls.size() > most;
  return JavaOutline{std::move(scanner.declarations), std::move(scanner.calls), scanner.work_};
}

}  // namespace

JavaOutline java_outline(std::string_view text) {
  bool stopped = false;
  return outline_at_most(text, SIZE_MAX, stopped);
}

std::vector<JavaCall> java_call_sites(std::string_view text) {
  // Declarations are not collected, yet their headers are still read, since the caller's name in
  // each site is built from them.
  Scanner scanner(text, false, RefWanted::calls, {});
  scanner.run();
  return std::move(scanner.calls);
}

// Finds the calls by simple name alone, so calls to methods of the same name in other types are
// among them. As the limit counts every occurrence of the name, a stopped result may hold far
// fewer calls than `most`.
JavaScanned<JavaCall> java_callers_at_most(std::string_view text, std::string_view method,
                                           std::size_t most) {
  const std::string_view name = simple_name_of(method);
  // The scan holds every occurrence of the name, calls or not: they are what `most` bounds.
  JavaScanned<JavaReference> references = java_references_at_most(text, name, most);
  JavaScanned<JavaCall> found;
  found.stopped = references.stopped;
  for (JavaReference& reference : references.records) {
    if (reference.kind != JavaReferenceKind::call &&
        reference.kind != JavaReferenceKind::instance_creation) {
      continue;
    }
    found.records.push_back(JavaCall{reference.kind, reference.line, reference.column,
                                     reference.offset, std::move(reference.enclosing),
                                     std::string(name), std::move(reference.text)});
  }
  return found;
}

std::vector<JavaCall> java_callers(std::string_view text, std::string_view method) {
  return java_callers_at_most(text, method, SIZE_MAX).records;
}

JavaScanned<JavaCall> java_callees_at_most(std::string_view text, std::string_view method,
                                           std::size_t most) {
  const std::string_view name = simple_name_of(method);
  // A method that is declared here must have its name in the text, so otherwise no outline is
  // needed.
  if (name.empty() || !may_hold_name(text, name)) return {};
  JavaScanned<JavaCall> found;
  JavaOutline outline = outline_at_most(text, most, found.stopped);
  // An outline cut short could lack the method or part of its calls, so the result has the flag
  // and no records.
  if (found.stopped) return found;
  for (const JavaDeclaration& declaration : outline.declarations) {
    if (declaration.kind != JavaDeclarationKind::method &&
        declaration.kind != JavaDeclarationKind::constructor) {
      continue;
    }
    if (!java_declaration_matches(declaration, method)) continue;
    // Jumps to the first call at or after the method's name. The binary search needs the calls in
    // ascending order of offset. Calls in the annotations before the name are left out.
    const auto first = std::lower_bound(
        outline.calls.begin(), outline.calls.end(), declaration.offset,
        [](const JavaCall& call, std::size_t offset) { return call.offset < offset; });
    // Takes all calls up to the end of the declaration, including those inside lambdas and in
    // local or anonymous classes.
    for (auto call = first; call != outline.calls.end() && call->offset < declaration.end_offset;
         ++call) {
      JavaCall site = *call;
      // A call inside a nested class has that class's member as its caller; here it is put down to
      // the method that was asked for.
      site.caller = declaration.qualified_name;
      found.records.push_back(std::move(site));
    }
  }
  // Several declarations may match, as overloads do, or one inside another. Sorting restores text
  // order, and being stable it keeps equal offsets in the order of their declarations. A call
  // inside two matching methods appears once for each.
  std::stable_sort(found.records.begin(), found.records.end(),
                   [](const JavaCall& a, const JavaCall& b) { return a.offset < b.offset; });
  return found;
}

std::vector<JavaCall> java_callees(std::string_view text, std::string_view method) {
  return java_callees_at_most(text, method, SIZE_MAX).records;
}

// Records the comments and literals as half-open ranges of the given text; what lies between them
// is code and is not stored. The lexer moves forward, so the ranges come out sorted and do not
// overlap, which the searches below depend on.
JavaRegions::JavaRegions(std::string_view text) {
  const JavaSource source(text);
  JavaLexer lexer(source.text());
  for (JavaToken token = lexer.next(); token.kind != JavaTokenKind::end; token = lexer.next()) {
    JavaRegion region = JavaRegion::code;
    if (is_comment(token.kind)) {
      region = JavaRegion::comment;
    } else if (is_literal(token.kind)) {
      region = JavaRegion::literal;
    } else {
      continue;
    }
    // Offsets are mapped back here, because the translated text ends with this constructor and
    // callers ask about the text they gave.
    spans_.push_back(Span{source.raw_offset(token.begin), source.raw_offset(token.end), region});
  }
}

// Finds the first span that begins after the offset; the one before it is the only candidate. With
// a single comment at 4 to 9, offset 8 is in the comment and 9 is code.
JavaRegion JavaRegions::at(std::size_t offset) const {
  const auto after =
      std::upper_bound(spans_.begin(), spans_.end(), offset,
                       [](std::size_t at, const Span& span) { return at < span.begin; });
  if (after == spans_.begin()) return JavaRegion::code;
  const Span& span = *std::prev(after);
  return offset < span.end ? span.region : JavaRegion::code;
}

// The first offset at or after the given one that lies in `region`; the given offset itself when
// it is in such a region already.
std::size_t JavaRegions::next_in(std::size_t offset, JavaRegion region) const {
  // The first span that ends after `offset`: the one holding it, or the next one.
  auto span = std::upper_bound(spans_.begin(), spans_.end(), offset,
                               [](std::size_t at, const Span& s) { return at < s.end; });
  if (region == JavaRegion::code) {
    // Spans may touch (`/**//**/`): past each one that holds the offset.
    while (span != spans_.end() && span->begin <= offset) {
      offset = span->end;
      ++span;
    }
    return offset;
  }
  for (; span != spans_.end(); ++span) {
    // The larger of the two keeps the result from going back when the span began before `offset`.
    if (span->region == region) return std::max(offset, span->begin);
  }
  return std::string_view::npos;
}

// Returns a view of a name inside `declarations`, good only while that vector is unchanged, and an
// empty view when no declaration holds the offset.
std::string_view enclosing_declaration(const std::vector<JavaDeclaration>& declarations,
                                       std::size_t offset) {
  // The innermost declaration holding `offset` is the latest-beginning one that does; the
  // declarators of one field share their text, and there the last name before `offset` wins.
  const JavaDeclaration* best = nullptr;
  for (const JavaDeclaration& declaration : declarations) {
    // The range is half-open: the begin offset belongs to the declaration, the end offset does
    // not.
    if (declaration.begin_offset > offset || offset >= declaration.end_offset) continue;
    // In `int a = f(), b = g();` both fields have the same range. For an offset in g() both names
    // lie before it and b is the later, so b wins. For one in `int` neither does, and the first
    // record stays.
    if (best == nullptr || declaration.begin_offset > best->begin_offset ||
        (declaration.begin_offset == best->begin_offset && declaration.offset <= offset &&
         declaration.offset > best->offset)) {
      best = &declaration;
    }
  }
  return best == nullptr ? std::string_view() : std::string_view(best->qualified_name);
}

}  // namespace adapter
