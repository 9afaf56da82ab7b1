#pragma once

// dispatch: from a request line to its encoded answer. The action table and its router, the
// handlers, the warm-up gate, the catalogue and the discovery documents; it uses envelope and
// the engines, and knows nothing of sockets.

#include <optional>
#include <string>
#include <string_view>

#include "answer/answer.hpp"
#include "dispatch/service_state.hpp"

namespace adapter {

// Answers one request line; never fails, every fault is an error answer. Decoding, the version
// check, routing and in-memory actions run on the caller's thread, and their answer line is
// appended to `ready`. An action that touches files is returned as work instead, to be run once
// where blocking is fine; a payload whose trees would be large is returned as the memory it
// needs. Either refers to `service`, which must outlive it.
std::optional<PendingAnswer> process_request_line(const ServiceState& service,
                                                  std::string_view line, std::string& ready);

}  // namespace adapter
