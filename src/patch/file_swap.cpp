#include "patch/file_swap.hpp"

#include <stdio.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace adapter {

namespace {

constexpr std::string_view k_temp_name_stem = ".tessmend-";
// The kernel's own bound on links followed in one resolution.
constexpr int k_most_links = 40;

// The directory part of `path` to open and the name in it. A path that ends in a directory
// ("src/", "src/..", ".") is that directory itself, and "." in it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {path, "."};
  if (slash == std::string::npos) return {".", std::move(name)};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), std::move(name)};
}

std::optional<std::string> link_target(int directory, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(directory, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;  // not a link, or gone: the open that follows tells which
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<std::string> read_whole(int fd, std::uint64_t size) {
  // One byte more than the size, so that a file that grew since fstat shows it at once; it may
  // grow only up to the bound.
  constexpr std::size_t k_min_growth = 64 * 1024;
  constexpr std::size_t k_max_buffer = static_cast<std::size_t>(k_max_file_bytes) + 1;
  std::string content;
  content.resize(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled == k_max_buffer) return os_failure(EFBIG);
      content.resize(std::min(k_max_buffer, content.size() + std::max(k_min_growth, filled)));
    }
    const ssize_t n =
        ::pread(fd, content.data() + filled, content.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > k_max_file_bytes) return os_failure(EFBIG);
  content.resize(filled);
  return content;
}

// Where the next occurrence of `search` at or after `from` begins, or npos. memmem (linear for
// any search text) runs over a bounded window at a time: the sanitizers check the whole range of

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return os_failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_directory(int directory) {
  if (::fsync(directory) != 0 && errno != EINVAL) return os_failure(errno);
  return {};
}

std::string random_temp_name() {
  constexpr std::string_view k_letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  std::uint64_t bits = (static_cast<std::uint64_t>(source()) << 32) | source();
  std::string name(k_temp_name_stem);
  for (int i = 0; i < 8; ++i, bits /= k_letters.size()) name += k_letters[bits % k_letters.size()];
  return name;
}

// Carries every extended attribute of `from` (POSIX ACLs are ones too) over to `to`. One that
// cannot be read or set is left out: the first such, with why, is the result; empty when none.
std::string copy_attributes(int from, int to) {
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return {};  // the file system keeps none
      return "extended attributes: " + os_error_text(errno);
    }
    if (size == 0) return {};
    names.resize(static_cast<std::size_t>(size));
    const ssize_t listed = ::flistxattr(from, names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    if (errno != ERANGE) return "extended attributes: " + os_error_text(errno);
  }
  std::string first_failure;
  std::string value;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    }
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    }
    if (first_failure.empty()) first_failure = name + ": " + os_error_text(errno);
  }
  return first_failure;
}

// A file's directory, open, and its name in it.

Result<Located> locate(const Place& place, FinalLink final_link, const std::string& text) {
  if (place.path.empty()) return os_failure(ENOENT);
  std::string path = place.path;
  for (int links = 0;;) {
    auto [directory_part, name] = split_path(path);
    Descriptor directory(open_place(Place{place.root, directory_part}, O_RDONLY | O_DIRECTORY));
    if (!directory) {
      if (errno == EXDEV) return fail(outside_root_text(text));
      return os_failure(errno);
    }
    if (final_link == FinalLink::replace || name == ".") {
      return Located{std::move(directory), std::move(name)};
    }
    std::optional<std::string> target = link_target(directory.get(), name);
    if (!target || target->empty()) return Located{std::move(directory), std::move(name)};
    if (++links > k_most_links) return os_failure(ELOOP);
    if (target->front() == '/') {
      if (place.root == nullptr) {
        path = std::move(*target);
      } else if (std::optional<std::string> below = place.root->relative_of(*target)) {
        path = std::move(*below);
      } else {
        return fail(outside_root_text(text));
      }
    } else {
      path = directory_part == "." ? std::move(*target) : directory_part + "/" + *target;
    }
  }
}

bool still_stamped(const Located& file, const Stamp& expected) {
  struct stat now;
  return ::fstatat(file.directory.get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         Stamp::of(now) == expected;
}

PendingFile::~PendingFile() {
  fd_.reset();
  if (is_aside_) {
    (void)put_back();
  } else if (!temp_name_.empty()) {
    ::unlinkat(directory_, temp_name_.c_str(), 0);
  }
}

Result<bool> PendingFile::exchange(const std::string& destination) {
  if (::renameat2(directory_, temp_name_.c_str(), directory_, destination.c_str(),
                  RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return os_failure(errno);
    if (Result<void> replaced = replace(destination); !replaced) {
      return std::move(replaced).failure();
    }
    return false;
  }
  destination_ = destination;
  is_aside_ = true;
  return true;
}

std::optional<struct stat> PendingFile::aside_status() const {
  struct stat aside;
  if (!is_aside_ || ::fstatat(directory_, temp_name_.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return aside;
}

Result<void> PendingFile::put_back() {
  if (!is_aside_) return {};
  is_aside_ = false;
  if (::renameat2(directory_, temp_name_.c_str(), directory_, destination_.c_str(),
                  RENAME_EXCHANGE) != 0) {
    const int error = errno;
    ::unlinkat(directory_, temp_name_.c_str(), 0);
    temp_name_.clear();
    return os_failure(error);
  }
  struct stat back;
  if (::fstatat(directory_, temp_name_.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 &&
      !(file_id_of(back) == sealed_id_)) {
    // Not ours under the temporary name: a file renamed over the destination after the
    // exchange, which the file just put back would now replace. It goes back in front.
    (void)::renameat2(directory_, temp_name_.c_str(), directory_, destination_.c_str(),
                      RENAME_EXCHANGE);
  }
  ::unlinkat(directory_, temp_name_.c_str(), 0);
  temp_name_.clear();
  return {};
}

void PendingFile::discard_aside() {
  if (!is_aside_) return;
  is_aside_ = false;
  ::unlinkat(directory_, temp_name_.c_str(), 0);
  temp_name_.clear();
}

Result<PendingFile> prepare_file(int directory, int like, const struct stat& metadata,
                                 CarryOver& lost,
                                 const std::function<Result<void>(int)>& write_content) {
  Result<PendingFile> file = PendingFile::create(directory);
  if (!file) return file;
  // Ownership first: changing the owner clears set-user-ID bits that fchmod sets.
  // Compared with the new file as made, not with the service's ids: in a set-group-ID directory
  // it takes the directory's group.
  struct stat made;
  if (::fstat(file->fd(), &made) != 0) return os_failure(errno);
  if (made.st_uid != metadata.st_uid || made.st_gid != metadata.st_gid) {
    if (::fchown(file->fd(), metadata.st_uid, metadata.st_gid) != 0) {
      // Without the privilege the file stays ours, as a newly written file would be; but a
      // process may give a file it owns any group it is a member of, so a group-shared file
      // keeps its group.
      if (made.st_gid != metadata.st_gid &&
          ::fchown(file->fd(), static_cast<uid_t>(-1), metadata.st_gid) != 0 &&
          lost.group.empty()) {
        lost.group = "gid " + std::to_string(metadata.st_gid) + ": " + os_error_text(errno);
      }
    }
  }
  if (::fchmod(file->fd(), metadata.st_mode & 07777) != 0) return os_failure(errno);
  if (Result<void> written = write_content(file->fd()); !written) {
    return std::move(written).failure();
  }
  // After the content: writing clears some attributes (file capabilities) of its own accord.
  std::string not_copied = copy_attributes(like, file->fd());
  if (lost.attribute.empty()) lost.attribute = std::move(not_copied);
  return file;
}

}  // namespace adapter
