#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/link_check.hpp"

namespace adapter {

// Opt-in confinement of the paths that actions read and write. Unconfined (the default) every
// path is allowed, as a client names it. Confined, a path is allowed only when it resolves,
// links followed, inside one of the configured directories; a path that does not exist yet
// resolves through its deepest existing ancestor. Immutable once built, so it needs no lock.
class Confinement {
 public:
  // `roots` is a list of directories separated by ":" (VEXA_ADAPTER_ROOTS's form); empty
  // entries are ignored, and an empty list leaves paths unconfined.
  explicit Confinement(std::string_view roots);

  bool is_confined() const { return !roots_.empty(); }

  bool allows(const std::string& path) const;

  // The check for files a walk reaches through links below an allowed root: confined, a link
  // that leads outside is left out as if it were not there. Empty when unconfined.
  LinkCheck link_check() const;

 private:
  std::vector<std::string> roots_;  // resolved, without a trailing separator (except "/")
};

}  // namespace adapter
