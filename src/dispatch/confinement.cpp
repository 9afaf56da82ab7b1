#include "dispatch/confinement.hpp"

#include <filesystem>
#include <system_error>

namespace adapter {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> resolved(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), error);
  if (error) return std::nullopt;
  fs::path canonical = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  return canonical.lexically_normal().string();
}

std::size_t depth_of(const std::string& path) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++depth;
  }
  return depth;
}

}  // namespace

Confinement::Confinement(std::string_view roots) {
  while (!roots.empty()) {
    const std::size_t colon = roots.find(':');
    const std::string_view entry = roots.substr(0, colon);
    roots = colon == std::string_view::npos ? std::string_view() : roots.substr(colon + 1);
    if (entry.empty()) continue;
    confined_ = true;
    if (std::optional<AllowedRoot> root = AllowedRoot::open(std::string(entry))) {
      roots_.push_back(std::move(*root));
    }
  }
}

std::optional<Place> Confinement::place_of(const std::string& path) const {
  if (!confined_) return Place{nullptr, path};
  // A NUL would cut the name short for the system: it names another file than the one checked.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const std::optional<std::string> real = resolved(path);
  if (!real) return std::nullopt;
  // The outermost root that holds it, so that links inside any nested root may lead anywhere
  // in the outer one, as its text check allows.
  const AllowedRoot* root = nullptr;
  std::string below;
  for (const AllowedRoot& candidate : roots_) {
    std::optional<std::string> relative = candidate.relative_of(*real);
    if (!relative) continue;
    if (root == nullptr || depth_of(candidate.path()) < depth_of(root->path())) {
      root = &candidate;
      below = std::move(*relative);
    }
  }
  if (root == nullptr) return std::nullopt;

  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Place{root, std::move(below)};
  const std::string directory =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const std::optional<std::string> real_directory = resolved(directory);
  if (!real_directory) return Place{root, std::move(below)};
  const std::optional<std::string> directory_below = root->relative_of(*real_directory);
  // Named through a directory outside that a link leads back in through: only the resolved
  // path names the place.
  if (!directory_below) return Place{root, std::move(below)};
  if (*directory_below == ".") return Place{root, name};
  return Place{root, *directory_below + "/" + name};
}

}  // namespace adapter
