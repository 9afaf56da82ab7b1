#include "envelope/response.hpp"

#include <utility>

namespace adapter {

namespace {

JsonValue cost_of(std::uint64_t duration_ms) {
  JsonValue cost = JsonValue::object();
  cost.set("duration_ms", duration_ms);
  return cost;
}

// Every error envelope is made here; the public constructors differ only in where the parts come
// from. The identifiers are taken over, not copied.
ResponseEnvelope error_envelope(std::string&& request_id, std::string&& trace_id,
                                std::string_view code, std::string message, bool retryable,
                                std::string_view node, JsonValue details) {
  ResponseEnvelope envelope;
  envelope.request_id = std::move(request_id);
  envelope.trace_id = std::move(trace_id);
  envelope.status = "error";
  envelope.error = ErrorInfo{std::string(code), std::move(message), retryable, std::string(node),
                             std::move(details)};
  envelope.cost = cost_of(0);
  return envelope;
}

std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string message;
  message.reserve(prefix.size() + text.size());
  message.append(prefix).append(text);
  return message;
}

}  // namespace

ResponseEnvelope success_response(RequestEnvelope request, JsonValue data) {
  ResponseEnvelope envelope;
  envelope.request_id = std::move(request.request_id);
  envelope.trace_id = std::move(request.trace_id);
  envelope.status = "ok";
  envelope.data = std::move(data);
  envelope.cost = cost_of(1);
  return envelope;
}

ResponseEnvelope success_response(RequestEnvelope request, EncodedJson data) {
  ResponseEnvelope envelope;
  envelope.request_id = std::move(request.request_id);
  envelope.trace_id = std::move(request.trace_id);
  envelope.status = "ok";
  envelope.data_json = std::move(data.text);
  envelope.cost = cost_of(1);
  return envelope;
}

ResponseEnvelope error_response(RequestEnvelope request, const ErrorKind& kind,
                                JsonValue details) {
  return error_envelope(std::move(request.request_id), std::move(request.trace_id), kind.code,
                        std::string(kind.message), kind.retryable, kind.node, std::move(details));
}

ResponseEnvelope error_response(RequestEnvelope request, const ErrorKind& kind,
                                std::string_view text, JsonValue details) {
  return error_envelope(std::move(request.request_id), std::move(request.trace_id), kind.code,
                        prefixed(kind.message, text), kind.retryable, kind.node,
                        std::move(details));
}

ResponseEnvelope decode_failure_response(std::string_view failure) {
  const ErrorKind& kind = errors::k_invalid_json;
  return error_envelope("unknown", "unknown", kind.code, prefixed(kind.message, failure),
                        kind.retryable, kind.node, JsonValue::object());
}

void encode_response(const ResponseEnvelope& envelope, std::string& out) {
  out.append(R"({"version":)");
  write_json_string(envelope.version, out);
  out.append(R"(,"request_id":)");
  write_json_string(envelope.request_id, out);
  out.append(R"(,"trace_id":)");
  write_json_string(envelope.trace_id, out);
  out.append(R"(,"status":)");
  write_json_string(envelope.status, out);
  out.append(R"(,"data":)");
  if (envelope.data) {
    write_compact(*envelope.data, out);
  } else if (!envelope.data_json.empty()) {
    out.append(envelope.data_json);
  } else {
    out.append("null");
  }
  out.append(R"(,"error":)");
  if (envelope.error) {
    const ErrorInfo& error = *envelope.error;
    out.append(R"({"code":)");
    write_json_string(error.code, out);
    out.append(R"(,"message":)");
    write_json_string(error.message, out);
    out.append(R"(,"retryable":)");
    out.append(error.retryable ? "true" : "false");
    out.append(R"(,"node":)");
    write_json_string(error.node, out);
    out.append(R"(,"details":)");
    write_compact(error.details, out);
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.append(R"(,"fallback_used":)");
  out.append(envelope.fallback_used ? "true" : "false");
  out.append(R"(,"cost":)");
  write_compact(envelope.cost, out);
  out.push_back('}');
}

}  // namespace adapter
