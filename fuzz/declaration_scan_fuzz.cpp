// libFuzzer target for the declaration scan of one Java file. Every valid UTF-8 input must give
// exactly the entries of a slow plain scan written here with std::wregex over code points (a
// backtracking engine with the same leftmost-first rules), and the search for one name must
// agree with a walk over those entries. Scanned a kind at a time in small steps, and in chunks
// that end after a line feed, as a large file is for a map sent in parts, it must give the same
// entries again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "index/file_scan.hpp"

namespace {

using adapter::MethodEntry;

[[noreturn]] void finding(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The expressions as a Perl-style engine reads them, with \s spelled as the White_Space class.
// \b before the keyword is checked by hand, since ECMAScript's is ASCII-only.
const wchar_t* const k_space =
    L"[\\t\\n\\x0B\\f\\r \\x85\\xA0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000]";

std::wstring with_space_class(std::wstring pattern) {
  std::wstring out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == L'\\' && i + 1 < pattern.size() && pattern[i + 1] == L's') {
      out += k_space;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

const std::wregex& class_expression() {
  static const std::wregex expression(
      with_space_class(L"(class|interface|enum)\\s+([A-Za-z_][A-Za-z0-9_]*)"),
      std::regex::ECMAScript);
  return expression;
}

const std::wregex& method_expression() {
  static const std::wregex expression(
      with_space_class(L"^\\s*(public|protected|private)?\\s*(static\\s+)?"
                       L"([A-Za-z0-9_<>\\[\\], ?]+)\\s+([A-Za-z_][A-Za-z0-9_]*)\\s*\\(([^)]*)\\)"
                       L"\\s*\\{\\s*$"),
      std::regex::ECMAScript);
  return expression;
}

std::wstring code_points(std::string_view text) {
  std::wstring out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    at += adapter::decode_utf8_at(text, at, c);
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::string utf8(std::wstring_view text) {
  std::string out;
  for (const wchar_t w : text) {
    const auto c = static_cast<char32_t>(w);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::wstring trimmed(const std::wstring& line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && adapter::is_white_space(static_cast<char32_t>(line[begin]))) ++begin;
  while (end > begin && adapter::is_white_space(static_cast<char32_t>(line[end - 1]))) --end;
  return line.substr(begin, end - begin);
}

std::optional<std::wstring> class_name(const std::wstring& line) {
  std::wsmatch match;
  for (auto from = line.begin(); std::regex_search(
           from, line.end(), match, class_expression(),
           from == line.begin() ? std::regex_constants::match_default
                                : std::regex_constants::match_prev_avail);) {
    const auto start = match[0].first;
    const bool boundary =
        start == line.begin() || !adapter::is_word_character(static_cast<char32_t>(start[-1]));
    if (boundary) return match[2].str();
    from = start + 1;
  }
  return std::nullopt;
}

std::optional<std::wstring> method_name(const std::wstring& line) {
  std::wsmatch match;
  if (!std::regex_match(line, match, method_expression())) return std::nullopt;
  const std::wstring name = match[4].str();
  for (const wchar_t* dropped : {L"if", L"for", L"while", L"catch", L"switch"}) {
    if (name == dropped) return std::nullopt;
  }
  return name;
}

// The reference backtracks: on long runs of white space its work grows faster than linearly,
// so lines longer than this are left to the scan alone (which still runs on them): three
// adjacent repetitions that all take spaces make its work grow with the cube of the line.
constexpr std::size_t k_reference_line_limit = 40;

// False when a line was too long to check.
bool reference_scan(std::string_view text, std::vector<MethodEntry>& classes,
                    std::vector<MethodEntry>& methods) {
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (end > start && text[end - 1] == '\r') {
      --end;
    }
    ++number;
    const std::wstring line = code_points(text.substr(start, end - start));
    if (line.size() > k_reference_line_limit) return false;
    const std::string signature = utf8(trimmed(line));
    if (const auto name = class_name(line)) classes.push_back({utf8(*name), signature, number});
    if (const auto name = method_name(line)) methods.push_back({utf8(*name), signature, number});
    start = next;
  }
  return true;
}

bool same(const std::vector<MethodEntry>& a, const std::vector<MethodEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].signature != b[i].signature || a[i].line != b[i].line) {
      return false;
    }
  }
  return true;
}

void check_search(std::string_view text, std::string_view name,
                  const std::vector<MethodEntry>& classes, const std::vector<MethodEntry>& methods) {
  std::optional<adapter::DeclarationMatch> expected;
  for (const MethodEntry& entry : classes) {
    if (entry.name == name) {
      expected = adapter::DeclarationMatch{true, entry.line, entry.signature};
      break;
    }
  }
  for (const MethodEntry& entry : methods) {
    if (expected) break;
    if (entry.name == name) expected = adapter::DeclarationMatch{false, entry.line, entry.signature};
  }
  const std::optional<adapter::DeclarationMatch> found = adapter::find_declaration(text, name);
  if (found.has_value() != expected.has_value()) finding("search disagrees on a hit", name);
  if (found && (found->is_class != expected->is_class || found->line != expected->line ||
                found->signature != expected->signature)) {
    finding("search finds another declaration", name);
  }
}

// The text scanned one kind at a time, `bytes` of declarations per step, in chunks of about
// `chunk` bytes cut after a line feed, each scanned with the cursor moved into it.
std::vector<MethodEntry> scanned_in_steps(std::string_view text, adapter::DeclarationKind kind,
                                          std::size_t bytes, std::size_t chunk) {
  std::vector<MethodEntry> found;
  adapter::ScanCursor cursor;
  for (std::size_t steps = 0; cursor.offset < text.size() || steps == 0; ++steps) {
    if (steps > 4 * text.size() + 4) finding("a stepwise scan does not get on", text);
    std::size_t end = std::min(text.size(), cursor.offset + chunk);
    if (end < text.size()) {
      const std::size_t feed = text.rfind('\n', end - 1);
      end = feed == std::string_view::npos || feed < cursor.offset ? text.find('\n', cursor.offset)
                                                                    : feed;
      end = end == std::string_view::npos ? text.size() : end + 1;
    }
    const std::string_view part = text.substr(cursor.offset, end - cursor.offset);
    adapter::ScanCursor local{0, cursor.line};
    const bool ended = adapter::scan_declarations_of(part, kind, local, bytes, found);
    cursor = adapter::ScanCursor{cursor.offset + local.offset, local.line};
    if (ended && end == text.size()) break;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!adapter::is_valid_utf8(text)) return 0;
  std::vector<MethodEntry> classes;
  std::vector<MethodEntry> methods;
  adapter::scan_declarations(text, classes, methods);
  const std::size_t bytes = 1 + size % 131;
  const std::size_t chunk = 1 + size % 37;
  if (!same(scanned_in_steps(text, adapter::DeclarationKind::class_like, bytes, chunk), classes)) {
    finding("class entries in steps differ", text);
  }
  if (!same(scanned_in_steps(text, adapter::DeclarationKind::method, bytes, chunk), methods)) {
    finding("method entries in steps differ", text);
  }
  std::vector<MethodEntry> expected_classes;
  std::vector<MethodEntry> expected_methods;
  if (!reference_scan(text, expected_classes, expected_methods)) return 0;
  if (!same(classes, expected_classes)) finding("class entries differ", text);
  if (!same(methods, expected_methods)) finding("method entries differ", text);
  for (const MethodEntry& entry : expected_classes) check_search(text, entry.name, classes, methods);
  for (const MethodEntry& entry : expected_methods) check_search(text, entry.name, classes, methods);
  check_search(text, "Foo", classes, methods);
  return 0;
}
