#include "files/directory_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace adapter {

DirectoryListing DirectoryListing::open_at(int parent, const char* name) {
  DirectoryListing directory;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    directory.error_number_ = errno;
    return directory;
  }
  directory.listing_.reset(fdopendir(fd));
  if (directory.listing_ == nullptr) {
    directory.error_number_ = errno;
    close(fd);
  }
  return directory;
}

DirectoryListing DirectoryListing::open(const std::string& path) {
  // Cut at the NUL, the text would name another directory than the one asked for, and every
  // path formed below it would name that one again.
  if (path.find('\0') != std::string::npos) {
    DirectoryListing refused;
    refused.error_number_ = EINVAL;
    return refused;
  }
  DirectoryListing directory;
  directory.listing_.reset(opendir(path.c_str()));
  if (directory.listing_ == nullptr) directory.error_number_ = errno;
  return directory;
}

const dirent* DirectoryListing::next() {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing_.get());
    if (entry == nullptr) {
      error_number_ = errno;
      return nullptr;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

unsigned char entry_type(int directory, const char* name, unsigned char listed_type,
                         struct stat* own) {
  if (listed_type != DT_UNKNOWN) return listed_type;
  struct stat metadata;
  if (fstatat(directory, name, &metadata, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (own != nullptr) *own = metadata;
  return static_cast<unsigned char>(IFTODT(metadata.st_mode));
}

void append_path_name(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

}  // namespace adapter
