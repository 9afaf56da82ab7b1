#pragma once

#include <string_view>

#include "envelope/response.hpp"

namespace adapter {

// Turns one envelope request line into its one answer; never fails. Runs synchronously on the
// connection's worker thread, engines included.
ResponseEnvelope process_request_line(std::string_view line);

}  // namespace adapter
