#pragma once

#include <string>
#include <string_view>

#include "client/service_call.hpp"

namespace adapter {

// The text of a tool error for an error answer of the service: its code and message, then what
// to do next where there is something to do. `root` is the project root of the call, if any.
std::string explain_service_error(const ServiceAnswer& answer, std::string_view root = {});

// The text of a tool error for a call that got no answer (the service is not there, did not
// answer in time, answered something else), with what to do next.
std::string explain_call_failure(std::string_view failure);

}  // namespace adapter
