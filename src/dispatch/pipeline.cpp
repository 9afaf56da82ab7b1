#include "dispatch/pipeline.hpp"

#include <string>
#include <utility>

namespace adapter {

namespace {

RoutedRequest plan_decoded_line(std::string_view line) {
  // The trees wait for the router, which builds them only for a handler that reads them.
  RequestEnvelope request;
  if (Result<void> decoded = decode_request(line, Trees::deferred, request); !decoded) {
    return decode_failure_response(decoded.error());
  }
  if (request.version != k_protocol_version) {
    JsonValue details = JsonValue::object();
    details.set("supported_version", std::string(k_protocol_version));
    const std::string version = std::move(request.version);
    return error_response(std::move(request), errors::k_unsupported_version, version,
                          std::move(details));
  }
  return plan_action(std::move(request));
}

}  // namespace

RoutedRequest plan_request_line(std::string_view line) {
  try {
    return plan_decoded_line(line);
  } catch (...) {
    // Failed before the request was known (a tree too large for memory): no identifiers.
    RequestEnvelope unknown;
    unknown.request_id = "unknown";
    unknown.trace_id = "unknown";
    return error_response(std::move(unknown), errors::k_internal_failure, current_failure_text());
  }
}

ResponseEnvelope process_request_line(std::string_view line) {
  return answer_now(plan_request_line(line));
}

}  // namespace adapter
