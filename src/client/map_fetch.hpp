#pragma once

#include <string>

#include "base/result.hpp"
#include "client/map_view.hpp"
#include "client/service_call.hpp"

namespace adapter {

// At most this many maps are asked for to map a tree in parts.
inline constexpr std::size_t k_max_narrowing_calls = 4096;

// Maps `root` (absolute) with the service's code.declarations. A file the service cannot read
// (not valid UTF-8, not readable, too large) is named in RepoMap::unmapped and the rest is
// mapped. A tree whose declarations are more than the bridge takes in one answer is mapped
// entry by entry, the bridge listing the names of its directory itself (names and types only;
// it opens no file): every read is still the service's. The failure text is a tool error's text.
Result<RepoMap> fetch_repo_map(const CallSettings& settings, const std::string& root,
                               CallControl& control);

// The request the bridge sends for a map of `path`.
RequestEnvelope repo_map_request(const std::string& path);

}  // namespace adapter
