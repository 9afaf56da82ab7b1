#pragma once

#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers one accepted request (its version already checked) with exactly one envelope.
// Synchronous: the engine it calls runs inside it, on the caller's thread.
ResponseEnvelope route_action(RequestEnvelope request);

}  // namespace adapter
