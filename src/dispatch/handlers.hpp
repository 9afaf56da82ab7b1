#pragma once

#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// The router's branches that it does not answer in one line itself. Each consumes the request
// and answers it with exactly one envelope.
ResponseEnvelope handle_system_warmup(RequestEnvelope request);
ResponseEnvelope handle_patch_apply(RequestEnvelope request);

}  // namespace adapter
