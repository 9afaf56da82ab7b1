#pragma once

#include <string>

#include "base/result.hpp"
#include "client/map_view.hpp"
#include "client/service_call.hpp"

namespace adapter {

// Maps `root` (absolute) with the service's code.declarations. A file the service cannot read
// (not valid UTF-8, not readable, too large) is named in RepoMap::unmapped and the rest is
// mapped. The failure text is a tool error's text.
Result<RepoMap> fetch_repo_map(const CallSettings& settings, const std::string& root,
                               CallControl& control);

// The request the bridge sends for a map of `path`.
RequestEnvelope repo_map_request(const std::string& path);

}  // namespace adapter
