#pragma once

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers "code.search": the lines of the Java files under `path` that match a literal text or
// an RE2 expression, each at its first match in the wanted region (code, comments, strings or
// any), {"matches":[{"column","enclosing","in","line","path","text"}],"skipped":[...],
// "skipped_total":N,"truncated":B}, written as the client takes it past the first window.
ResponseEnvelope handle_code_search(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
