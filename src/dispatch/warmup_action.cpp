/*
 * Runs the warm-up for the root a request names and reports what changed and how long it took. A
 * missing root or one outside the confinement is refused before the engine runs; after that the
 * warm-up flag is set whatever the outcome, and only then is a failure answered. The service state
 * is const, but its members are references, so the shared flag and snapshot can still be changed
 * through it.
 */
#include "dispatch/warmup_action.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "envelope/payload.hpp"
#include "dispatch/warmup_gate.hpp"
#include "warmup/registry.hpp"

namespace adapter {

namespace {

JsonValue root_required_details() {
  JsonValue required = JsonValue::array();
  // One text names both accepted members, as either of them satisfies the request.
  required.push_back("project_root|path");
  JsonValue details = JsonValue::object();
  details.set("example", warmup_request_example());
  details.set("required", std::move(required));
  return details;
}

}  // namespace

ResponseEnvelope handle_system_warmup(const ServiceState& service, RequestEnvelope&& request) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> root = project_root_from_payload(request.payload);
  if (!root) {
    // Refused before the engine runs, so the gate stays as it was.
    return error_response(std::move(request), errors::k_warmup_root_required,
                          root_required_details());
  }
  // A refusal here also comes before the flag is set, so it leaves the gate closed.
  std::optional<Place> place = service.confinement.place_of(*root);
  if (!place) return error_response(std::move(request), errors::k_path_outside_roots, *root);
  // The root is copied into the walk because the answer needs it again as project_root.
  Result<WarmupOutcome> outcome =
      run_warmup(service.warmup_snapshot, walk_root_of(service, *root, std::move(*place)));
  // Any attempt opens the gate, a failed one included.
  service.warmed_up.store(true);
  if (!outcome) {
    return error_response(std::move(request), errors::k_warmup_failed,
                          outcome.error());
  }

  // The cast drops fractions, so a run of 1.9 ms is reported as 1 and a very short one as 0.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  JsonValue::Array changed_files;
  changed_files.reserve(outcome->changed_files.size());
  // The paths are moved out of the outcome, so its list must not be read for their text
  // afterwards.
  for (std::string& path : outcome->changed_files) changed_files.emplace_back(std::move(path));

  JsonValue data = JsonValue::object();
  data.set("adapter", "vexa_adapter");
  data.set("changed_files", std::move(changed_files));
  data.set("duration_ms", static_cast<std::uint64_t>(elapsed.count()));
  data.set("message", "internal warmup completed");
  data.set("project_root", std::move(*root));
  data.set("reindexed_files", outcome->reindexed_files);
  data.set("status", "ready");
  return success_response(std::move(request), std::move(data));
}

}  // namespace adapter
