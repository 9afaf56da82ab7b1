#pragma once

#include <string_view>

#include "dispatch/router.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Turns one envelope request line into its answer, or into the blocking work that gives it;
// never fails. Decoding, the version check, routing and in-memory actions run on the caller's
// thread.
RoutedRequest plan_request_line(std::string_view line);

// The same, with any blocking work run at once on the caller's thread.
ResponseEnvelope process_request_line(std::string_view line);

}  // namespace adapter
