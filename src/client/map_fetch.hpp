#pragma once

#include <string>

#include "base/result.hpp"
#include "client/map_view.hpp"
#include "client/service_call.hpp"

namespace adapter {

// At most this many further maps are asked for to narrow down the files of a tree that the
// service cannot map as a whole.
inline constexpr std::size_t k_max_narrowing_calls = 4096;

// Maps `root` (absolute) with the service's repo.map. When the service refuses the tree because
// a file in it cannot be read (not valid UTF-8, not readable), the parts that can be mapped are
// mapped on their own and the rest is named in RepoMap::unmapped: each file that fails alone,
// or the smallest directory found to hold one. The failure text is a tool error's text.
//
// To find the parts, the bridge lists the names in the refused directory itself (names and
// types only; it opens no file): the service has no action that lists a directory without
// reading or remembering it. Every read is still the service's, through repo.map of each part,
// so VEXA_ADAPTER_ROOTS decides as it does for the whole tree, and links to directories are
// left out as the service's walk leaves them out.
Result<RepoMap> fetch_repo_map(const CallSettings& settings, const std::string& root,
                               CallControl& control, FileRecords records = FileRecords::kept);

// The request the bridge sends for a map of `path`.
RequestEnvelope repo_map_request(const std::string& path);

}  // namespace adapter
