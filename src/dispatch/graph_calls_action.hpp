#pragma once

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers "graph.calls" once the gate has passed; reads no file.
ResponseEnvelope handle_graph_calls(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
