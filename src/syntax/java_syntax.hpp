#pragma once

// syntax: declarations, references and calls of one Java file, found from its syntax alone (no
// types are resolved). Every function takes the file's whole text and returns records; none
// keeps state between calls or takes a lock, so files are scanned on many threads at once.
//
// The text should be UTF-8 (the caller checks it), but any bytes are survived: the scan never
// reads outside the text, its work is linear in the text's length, its memory is linear in the
// text and the records, and unbalanced brackets, unterminated comments and literals, NUL bytes or
// a 64 MB line give an answer, not a failure. Texts in the records are valid UTF-8 whatever the
// input (bytes that are not become U+FFFD). Bodies, blocks and annotations nested deeper than 96
// are read as plain brackets (what they declare is not reported), so that a call takes less than
// 256 KiB of stack (about 2 MiB under the address sanitizer). Records own their strings: the text
// may be freed as soon as a call returns.
//
// Positions: `line` is 1-based, counting LF, CR and CR LF as the compiler does; `column` is the
// 1-based byte offset in the raw line, before Unicode escapes are translated; `offset` is the
// raw byte offset in the text. Names are the translated identifiers (`\u0041` is `A`).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace adapter {

enum class JavaDeclarationKind : std::uint8_t {
  class_type,
  interface_type,
  enum_type,
  record_type,
  annotation_type,
  method,       // also annotation type elements
  constructor,  // also compact record constructors
  field,        // one per declarator, and record components
  enum_constant,
};

// "class", "interface", "enum", "record", "annotation", "method", "constructor", "field",
// "enum_constant".
std::string_view wire_name(JavaDeclarationKind kind);
bool is_type_kind(JavaDeclarationKind kind);

// One declaration. Qualified names:
//   types            pkg.Outer.Inner
//   methods, ctors   pkg.Outer#name(ParamType,...)  each type as written, annotations and
//                    white space left out, C-style dimensions after the name added (`int[]`),
//                    varargs as `T...`; a constructor carries its class's name
//   fields, enum constants, record components   pkg.Outer#name
//   a local class    its enclosing declaration's name, `.`, its name: pkg.Outer#run().Local
//   an anonymous class   its enclosing declaration's name, `$`, and its ordinal among the
//                    anonymous classes directly in that declaration, from 1:
//                    pkg.Outer#run()$1#call(), pkg.Color#RED$1#apply(int)
// A file without a package gives names without the `pkg.`.
struct JavaDeclaration {
  JavaDeclarationKind kind = JavaDeclarationKind::class_type;
  std::string name;
  std::string qualified_name;
  // From the first modifier or annotation to the body or `;` (a field's initializer included),
  // on one line: comments left out, each run of white space (inside literals too) one space,
  // at most 400 bytes, cut on a character boundary. Declarators of one field declaration share
  // it; a record component's is the component's own text, an enum constant's ends before its
  // body.
  std::string signature;
  std::vector<std::string> supertypes;  // types only: extends and implements, as written
                                        // without type arguments (`java.util.AbstractMap`)
  std::uint64_t line = 0;               // of the name
  std::uint64_t column = 0;
  std::uint64_t end_line = 0;  // of the closing `}` or `;` (a component's or constant's last token)
  std::uint64_t begin_line = 0;  // of the first modifier or annotation
  std::size_t offset = 0;        // of the name
  std::size_t begin_offset = 0;  // of the first modifier or annotation
  std::size_t end_offset = 0;    // just after the last token
};

// Every declaration of the file, in the order of their names in the text.
std::vector<JavaDeclaration> java_declarations(std::string_view text);

// The records of a scan that was kept to at most `most` of them. A file can declare a field, or
// name an identifier, every two bytes, and each record holds texts of its own (a line, a
// signature of up to 400 bytes), so a scan that must hold its memory to what an answer may take
// stops once it has more: `stopped` says so, and `records` are the first `most` of the file's.
template <typename Record>
struct JavaScanned {
  std::vector<Record> records;
  bool stopped = false;
};
JavaScanned<JavaDeclaration> java_declarations_at_most(std::string_view text, std::size_t most);

enum class JavaReferenceKind : std::uint8_t {
  declaration,        // a declared name: type, member, parameter, local variable, lambda parameter
  call,               // name(, x.name(, this.<T>name(, super.name(
  instance_creation,  // new Name(, new Name<>(, new a.Name( : the last name
  method_reference,   // ::name
  supertype,          // in extends, implements or permits of a type declaration
  annotation,         // @Name, and each name of @a.b.Name
  import,
  type,   // any other type position: field, parameter, local, cast, type argument, throws,
          // instanceof, record pattern, class literal
  other,  // reads and writes of variables and fields, qualifiers, labels, package names
};

// "declaration", "call", "new", "method_reference", "supertype", "annotation", "import",
// "type", "other".
std::string_view wire_name(JavaReferenceKind kind);

// One occurrence of an identifier in code (never in a comment or a literal). `enclosing` is the
// qualified name of the innermost declaration the occurrence is part of, the one it declares
// left out: a parameter's type is in its method, a method's name in its class, a top-level
// type's name and the imports in none (""). The contextual keywords where they act as keywords
// (`var` as a type, `yield` as a statement, `record`, `sealed`, `permits`, `when`) are not
// occurrences.
struct JavaReference {
  JavaReferenceKind kind = JavaReferenceKind::other;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::size_t offset = 0;
  std::string enclosing;
  std::string text;  // the raw line, without its line end, at most 200 bytes
};

// Whether the text may hold the identifier `name`: its bytes do, or its Unicode escapes, once
// translated, spell it. A text for which this is false holds no declaration, occurrence or
// call of that name, and need not be scanned.
bool may_hold_name(std::string_view text, std::string_view name);

// The occurrences of the identifier `name` in code, in text order. A file that cannot hold the
// name (may_hold_name) is answered without being scanned.
std::vector<JavaReference> java_references(std::string_view text, std::string_view name);
JavaScanned<JavaReference> java_references_at_most(std::string_view text, std::string_view name,
                                                   std::size_t most);

// A call or instance creation site, found by name alone: which of several methods of that name
// it calls is not resolved.
struct JavaCall {
  JavaReferenceKind kind = JavaReferenceKind::call;  // call or instance_creation
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::size_t offset = 0;
  std::string caller;  // the qualified name of the declaration the site is in
  std::string callee;  // the called method's, or the created class's, simple name
  std::string text;    // as in JavaReference
};

// The sites that call `method`, given by simple name or qualified (`HashMap.putVal`,
// `pkg.HashMap#putVal(int,K,V,boolean,boolean)`): every call of its simple name, and every
// creation of a class of that name (its constructors' callers). `caller` is the site's
// enclosing declaration.
std::vector<JavaCall> java_callers(std::string_view text, std::string_view method);
// `most` bounds the occurrences of the name the scan holds, calls or not.
JavaScanned<JavaCall> java_callers_at_most(std::string_view text, std::string_view method,
                                           std::size_t most);

// The call and creation sites inside the bodies of the methods and constructors that `method`
// names (see java_declaration_matches), lambdas and the members of classes declared in the body
// included; `caller` is the method's qualified name.
std::vector<JavaCall> java_callees(std::string_view text, std::string_view method);
// `most` bounds the declarations and the sites of the file the scan holds; stopped, nothing is
// answered (the methods' bodies may lie past where it stopped).
JavaScanned<JavaCall> java_callees_at_most(std::string_view text, std::string_view method,
                                           std::size_t most);

// Every call and creation site of the file, in text order.
std::vector<JavaCall> java_call_sites(std::string_view text);

// What a byte of the text is part of, for a match found by a search over the raw bytes.
enum class JavaRegion : std::uint8_t { code, comment, literal };

// "code", "comments", "strings": the words a search's `in` uses.
std::string_view wire_name(JavaRegion region);

// The comments and literals (strings, characters, text blocks) of a text, to place many offsets
// of one file: build once, then ask at() for each. White space between tokens is code.
class JavaRegions {
 public:
  explicit JavaRegions(std::string_view text);
  JavaRegion at(std::size_t offset) const;
  // The first offset at or after `offset` that lies in `region`: for code, outside every
  // comment and literal (which may be the text's end); for the others, inside one of theirs, or
  // std::string_view::npos when none follows.
  std::size_t next_in(std::size_t offset, JavaRegion region) const;

 private:
  struct Span {
    std::size_t begin;  // raw offsets
    std::size_t end;
    JavaRegion region;
  };
  std::vector<Span> spans_;
};

// The qualified name of the innermost declaration whose text (first modifier to last token)
// holds raw `offset`, or "" when none does. `declarations` as java_declarations gives them.
std::string_view enclosing_declaration(const std::vector<JavaDeclaration>& declarations,
                                       std::size_t offset);

// How much work a scan did, for checks that it stays linear: tokens lexed, taken and looked at
// ahead.
struct JavaScanWork {
  std::uint64_t steps = 0;
};

// The declarations and every call and creation site in one scan, with the work it took.
struct JavaOutline {
  std::vector<JavaDeclaration> declarations;
  std::vector<JavaCall> calls;
  JavaScanWork work;
};
JavaOutline java_outline(std::string_view text);

}  // namespace adapter
