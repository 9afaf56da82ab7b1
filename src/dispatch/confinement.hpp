#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/beneath.hpp"

namespace adapter {

// Opt-in confinement of the paths that actions read and write. Unconfined (the default) every
// path is allowed, as a client names it. Confined, a path is allowed only when it resolves,
// links followed, inside one of the configured directories; a path that does not exist yet
// resolves through its deepest existing ancestor. The check is made once, on the text; what
// makes it hold is that an allowed path is then opened below the descriptor of its root, opened
// when the service started, so that nothing swapped on the way afterwards can lead outside.
// Immutable once built, so it needs no lock.
class Confinement {
 public:
  // `roots` is a list of directories separated by ":" (VEXA_ADAPTER_ROOTS's form), each opened
  // now; empty entries are ignored, and an empty list leaves paths unconfined. A directory that
  // cannot be opened now admits nothing, even if it appears later.
  explicit Confinement(std::string_view roots);
  Confinement(const Confinement&) = delete;  // places point at its roots
  Confinement& operator=(const Confinement&) = delete;

  bool is_confined() const { return confined_; }

  // Where an action opens `path`: unconfined, the text as written; confined, below the
  // outermost root the path resolves into, as the resolved directory part and the last name as
  // written (so that a link there is followed, or replaced, below the root). Nothing when it
  // resolves outside every root, or holds a NUL byte.
  std::optional<Place> place_of(const std::string& path) const;
  bool allows(const std::string& path) const { return place_of(path).has_value(); }

 private:
  bool confined_ = false;
  std::vector<AllowedRoot> roots_;
};

}  // namespace adapter
