#include "files/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "files/directory_chain.hpp"
#include "files/directory_listing.hpp"

namespace adapter {

namespace {

// The kernel's own bound on links followed in one resolution.
constexpr int k_most_links = 40;
// openat2 answers EAGAIN when a rename elsewhere raced a ".." in the path; it is worth a few
// retries before resolving by hand, which no rename can fool.
constexpr int k_kernel_attempts = 8;
// Directories a resolution by hand holds open at most, however deep the path: it runs on any
// thread, for any request, and gives them all back before it returns.
constexpr std::size_t k_held_while_resolving = 8;

std::atomic<bool> g_component_chain_only{false};
std::atomic<bool> g_kernel_lacks_openat2{false};

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

int failed(int error_number) {
  errno = error_number;
  return -1;
}

// -1 with errno ENOSYS when the kernel has no openat2, EAGAIN when renames kept racing it.
int kernel_open(int directory, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (int attempt = 0; attempt < k_kernel_attempts; ++attempt) {
    const long fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return failed(EAGAIN);
}

bool may_use_kernel() {
  return !g_component_chain_only.load(std::memory_order_relaxed) &&
         !g_kernel_lacks_openat2.load(std::memory_order_relaxed);
}

// The non-empty components of `path` other than ".".
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// Puts the components of `path` in front of `pending`, with one "." at the end when the path
// ends with a separator or a "." (the last one must then be a directory), so that the last
// step opens it.
void push_front_components(std::deque<std::string>& pending, std::string_view path) {
  if (!path.empty() && (path.back() == '/' || path.ends_with("/.") || path == ".")) {
    pending.emplace_front(".");
  }
  const std::vector<std::string_view> parts = components_of(path);
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) pending.emplace_front(*part);
}

std::optional<std::string> read_link(int link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() > PATH_MAX) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    target.resize(target.size() * 2);
  }
}

// The resolution by hand: each component opened with O_NOFOLLOW relative to the directory
// before it, each link read and its target resolved in its place. The directories entered are
// kept on a chain, so ".." goes back to the directory it came from and can never pass `base`;
// only the last few are held open, so that a deep path costs a few descriptors, and one let go
// is opened again only as the directory that was entered (DirectoryChain). Absolute links are
// followed only through `mapping`, from `base`, which is then its root.
int open_by_components(int base, std::string_view path, int flags, Links links,
                       const AllowedRoot* mapping) {
  if (path.empty()) return failed(ENOENT);
  std::deque<std::string> pending;
  std::vector<std::string> names;  // of the directories entered, below `base`
  DirectoryChain entered(base, k_held_while_resolving, nullptr,
                         [&names](int parent, std::size_t level) {
                           return ::openat(parent, names[level].c_str(),
                                           O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
                         });
  const auto restart_from_root = [&](std::string_view absolute) {
    const std::optional<std::string> below =
        mapping == nullptr ? std::nullopt : mapping->relative_of(absolute);
    if (!below) return false;
    entered.clear();
    names.clear();
    push_front_components(pending, *below);
    return true;
  };
  if (path.front() == '/') {
    if (!restart_from_root(path)) return failed(EXDEV);
  } else {
    push_front_components(pending, path);
  }
  int links_followed = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (name == "." || name == "..") {
      if (name == "..") {
        if (entered.depth() == 0) return failed(EXDEV);
        entered.leave();
        names.pop_back();
      }
      if (last) {
        const int here = entered.deepest();
        return here < 0 ? -1 : ::openat(here, ".", flags | O_CLOEXEC);
      }
      continue;
    }
    const int here = entered.deepest();
    if (here < 0) return -1;
    if (last && (flags & O_NOFOLLOW) != 0) return ::openat(here, name.c_str(), flags | O_CLOEXEC);
    Descriptor entry(::openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return -1;
    struct stat metadata;
    if (::fstat(entry.get(), &metadata) != 0) return -1;
    if (S_ISLNK(metadata.st_mode)) {
      if (links == Links::refuse || ++links_followed > k_most_links) return failed(ELOOP);
      const std::optional<std::string> target = read_link(entry.get());
      if (!target) return -1;
      if (target->empty()) return failed(ENOENT);
      if (target->front() == '/') {
        if (!restart_from_root(*target)) return failed(EXDEV);
      } else {
        push_front_components(pending, *target);
      }
      continue;
    }
    // Opened again, not reused: `entry` is O_PATH, and the caller's flags decide what it gets.
    // Should the name have become a link since, O_NOFOLLOW refuses it rather than follow it.
    if (last) return ::openat(here, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (!S_ISDIR(metadata.st_mode)) return failed(ENOTDIR);
    entered.enter(std::move(entry), file_id_of(metadata));
    names.push_back(std::move(name));
  }
  return failed(ENOENT);  // not reached: the last component always returns
}

std::optional<std::string> resolved_text_of(int fd, const std::string& fallback) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n > 0 && static_cast<std::size_t>(n) < target.size() && target.front() == '/') {
    target.resize(static_cast<std::size_t>(n));
    return target;
  }
  // No /proc: the name as it resolves now, which is what was just opened unless it raced.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(fallback.c_str(), nullptr),
                                                   &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::optional<AllowedRoot> AllowedRoot::open(const std::string& path) {
  if (path.empty() || has_nul(path)) return std::nullopt;
  Descriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::optional<std::string> text = resolved_text_of(fd.get(), path);
  if (!text) return std::nullopt;
  while (text->size() > 1 && text->back() == '/') text->pop_back();
  return AllowedRoot(std::move(fd), std::move(*text));
}

std::optional<std::string> AllowedRoot::relative_of(std::string_view absolute) const {
  if (absolute.empty() || absolute.front() != '/') return std::nullopt;
  const std::vector<std::string_view> root = components_of(path_);
  const std::vector<std::string_view> parts = components_of(absolute);
  if (parts.size() < root.size()) return std::nullopt;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (parts[i] != root[i]) return std::nullopt;
  }
  std::string relative;
  for (std::size_t i = root.size(); i < parts.size(); ++i) append_path_name(relative, parts[i]);
  if (relative.empty()) relative = ".";
  if (absolute.back() == '/' && relative != ".") relative.push_back('/');
  return relative;
}

int open_below(int directory, const std::string& path, int flags, Links links) {
  if (has_nul(path)) return failed(EINVAL);
  return open_below(directory, path.c_str(), flags, links);
}

int open_below(int directory, const char* path, int flags, Links links) {
  if (may_use_kernel()) {
    std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == Links::refuse) resolve |= RESOLVE_NO_SYMLINKS;
    const int fd = kernel_open(directory, path, flags, resolve);
    if (fd >= 0 || (errno != ENOSYS && errno != EAGAIN)) return fd;
    if (errno == ENOSYS) g_kernel_lacks_openat2.store(true, std::memory_order_relaxed);
  }
  return open_by_components(directory, path, flags, links, nullptr);
}

int open_beneath(const AllowedRoot& root, const std::string& path, int flags) {
  if (has_nul(path)) return failed(EINVAL);
  if (may_use_kernel()) {
    const int fd = kernel_open(root.descriptor(), path.c_str(), flags,
                               RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    // EXDEV may be an absolute link that names a place inside: only the resolution by hand
    // can follow one from the root's descriptor.
    if (fd >= 0 || (errno != ENOSYS && errno != EAGAIN && errno != EXDEV)) return fd;
    if (errno == ENOSYS) g_kernel_lacks_openat2.store(true, std::memory_order_relaxed);
  }
  return open_by_components(root.descriptor(), path, flags, Links::follow, &root);
}

int open_place(const Place& place, int flags) {
  if (has_nul(place.path)) return failed(EINVAL);
  if (place.root == nullptr) return ::openat(AT_FDCWD, place.path.c_str(), flags | O_CLOEXEC);
  return open_beneath(*place.root, place.path, flags);
}

Place place_below(const Place& parent, std::string_view name) {
  Place place{parent.root, parent.path};
  if (place.root != nullptr && place.path == ".") place.path.clear();
  append_path_name(place.path, name);
  return place;
}

std::string outside_root_text(std::string_view path) {
  return "path outside VEXA_ADAPTER_ROOTS: " + std::string(path);
}

void use_component_chain_only(bool only) {
  g_component_chain_only.store(only, std::memory_order_relaxed);
}

}  // namespace adapter
