#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "dispatch/warmed_up_flag.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Passes (nothing) once the warm-up flag is set. Otherwise consumes the request into the
// precondition error envelope that names `action`, which is the answer.
std::optional<ResponseEnvelope> require_warmup(const WarmedUpFlag& warmed_up,
                                               RequestEnvelope& request, std::string_view action);

// The request a client should send first: {"action":"system.warmup","payload":{"project_root":
// "<project-root>"}}. Every error that points at a warm-up carries this same example.
JsonValue warmup_request_example();

}  // namespace adapter
