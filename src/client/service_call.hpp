#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "envelope/request.hpp"

namespace adapter {

inline constexpr std::chrono::milliseconds k_default_call_timeout = std::chrono::seconds(120);
// A repository map of a large tree is one long line; past this the answer is refused rather
// than held.
inline constexpr std::size_t k_max_answer_bytes = std::size_t{256} << 20;

// Where the service listens and how long one call may take, connecting included.
struct CallSettings {
  std::string address;  // HOST:PORT in any form VEXA_ADAPTER_ADDR takes
  std::chrono::milliseconds timeout = k_default_call_timeout;
};

// An answer that decoded and matched its request.
struct ServiceAnswer {
  std::string line;    // as received, without the line end
  JsonValue envelope;  // an object whose "status" is "ok" or "error"

  bool is_ok() const;
  // For an "error" answer: "CODE: message".
  std::string error_summary() const;
};

// A request for `action` with fresh request and trace identifiers.
RequestEnvelope make_call_request(std::string action, JsonValue payload);

// Sends the request on a connection of its own and waits for the answer, all within the
// timeout; the connection is closed before returning. The failure texts name the address:
// the service could not be reached, did not answer in time, or answered something that is not
// the response envelope to this request.
Result<ServiceAnswer> call_service(const CallSettings& settings, const RequestEnvelope& request);

}  // namespace adapter
