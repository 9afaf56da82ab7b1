#include "dispatch/router.hpp"

#include <optional>
#include <utility>

#include "dispatch/actions.hpp"
#include "dispatch/unsupported_action.hpp"
#include "dispatch/warmup_gate.hpp"

namespace adapter {

ResponseEnvelope route_action(RequestEnvelope request) {
  const Action* action = find_action(request.action);
  if (action == nullptr) return handle_unsupported_action(std::move(request));
  if (action->gate == Gate::requires_warmup) {
    // The gate comes before any payload member is read.
    if (std::optional<ResponseEnvelope> refusal = require_warmup(request, action->name)) {
      return std::move(*refusal);
    }
  }
  struct Call {
    RequestEnvelope& request;
    std::string_view name;
    ResponseEnvelope operator()(RequestHandler handler) { return handler(std::move(request)); }
    ResponseEnvelope operator()(NamedActionHandler handler) {
      return handler(std::move(request), name);
    }
  };
  return std::visit(Call{request, action->name}, action->handler);
}

}  // namespace adapter
