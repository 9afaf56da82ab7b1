/*
 * Decides by the extension alone whether a name is a Java source; the exact rule and the one that
 * ignores ASCII case share the same search for the extension.
 */
#include "files/source_names.hpp"

#include <cstddef>
#include <optional>

namespace adapter {

namespace {

std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

bool is_index_source_name(std::string_view name) {
  const std::optional<std::string_view> extension = extension_of(name);
  return extension && *extension == "java";
}

bool is_warmup_source_name(std::string_view name) {
  const std::optional<std::string_view> extension = extension_of(name);
  // The length check keeps both indexes below in range and stops "javax" from matching on its
  // first four letters.
  if (!extension || extension->size() != 4) return false;
  constexpr std::string_view k_java = "java";
  for (std::size_t i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>((*extension)[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(k_java[i])) return false;
  }
  return true;
}

}  // namespace adapter
