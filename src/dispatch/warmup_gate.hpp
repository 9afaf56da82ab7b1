#pragma once

#include <optional>
#include <string_view>

#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Passes (nothing) once the warm-up flag is set. Otherwise consumes the request into the
// precondition error envelope that names `action`, which is the answer.
std::optional<ResponseEnvelope> require_warmup(RequestEnvelope& request, std::string_view action);

}  // namespace adapter
