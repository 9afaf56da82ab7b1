#pragma once

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers "code.references": the occurrences in code of one identifier in the Java files under
// `path`, in walk order and text order, {"name":...,"references":[{"column","enclosing","kind",
// "line","path","text"}],"skipped":[...],"skipped_total":N,"truncated":B}, written as the client
// takes it past the first window.
ResponseEnvelope handle_code_references(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
