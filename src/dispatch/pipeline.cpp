#include "dispatch/pipeline.hpp"

#include <string>
#include <utility>

namespace adapter {

RoutedRequest plan_request_line(std::string_view line) {
  Result<RequestEnvelope> request = decode_request(line);
  if (!request) return decode_failure_response(request.error());
  if (request->version != k_protocol_version) {
    JsonValue details = JsonValue::object();
    details.set("supported_version", std::string(k_protocol_version));
    const std::string version = std::move(request->version);
    return error_response(std::move(*request), errors::k_unsupported_version, version,
                          std::move(details));
  }
  return plan_action(std::move(*request));
}

ResponseEnvelope process_request_line(std::string_view line) {
  return answer_now(plan_request_line(line));
}

}  // namespace adapter
