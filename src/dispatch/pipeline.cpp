#include "dispatch/pipeline.hpp"

#include <utility>
#include <variant>

namespace adapter {

namespace {

RoutedRequest plan_decoded_line(const ServiceState& service, std::string_view line) {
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
  return plan_action(service, std::move(request));
}

RoutedRequest plan_request_line(const ServiceState& service, std::string_view line) {
  try {
    return plan_decoded_line(service, line);
  } catch (...) {
    // Failed before the request was known (a tree too large for memory): no identifiers.
    RequestEnvelope unknown;
    unknown.request_id = "unknown";
    unknown.trace_id = "unknown";
    return error_response(std::move(unknown), errors::k_internal_failure, current_failure_text());
  }
}

// The line feed ends the last piece rather than going out on its own: written separately,
// Nagle's algorithm and the peer's delayed acknowledgement can hold it back for tens of
// milliseconds.
EncodedLine encoded_line(ResponseEnvelope&& envelope) {
  EncodedLine line;
  if (envelope.data_json.more.empty()) {
    encode_response(envelope, line.text);
    line.text.push_back('\n');
    return line;
  }
  const std::size_t blocks_at = encode_response_around_blocks(envelope, line.text);
  line.tail.assign(line.text, blocks_at);
  line.tail.push_back('\n');
  line.text.resize(blocks_at);
  line.blocks = std::move(envelope.data_json.more);
  return line;
}

}  // namespace

std::optional<LineWork> answer_request_line(const ServiceState& service, std::string_view line,
                                            std::string& ready) {
  RoutedRequest routed = plan_request_line(service, line);
  if (BlockingWork* work = std::get_if<BlockingWork>(&routed)) {
    return LineWork([work = std::move(*work)] { return encoded_line(work()); });
  }
  encode_response(std::get<ResponseEnvelope>(routed), ready);
  ready.push_back('\n');
  return std::nullopt;
}

ResponseEnvelope process_request_line(const ServiceState& service, std::string_view line) {
  return answer_now(plan_request_line(service, line));
}

}  // namespace adapter
