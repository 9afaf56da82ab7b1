#pragma once

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers "system.warmup": scans the root the payload names and reports what changed since the
// previous warm-up of that root. Every call of the engine opens the warm-up gate.
ResponseEnvelope handle_system_warmup(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
