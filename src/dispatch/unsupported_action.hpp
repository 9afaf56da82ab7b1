#pragma once

#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// The answer to an action text that names no operation: ADAPTER_ROUTE_FAILED.
ResponseEnvelope handle_unsupported_action(RequestEnvelope request);

}  // namespace adapter
