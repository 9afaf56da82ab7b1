#pragma once

#include <optional>
#include <string_view>

namespace adapter {

// What one line declares: the names the class-like and the method expression capture. Both
// views point into the line.
struct LineDeclarations {
  std::optional<std::string_view> class_name;
  std::optional<std::string_view> method_name;  // already without the statement keywords
};

// Matches one line (valid UTF-8, without its line end) against both declaration expressions.
// Thread-safe: each thread matches with its own copy of the compiled expressions.
LineDeclarations scan_line(std::string_view line);

// Each expression on its own: what scan_line gives as class_name and as method_name.
std::optional<std::string_view> class_declared_in(std::string_view line);
std::optional<std::string_view> method_declared_in(std::string_view line);
// The same for a caller that has trimmed the line already: `trimmed` is trim_white_space(line).
std::optional<std::string_view> method_declared_in(std::string_view line, std::string_view trimmed);

// Exact and cheap tests that a line cannot match; scan_line applies them itself. A byte-level
// caller may use them to pick the lines worth scanning.
bool may_declare_class(std::string_view line);
bool may_declare_method(std::string_view line);

}  // namespace adapter
