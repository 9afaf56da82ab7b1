#pragma once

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

// The declaration of `name` that the file's entries would yield first: the first class-like
// one, else the first method. Scans only the lines that contain the name's bytes.
struct DeclarationMatch {
  bool is_class = false;
  std::uint64_t line = 0;
  std::string_view signature;  // points into `text`
};
std::optional<DeclarationMatch> find_declaration(std::string_view text, std::string_view name);

}  // namespace adapter
