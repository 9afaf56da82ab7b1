#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "files/descriptor.hpp"

namespace adapter {

// What the walks share: how a directory is listed, how names are joined, how an entry of unknown
// type is told apart. Every walk lists its directories through DirectoryListing; how a
// directory is reached (by descriptor, below a root) is decided in beneath.hpp.

// A file's identity on this machine: every path that reaches one directory gives the same.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

inline FileId file_id_of(const struct stat& metadata) {
  return FileId{metadata.st_dev, metadata.st_ino};
}

struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15u ^
                                      static_cast<std::uint64_t>(id.device));
  }
};

// One open directory and the position of its listing. Holds one descriptor; move-only.
class DirectoryListing {
 public:
  // Lists the directory open as `fd` (for reading, not O_PATH). When that fails, is_open() is
  // false and error_number() tells why.
  static DirectoryListing adopt(Descriptor fd);

  bool is_open() const { return listing_ != nullptr; }
  // Why the listing could not be opened, or why next() stopped early; 0 when neither.
  int error_number() const { return error_number_; }
  // For looking at, or opening, the listed entries relative to this directory.
  int descriptor() const { return dirfd(listing_.get()); }

  // The next entry in the order the system lists them, never "." or "..". Nothing when the
  // listing is exhausted, or when reading it failed and error_number() is set. Valid until the
  // next call.
  const dirent* next();

 private:
  struct Close {
    void operator()(DIR* listing) const { closedir(listing); }
  };
  std::unique_ptr<DIR, Close> listing_;
  int error_number_ = 0;
};

// The type of an entry as a DT_ value: the listing's, or where the file system did not tell it
// (DT_UNKNOWN), the type of the entry's own metadata (a link's own, not its target's), which
// `own` then receives when given. `name` is relative to the directory open as `directory`, or
// to the working directory when that is AT_FDCWD. DT_UNKNOWN when the entry is gone.
unsigned char entry_type(int directory, const char* name, unsigned char listed_type,
                         struct stat* own = nullptr);

// Appends `name` to `path` with one separator between them: none before the first name of an
// empty path, and none added after a separator the path ends with already.
void append_path_name(std::string& path, std::string_view name);

}  // namespace adapter
