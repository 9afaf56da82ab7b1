#include "client/map_fetch.hpp"

#include <utility>

#include "client/tool_errors.hpp"

namespace adapter {

RequestEnvelope repo_map_request(const std::string& path) {
  JsonValue payload = JsonValue::object();
  payload.set("path", path);
  return make_call_request("code.declarations", std::move(payload));
}

Result<RepoMap> fetch_repo_map(const CallSettings& settings, const std::string& root,
                               CallControl& control) {
  Result<ServiceAnswer> answer = call_service(settings, repo_map_request(root), &control);
  if (!answer) return fail(explain_call_failure(answer.error()));
  if (!answer->is_ok()) return fail(explain_service_error(*answer, root));
  RepoMap map;
  map.root = root;
  if (Result<void> added = add_map_part(map, root, std::move(*answer)); !added)
    return std::move(added).failure();
  return map;
}

}  // namespace adapter
