#pragma once

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers "code.declarations": the declarations of the Java files under `path`, as the syntax
// engine finds them, {"files":[{"declarations":[...],"path":...}],"skipped":[...],
// "skipped_total":N,"truncated":B}. Without a name, or with `match` "exact", in walk order,
// written as the client takes it past the first window; with `match` "ranked", the best
// `limit` matches across the tree, best first, made whole.
ResponseEnvelope handle_code_declarations(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
