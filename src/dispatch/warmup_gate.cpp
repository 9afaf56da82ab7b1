/*
 * Holds back a request until the warm-up flag is set, answering with an error that shows the
 * client what to send first.
 */
#include "dispatch/warmup_gate.hpp"

#include <string>
#include <utility>

#include "dispatch/actions.hpp"

namespace adapter {

JsonValue warmup_request_example() {
  JsonValue payload = JsonValue::object();
  payload.set("project_root", "<project-root>");
  JsonValue example = JsonValue::object();
  example.set("action", k_warmup_action);
  example.set("payload", std::move(payload));
  return example;
}

std::optional<ResponseEnvelope> require_warmup(const WarmedUpFlag& warmed_up,
                                               RequestEnvelope& request, std::string_view action) {
  if (warmed_up.load()) return std::nullopt;
  JsonValue details = JsonValue::object();
  details.set("action", action);
  details.set("example", warmup_request_example());
  details.set("next_action", k_warmup_action);
  // The request is moved from only on this path; a pass leaves it whole for the handler that runs
  // next.
  return error_response(std::move(request), errors::k_precondition_required, std::move(details));
}

}  // namespace adapter
