/*
 * Looks at a project root on disk through plain POSIX calls, in two separate steps. One asks what
 * the path itself is; the other walks the tree below it, depth first with an explicit stack, until
 * a Java file turns up. Both answer "unknown" apart from "no", so a caller never takes a failed
 * look for an empty project.
 */
#include "client/project_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace adapter {

namespace {

// Entries the walk looks at before it gives up telling: the service's own walk bound.
constexpr std::size_t k_walk_entries = 1000000;

// The name must be longer than the suffix: "A.JAVA" passes, ".java" alone does not.
bool is_java_name(std::string_view name) {
  if (name.size() <= 5) return false;
  const std::string_view suffix = name.substr(name.size() - 5);
  constexpr std::string_view k_java = ".java";
  for (std::size_t i = 0; i < k_java.size(); ++i) {
    const char c = suffix[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != k_java[i]) return false;
  }
  return true;
}

}  // namespace

RootKind root_kind(const std::string& root) {
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0) {
    // ENOTDIR means that a parent in the path is a file, so the root cannot exist either; other
    // errors, such as a denied search, prove nothing.
    return errno == ENOENT || errno == ENOTDIR ? RootKind::missing : RootKind::unknown;
  }
  return S_ISDIR(status.st_mode) ? RootKind::directory : RootKind::not_directory;
}

std::optional<bool> has_java_file_below(const std::string& root) {
  // Directories by device and inode, so that links back up the tree end.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::vector<std::string> pending = {root};
  std::size_t visited = 0;
  bool was_unreadable = false;
  while (!pending.empty()) {
    const std::string directory = std::move(pending.back());
    pending.pop_back();
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
      was_unreadable = true;
      continue;
    }
    const int fd = ::dirfd(listing);
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !seen.emplace(own.st_dev, own.st_ino).second) {
      ::closedir(listing);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The count runs over the whole walk, not per directory.
      if (++visited > k_walk_entries) {
        ::closedir(listing);
        return std::nullopt;
      }
      unsigned char type = entry->d_type;
      struct stat status {};
      // Some file systems leave d_type unknown, so the type is asked for here; flags of 0 make
      // fstatat follow links.
      if (type == DT_UNKNOWN || type == DT_LNK) {
        // A link counts as what it leads to; one that leads nowhere counts as nothing.
        type = ::fstatat(fd, entry->d_name, &status, 0) != 0 ? DT_UNKNOWN
               : S_ISDIR(status.st_mode)                     ? DT_DIR
               : S_ISREG(status.st_mode)                     ? DT_REG
                                                             : DT_UNKNOWN;
      }
      if (type == DT_REG && is_java_name(name)) {
        ::closedir(listing);
        return true;
      }
      if (type == DT_DIR) pending.push_back(directory + "/" + std::string(name));
    }
    ::closedir(listing);
  }
  // Matters only once no file was found: a match elsewhere has already returned true.
  if (was_unreadable) return std::nullopt;
  return false;
}

}  // namespace adapter
