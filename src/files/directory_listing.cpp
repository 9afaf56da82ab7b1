/*
 * Keeps a directory stream and its last error in one object: adopt() hands a descriptor over to
 * the stream, and next() steps through the entries. Two free helpers settle an entry's unknown
 * type and join names.
 */
#include "files/directory_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace adapter {

DirectoryListing DirectoryListing::adopt(Descriptor fd) {
  DirectoryListing directory;
  if (!fd) {
    directory.error_number_ = EBADF;
    return directory;
  }
  // Passed with get(), since a failed fdopendir does not take the descriptor, and fd must then
  // still close it.
  directory.listing_.reset(fdopendir(fd.get()));
  if (directory.listing_ == nullptr) {
    directory.error_number_ = errno;
  } else {
    fd.release();  // the listing owns it now
  }
  return directory;
}

const dirent* DirectoryListing::next() {
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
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
