#pragma once

#include <functional>
#include <variant>

#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Work that answers a request and may block on the file system; run it once, on a thread where
// blocking is fine.
using BlockingWork = std::function<ResponseEnvelope()>;

// A request's answer when it is ready at once (an action that works in memory, an unknown
// action, a closed gate), otherwise the work that gives it.
using RoutedRequest = std::variant<ResponseEnvelope, BlockingWork>;

// Routes one accepted request (its version already checked) to its action. The gate and
// everything that needs no file is decided here, on the caller's thread.
RoutedRequest plan_action(RequestEnvelope request);

// The answer, running the work (if it is work) on the caller's thread.
ResponseEnvelope answer_now(RoutedRequest routed);

// plan_action with any blocking work run at once on the caller's thread.
ResponseEnvelope route_action(RequestEnvelope request);

}  // namespace adapter
