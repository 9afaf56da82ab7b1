#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "index/static_index.hpp"

namespace adapter {

// The declarations of one file's text (valid UTF-8), appended in line order. Only lines that
// can match are split out and scanned.
void scan_declarations(std::string_view text, std::vector<MethodEntry>& classes,
                       std::vector<MethodEntry>& methods);

// About the bytes a declaration takes in a repository map, for scans that must stay near a size.
inline std::size_t declaration_bytes(const MethodEntry& entry) {
  return entry.name.size() + entry.signature.size() + 48;
}

// scan_declarations that gives up once what it found passes `bytes` (by declaration_bytes):
// false then, the lists holding what was found up to there.
bool scan_declarations_within(std::string_view text, std::size_t bytes,
                              std::vector<MethodEntry>& classes, std::vector<MethodEntry>& methods);

// One of the two lists a file's scan gives.
enum class DeclarationKind { class_like, method };

// Where a scan of one kind goes on in a file's text: a line's start and its number.
struct ScanCursor {
  std::size_t offset = 0;
  std::uint64_t line = 1;
};

// The declarations of one kind, from `cursor` on, appended in line order until what was found
// passes `bytes` or the text ends; `cursor` moves past the lines scanned. True when the text has
// ended. A file scanned in such steps, first class-like declarations to the end and then
// methods, gives the lists scan_declarations does.
bool scan_declarations_of(std::string_view text, DeclarationKind kind, ScanCursor& cursor,
                          std::size_t bytes, std::vector<MethodEntry>& found);

// The declaration of `name` that the file's entries would yield first: the first class-like
// one, else the first method. Scans only the lines that contain the name's bytes.
struct DeclarationMatch {
  bool is_class = false;
  std::uint64_t line = 0;
  std::string_view signature;  // points into `text`
};
std::optional<DeclarationMatch> find_declaration(std::string_view text, std::string_view name);

}  // namespace adapter
