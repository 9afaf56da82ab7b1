#include "dispatch/confinement.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace adapter {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> resolved(const std::string& path) {
  // A NUL would cut the name short for the system: it names another file than the one checked.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), error);
  if (error) return std::nullopt;
  fs::path canonical = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  return canonical.lexically_normal().string();
}

bool is_within(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size() || root == "/") return true;
  return path[root.size()] == '/';
}

}  // namespace

Confinement::Confinement(std::string_view roots) {
  while (!roots.empty()) {
    const std::size_t colon = roots.find(':');
    const std::string_view entry = roots.substr(0, colon);
    roots = colon == std::string_view::npos ? std::string_view() : roots.substr(colon + 1);
    if (entry.empty()) continue;
    // A root that cannot be resolved still confines: it is kept as written, so it only ever
    // admits paths that resolve to it literally.
    std::string root = resolved(std::string(entry)).value_or(std::string(entry));
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    roots_.push_back(std::move(root));
  }
}

bool Confinement::allows(const std::string& path) const {
  if (roots_.empty()) return true;
  const std::optional<std::string> real = resolved(path);
  if (!real) return false;
  for (const std::string& root : roots_) {
    if (is_within(*real, root)) return true;
  }
  return false;
}

LinkCheck Confinement::link_check() const {
  if (roots_.empty()) return {};
  return [this](const std::string& path) { return allows(path); };
}

}  // namespace adapter
