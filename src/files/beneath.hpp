#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "files/descriptor.hpp"

namespace adapter {

// Opening paths so that they cannot leave a directory, whatever happens to the names on the way
// while they are opened. A check of a path's text followed by an open of the same text can be
// raced: between the two, a directory on the way can be swapped for a link to anywhere. Here a
// path is resolved relative to a directory's descriptor by the kernel (openat2 with
// RESOLVE_BENEATH), or where the kernel lacks that call, one component at a time with
// O_NOFOLLOW, links expanded by hand; either way no ".." climbs above the directory and no link
// leads out of it. "Would leave" is EXDEV.

// A directory that confined paths must stay in, opened once (O_PATH), so that swapping its name
// for something else afterwards changes nothing: its descriptor is what counts. Immutable.
class AllowedRoot {
 public:
  // Opens `path` (links followed) and keeps its resolved absolute text; nothing when it cannot
  // be opened as a directory.
  static std::optional<AllowedRoot> open(const std::string& path);

  int descriptor() const { return fd_.get(); }
  // Absolute, resolved when opened, without a trailing separator unless it is "/".
  const std::string& path() const { return path_; }
  // The part of an absolute path text below this root's text, "." for the root itself; nothing
  // when the text does not lie below it. Pure text: nothing is resolved.
  std::optional<std::string> relative_of(std::string_view absolute) const;

 private:
  AllowedRoot(Descriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Descriptor fd_;
  std::string path_;
};

// Where a path an action names is opened from. Unconfined (no root), `path` is the text as the
// client wrote it, relative ones relative to the working directory; confined, it is relative
// to the root's descriptor and must stay below it.
struct Place {
  const AllowedRoot* root = nullptr;
  std::string path;
};

enum class Links {
  follow,  // a link is followed while its target stays below the directory
  refuse,  // any link on the way fails the open (ELOOP)
};

// Opens `path` relative to the directory open as `directory`, never resolving above it: ".."
// above it, absolute links and links that climb out fail with EXDEV; magic links (those of
// /proc) are never followed. `flags` are open(2)'s; O_CLOEXEC is always added. Returns the
// descriptor, or -1 with errno set.
int open_below(int directory, const std::string& path, int flags, Links links);
// The same for a path that ends at its first NUL byte.
int open_below(int directory, const char* path, int flags, Links links);

// As open_below from the root's descriptor, links followed; an absolute link whose text names
// a place below the root's own text is followed from the root's descriptor.
int open_beneath(const AllowedRoot& root, const std::string& path, int flags);

// Opens a place: confined, as open_beneath; unconfined, as openat from the working directory,
// links followed as the system follows them. A text with a NUL byte names nothing (EINVAL).
int open_place(const Place& place, int flags);

// The place `name` below `parent`: `parent`'s path, a separator and the name.
Place place_below(const Place& parent, std::string_view name);

// The failure of an action whose path, named inside an allowed root when it was checked,
// resolved outside it by the time it was opened: the refusal's own words.
std::string outside_root_text(std::string_view path);

// For tests: resolve every confined path one component at a time, as on kernels without
// openat2, or go back to the kernel's resolution.
void use_component_chain_only(bool only);

}  // namespace adapter
