#pragma once

// dispatch: from a request line to its encoded answer. The action table and its router, the
// handlers, the warm-up gate, the catalogue and the discovery documents; it uses envelope and
// the engines, and knows nothing of sockets.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/worker_pool.hpp"
#include "dispatch/router.hpp"
#include "dispatch/service_state.hpp"
#include "envelope/response.hpp"

namespace adapter {

// One answer line, encoded, its line feed included: `text`, then each of `blocks` as they are,
// then what `more` makes, then `tail`. Only a large document comes in blocks; they are its
// own, never copied. One too large to hold comes with `more` (see DocumentRest).
struct EncodedLine {
  std::string text;
  std::vector<std::string> blocks;
  std::string tail;
  DocumentRest more = {};
};

// Work that gives an answer line and may block on the file system.
using LineWork = std::function<EncodedLine()>;

// What a request line needs before it has its answer.
struct PendingLine {
  // Bytes to set aside before `plan` runs: the trees of a large payload.
  std::size_t memory = 0;
  // When set: plans the line again (the same text) once `memory` is set aside (`granted`), or
  // answers it as out of memory when it never can be. Appends a ready answer to `ready` and
  // returns nothing, or returns the work.
  std::function<std::optional<PendingLine>(std::string_view line, std::string& ready,
                                           bool granted)>
      plan = {};
  // Otherwise the work that gives the answer. `weight`: the work's in the worker pool, or with
  // `plan`, that of the work it will give.
  LineWork work = {};
  TaskWeight weight = TaskWeight::light;
};

// Answers one request line; never fails, every fault is an error answer. Decoding, the version
// check, routing and in-memory actions run on the caller's thread, and their answer is appended
// to `ready`. An action that touches files is returned as work instead, to be run once where
// blocking is fine; a payload whose trees would be large is returned as the memory it needs.
// Either refers to `service`, which must outlive it.
std::optional<PendingLine> answer_request_line(const ServiceState& service,
                                               std::string_view line, std::string& ready);

// The answer envelope to one line, any blocking work run at once on the caller's thread.
ResponseEnvelope process_request_line(const ServiceState& service, std::string_view line);

}  // namespace adapter
