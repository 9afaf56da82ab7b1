// libFuzzer target for the Java syntax engine over any bytes. Beyond surviving them, in work
// linear in their length:
//  - the lexer started at any token's begin gives the tokens a lexer from the start gives from
//    there (the piecewise form the engine offers: a scan may start at any token);
//  - the scan's modes agree: declarations are the same whether or not call sites are
//    collected, call sites the same whether or not declarations are, and each declared name is
//    among the references of its name, as a declaration at the same offset;
//  - every reference lies in code, never in a comment or a literal, and, in a text without
//    Unicode escapes, at the bytes of its name;
//  - every text in the records is valid UTF-8, and lines and offsets stay inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "syntax/java_lexer.hpp"
#include "syntax/java_syntax.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool same_declaration(const adapter::JavaDeclaration& a, const adapter::JavaDeclaration& b) {
  return a.kind == b.kind && a.name == b.name && a.qualified_name == b.qualified_name &&
         a.signature == b.signature && a.supertypes == b.supertypes && a.line == b.line &&
         a.column == b.column && a.end_line == b.end_line && a.offset == b.offset &&
         a.begin_offset == b.begin_offset && a.end_offset == b.end_offset;
}

bool same_call(const adapter::JavaCall& a, const adapter::JavaCall& b) {
  return a.kind == b.kind && a.line == b.line && a.column == b.column && a.offset == b.offset &&
         a.caller == b.caller && a.callee == b.callee && a.text == b.text;
}

void check_lexer_pieces(std::string_view text) {
  const adapter::JavaSource source(text);
  std::vector<adapter::JavaToken> whole;
  adapter::JavaLexer lexer(source.text());
  for (adapter::JavaToken t = lexer.next(); t.kind != adapter::JavaTokenKind::end;
       t = lexer.next()) {
    if (t.end <= t.begin || t.end > source.text().size()) finding("token outside the text", text);
    whole.push_back(t);
    if (whole.size() > source.text().size()) finding("lexer makes no progress", text);
  }
  // Restart at a spread of tokens: every one for short texts, some for longer ones.
  const std::size_t stride = 1 + whole.size() / 16;
  for (std::size_t i = 0; i < whole.size(); i += stride) {
    adapter::JavaLexer again(source.text(), whole[i].begin);
    for (std::size_t j = i; j < whole.size(); ++j) {
      const adapter::JavaToken t = again.next();
      if (t.begin != whole[j].begin || t.end != whole[j].end || t.kind != whole[j].kind) {
        finding("a lexer started at a token differs", text);
      }
    }
    if (again.next().kind != adapter::JavaTokenKind::end) finding("restarted lexer runs on", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_lexer_pieces(text);

  const adapter::JavaOutline outline = adapter::java_outline(text);
  if (outline.work.steps > 80 * (size + 1)) finding("work grows faster than the text", text);

  const std::vector<adapter::JavaDeclaration> declarations = adapter::java_declarations(text);
  if (declarations.size() != outline.declarations.size())
    finding("modes differ on declarations", text);
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    if (!same_declaration(declarations[i], outline.declarations[i])) {
      finding("modes differ on a declaration", declarations[i].qualified_name);
    }
  }
  const std::vector<adapter::JavaCall> calls = adapter::java_call_sites(text);
  if (calls.size() != outline.calls.size()) finding("modes differ on call sites", text);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!same_call(calls[i], outline.calls[i])) finding("modes differ on a call site", text);
  }

  const adapter::JavaSource source(text);
  const adapter::JavaRegions regions(text);
  for (const adapter::JavaDeclaration& d : declarations) {
    if (!adapter::is_valid_utf8(d.name) || !adapter::is_valid_utf8(d.qualified_name) ||
        !adapter::is_valid_utf8(d.signature)) {
      finding("a declaration's text is not UTF-8", d.qualified_name);
    }
    if (d.signature.size() > 400) finding("a signature passes 400 bytes", d.signature);
    if (d.offset >= size || d.end_offset > size || d.begin_offset > d.offset) {
      finding("a declaration lies outside the text", d.qualified_name);
    }
    if (d.end_line < d.line || d.begin_line > d.line)
      finding("lines out of order", d.qualified_name);
    if (!source.has_escapes() && adapter::is_valid_utf8(text) &&
        text.substr(d.offset, d.name.size()) != d.name) {
      finding("a declaration's name is not at its offset", d.qualified_name);
    }
    bool declared = false;
    for (const adapter::JavaReference& r : adapter::java_references(text, d.name)) {
      declared =
          declared || (r.offset == d.offset && r.kind == adapter::JavaReferenceKind::declaration);
    }
    // A name turned to U+FFFD by lossy decoding is no longer spelled as in the text.
    if (!declared && adapter::is_valid_utf8(text)) {
      finding("a declared name is not among its references", d.qualified_name);
    }
  }
  for (const adapter::JavaCall& call : calls) {
    if (regions.at(call.offset) != adapter::JavaRegion::code) finding("a call outside code", text);
    if (!adapter::is_valid_utf8(call.text) || call.text.size() > 200 ||
        !adapter::is_valid_utf8(call.caller) || !adapter::is_valid_utf8(call.callee)) {
      finding("a call's text is not UTF-8 or too long", call.text);
    }
    if (!source.has_escapes() && adapter::is_valid_utf8(text) &&
        text.substr(call.offset, call.callee.size()) != call.callee) {
      finding("a call's name is not at its offset", call.callee);
    }
  }
  return 0;
}
