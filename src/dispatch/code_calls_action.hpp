#pragma once

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers "code.calls": the call and creation sites that call a method by its name (callers),
// or those in the bodies of the methods a name gives (callees), in the Java files under `path`,
// found by name without types: {"calls":[{"callee","caller","column","kind","line","path",
// "text"}],"resolution":"name","skipped":[...],"skipped_total":N}, written as the client takes
// it past the first window.
ResponseEnvelope handle_code_calls(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
