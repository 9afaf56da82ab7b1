#pragma once

// dispatch: from a request line to its encoded answer. The action table and its router, the
// handlers, the warm-up gate, the catalogue and the discovery documents; it uses envelope and
// the engines, and knows nothing of sockets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/router.hpp"
#include "dispatch/service_state.hpp"
#include "envelope/response.hpp"

namespace adapter {

// One answer line, encoded, its line feed included: `text`, then each of `blocks` as they are,
// then `tail`. Only a large document comes in blocks; they are its own, never copied.
struct EncodedLine {
  std::string text;
  std::vector<std::string> blocks;
  std::string tail;
};

// Work that gives an answer line and may block on the file system.
using LineWork = std::function<EncodedLine()>;

// Answers one request line; never fails, every fault is an error answer. Decoding, the version
// check, routing and in-memory actions run on the caller's thread, and their answer is appended
// to `ready`. An action that touches files is returned as work instead, to be run once where
// blocking is fine; it refers to `service`, which must outlive it.
std::optional<LineWork> answer_request_line(const ServiceState& service, std::string_view line,
                                            std::string& ready);

// The answer envelope to one line, any blocking work run at once on the caller's thread.
ResponseEnvelope process_request_line(const ServiceState& service, std::string_view line);

}  // namespace adapter
