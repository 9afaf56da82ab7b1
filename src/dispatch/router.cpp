#include "dispatch/router.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/actions.hpp"
#include "dispatch/warmup_gate.hpp"

namespace adapter {

ResponseEnvelope run_handler(const ServiceState& service, const Action& action,
                             RequestEnvelope&& request) {
  struct Call {
    const ServiceState& service;
    RequestEnvelope& request;
    std::string_view name;
    ResponseEnvelope operator()(RequestHandler handler) {
      return handler(service, std::move(request));
    }
    ResponseEnvelope operator()(NamedActionHandler handler) {
      return handler(service, std::move(request), name);
    }
  };
  try {
    return std::visit(Call{service, request, action.name}, action.handler);
  } catch (...) {
    // The identifiers are still the request's: handlers pass the request on only to the
    // response constructors, which take them over once nothing can fail.
    return error_response(std::move(request), errors::k_internal_failure, current_failure_text());
  }
}

std::string current_failure_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown failure";
  }
}

namespace {

TaskWeight weight_of(const Action& action) {
  return action.work == Work::whole_tree ? TaskWeight::heavy : TaskWeight::light;
}

}  // namespace

RoutedRequest route_action(const ServiceState& service, RequestEnvelope&& request,
                           LargeTrees large) {
  const Action* action = find_action(request.action);
  if (action == nullptr) return error_response(std::move(request), errors::k_route_failed);
  if (action->gate == Gate::requires_warmup) {
    // The gate comes before any payload member is read.
    if (std::optional<ResponseEnvelope> refusal =
            require_warmup(service.warmed_up, request, action->name)) {
      return std::move(*refusal);
    }
  }
  // Built here, while the line is alive, or forgotten: no text of the line outlives this call.
  if (action->payload == Payload::read) {
    if (large == LargeTrees::hold_back) {
      const std::size_t bytes = deferred_tree_bytes(request, k_trees_built_at_once);
      if (bytes > k_trees_built_at_once) return TreesToBuild{bytes, weight_of(*action)};
    }
    build_deferred_trees(request);
  } else {
    request.payload_json = {};
    request.meta_json = {};
  }
  if (action->work == Work::in_memory) return run_handler(service, *action, std::move(request));
  std::vector<std::string> keys;
  if (action->exclusive_keys != nullptr) keys = action->exclusive_keys(request);
  // Rows live for the whole process, so the work may outlive this call.
  return BlockingWork{
      [&service, action, request = std::move(request)](std::size_t first_window) mutable {
        ServiceState call = service;
        call.answer_window = first_window;
        return run_handler(call, *action, std::move(request));
      },
      weight_of(*action), std::move(keys)};
}

}  // namespace adapter
