#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/task_weight.hpp"
#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Work that answers a request and may block on the file system; run it once, on a thread where
// blocking is fine, with the room set aside for its answer's first window (0: none, made
// whole), which the handler sees as ServiceState::answer_window. Heavy work walks a whole tree.
struct BlockingWork {
  std::function<ResponseEnvelope(std::size_t first_window)> run;
  TaskWeight weight = TaskWeight::light;
  // The files it writes, as the request names them: see PendingAnswer::exclusive_keys.
  std::vector<std::string> exclusive_keys = {};
};

// A request whose payload would take this many bytes as trees: it is planned again once they
// are set aside. `weight` is that of the work it will then be.
struct TreesToBuild {
  std::size_t bytes = 0;
  TaskWeight weight = TaskWeight::light;
};

// A request's answer when it is ready at once (an action that works in memory, an unknown
// action, a closed gate), otherwise the work that gives it, or what its trees need first.
using RoutedRequest = std::variant<ResponseEnvelope, BlockingWork, TreesToBuild>;

// Whether route_action builds a payload's trees whatever they take, or leaves large ones to be
// set aside for first.
enum class LargeTrees { build, hold_back };

// Trees up to this size are built at once, without setting memory aside for them.
inline constexpr std::size_t k_trees_built_at_once = std::size_t{1} << 20;

struct Action;

// Calls the action's handler. A handler that throws (out of memory, a broken invariant) is
// answered with COMMON_INTERNAL naming the failure, so that no request goes unanswered.
ResponseEnvelope run_handler(const ServiceState& service, const Action& action,
                             RequestEnvelope&& request);

// The words for the exception being handled: "out of memory" for a failed allocation.
std::string current_failure_text();

// Routes one accepted request (its version already checked) to its action. The gate and
// everything that needs no file is decided here, on the caller's thread. A request decoded with
// deferred trees is planned while its line is alive; what this returns no longer needs the line,
// but it refers to `service`, which must outlive it. With LargeTrees::hold_back, a payload whose
// trees would pass k_trees_built_at_once gives TreesToBuild instead.
RoutedRequest route_action(const ServiceState& service, RequestEnvelope&& request,
                           LargeTrees large = LargeTrees::build);

}  // namespace adapter
