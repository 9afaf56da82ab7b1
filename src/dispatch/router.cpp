#include "dispatch/router.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "dispatch/handlers.hpp"
#include "dispatch/method_catalog.hpp"
#include "dispatch/warmup_gate.hpp"
#include "symbols/call_graph.hpp"

namespace adapter {

namespace {

enum class Gate { open, requires_warmup };

// Taken by reference inside the table only, so that a request is not moved once more per hop.
using Handler = ResponseEnvelope (*)(RequestEnvelope&& request, std::string_view action);

struct Route {
  std::string_view action;
  Gate gate;
  Handler handler;
};

ResponseEnvelope answer_unsupported(RequestEnvelope&& request, std::string_view /*action*/) {
  return error_response(std::move(request), errors::k_route_failed);
}

ResponseEnvelope answer_health(RequestEnvelope&& request, std::string_view /*action*/) {
  return success_response(std::move(request), build_method_catalog());
}

ResponseEnvelope answer_warmup(RequestEnvelope&& request, std::string_view /*action*/) {
  return handle_system_warmup(std::move(request));
}

ResponseEnvelope answer_patch(RequestEnvelope&& request, std::string_view /*action*/) {
  return handle_patch_apply(std::move(request));
}

ResponseEnvelope answer_graph_calls(RequestEnvelope&& request, std::string_view /*action*/) {
  return handle_graph_calls(std::move(request));
}

// Whole-text, byte-exact names; an alias is a row of its own. The repository map and the
// symbol lookups have no engine yet and answer as unsupported behind their gate.
constexpr std::array<Route, 8> k_routes{{
    {"system.health", Gate::open, answer_health},
    {"system.warmup", Gate::open, answer_warmup},
    {"repo.map", Gate::open, answer_unsupported},
    {"symbol.lookup", Gate::requires_warmup, answer_unsupported},
    {"symbol.lookup.static", Gate::requires_warmup, answer_unsupported},
    {"symbol.resolve", Gate::requires_warmup, answer_unsupported},
    {"patch.apply", Gate::open, answer_patch},
    {"graph.calls", Gate::requires_warmup, answer_graph_calls},
}};

}  // namespace

ResponseEnvelope route_action(RequestEnvelope request) {
  for (const Route& route : k_routes) {
    if (request.action != route.action) continue;
    if (route.gate == Gate::requires_warmup) {
      // The gate comes before any payload member is read.
      if (std::optional<ResponseEnvelope> refusal = require_warmup(request, route.action)) {
        return std::move(*refusal);
      }
    }
    return route.handler(std::move(request), route.action);
  }
  return answer_unsupported(std::move(request), {});
}

}  // namespace adapter
