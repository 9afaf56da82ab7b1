#include "dispatch/pipeline.hpp"

#include <utility>
#include <variant>

#include "dispatch/router.hpp"
#include "envelope/response.hpp"

namespace adapter {

namespace {

// What a payload too large for the memory budget is answered with.
constexpr std::string_view k_payload_too_large =
    "out of memory: the payload needs more than the whole memory budget";

// A decoded request whose version is the one accepted, or the answer that refuses the line.
std::optional<ResponseEnvelope> decode_line(std::string_view line, RequestEnvelope& request) {
  // The trees wait for the router, which builds them only for a handler that reads them.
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
  return std::nullopt;
}

RoutedRequest plan_decoded_line(const ServiceState& service, std::string_view line,
                                LargeTrees large) {
  RequestEnvelope request;
  if (std::optional<ResponseEnvelope> refused = decode_line(line, request)) return std::move(*refused);
  try {
    return route_action(service, std::move(request), large);
  } catch (...) {
    // Building the trees failed (out of memory): the request is still whole, identifiers and
    // all, since nothing has taken it over yet.
    return error_response(std::move(request), errors::k_internal_failure, current_failure_text());
  }
}

RoutedRequest plan_request_line(const ServiceState& service, std::string_view line,
                                LargeTrees large = LargeTrees::build) {
  try {
    return plan_decoded_line(service, line, large);
  } catch (...) {
    // Failed before the request was known (decoding ran out of memory): no identifiers.
    RequestEnvelope unknown;
    unknown.request_id = "unknown";
    unknown.trace_id = "unknown";
    return error_response(std::move(unknown), errors::k_internal_failure, current_failure_text());
  }
}

// The answer to a request that cannot have the memory its payload needs.
ResponseEnvelope payload_too_large(std::string_view line) {
  RequestEnvelope request;
  if (std::optional<ResponseEnvelope> refused = decode_line(line, request)) return std::move(*refused);
  return error_response(std::move(request), errors::k_internal_failure, k_payload_too_large);
}

std::optional<PendingAnswer> pending_of(const ServiceState& service, RoutedRequest&& routed,
                                        std::string& ready) {
  if (BlockingWork* work = std::get_if<BlockingWork>(&routed)) {
    return PendingAnswer{
        .work =
            [run = std::move(work->run)](std::size_t first_window) mutable {
              ResponseEnvelope envelope = run(first_window);
              try {
                return encode_answer_line(std::move(envelope));
              } catch (...) {
                // Encoding failed (out of memory): the small answer that says so.
                RequestEnvelope ids;
                ids.request_id = std::move(envelope.request_id);
                ids.trace_id = std::move(envelope.trace_id);
                return encode_answer_line(error_response(std::move(ids), errors::k_internal_failure,
                                                         current_failure_text()));
              }
            },
        .weight = work->weight,
        .exclusive_keys = std::move(work->exclusive_keys)};
  }
  if (const TreesToBuild* trees = std::get_if<TreesToBuild>(&routed)) {
    return PendingAnswer{.memory = trees->bytes,
                         .plan = [&service](std::string_view line, std::string& again,
                                            bool granted) -> std::optional<PendingAnswer> {
                           RoutedRequest planned = granted ? plan_request_line(service, line)
                                                           : RoutedRequest(payload_too_large(line));
                           return pending_of(service, std::move(planned), again);
                         },
                         .weight = trees->weight};
  }
  encode_response(std::get<ResponseEnvelope>(routed), ready);
  ready.push_back('\n');
  return std::nullopt;
}

}  // namespace

std::optional<PendingAnswer> process_request_line(const ServiceState& service,
                                                  std::string_view line, std::string& ready) {
  return pending_of(service, plan_request_line(service, line, LargeTrees::hold_back), ready);
}

}  // namespace adapter
