#pragma once

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers "patch.apply": validates the payload in a fixed order, then applies the first
// search/replace block to the target file.
ResponseEnvelope handle_patch_apply(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
