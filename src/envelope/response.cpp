#include "envelope/response.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"

namespace adapter {

namespace {

// Every error envelope is made here; the public constructors differ only in where the parts come
// from. The identifiers are taken over, not copied, and last, once nothing can throw: an answer
// to a failure while building this one still names the request.
ResponseEnvelope error_envelope(std::string&& request_id, std::string&& trace_id,
                                const ErrorKind& kind, std::string_view text, JsonValue&& details) {
  ResponseEnvelope envelope;
  envelope.status = "error";
  envelope.error.emplace(
      ErrorInfo{kind.code, kind.message, std::string(text), kind.retryable, kind.node, JsonValue()});
  envelope.error->details = std::move(details);
  envelope.duration_ms = 0;
  envelope.request_id = std::move(request_id);
  envelope.trace_id = std::move(trace_id);
  return envelope;
}

// Completes a success whose data is in place; the identifiers are taken over last, since the
// data may have been made from the request.
void complete_success(ResponseEnvelope& envelope, RequestEnvelope& request) {
  envelope.status = "ok";
  envelope.duration_ms = 1;
  envelope.request_id = std::move(request.request_id);
  envelope.trace_id = std::move(request.trace_id);
}

// `blocks`: whether the data's blocks and refill are written in place or left out; where they
// belong is returned either way.
std::size_t encode_envelope(const ResponseEnvelope& envelope, std::string& out, bool blocks) {
  std::size_t blocks_at = 0;
  JsonWriter writer(out);
  writer.literal(R"({"version":)");
  writer.string(envelope.version);
  writer.literal(R"(,"request_id":)");
  writer.string(envelope.request_id);
  writer.literal(R"(,"trace_id":)");
  writer.string(envelope.trace_id);
  writer.literal(R"(,"status":)");
  writer.string(envelope.status);
  writer.literal(R"(,"data":)");
  if (envelope.data) {
    write_compact(*envelope.data, writer.flushed());
  } else if (!envelope.data_json.empty()) {
    if (blocks && !envelope.data_json.blocks.empty()) {
      // A document in blocks is a large one: room for all of it at once, not by doubling.
      std::string& whole = writer.flushed();
      std::size_t size = whole.size() + envelope.data_json.text.size() + 512;
      for (const std::string& piece : envelope.data_json.blocks) size += piece.size();
      whole.reserve(size);
    }
    writer.encoded(envelope.data_json.constant);
    writer.encoded(envelope.data_json.text);
    if (blocks) {
      for (const std::string& piece : envelope.data_json.blocks) writer.encoded(piece);
      if (envelope.data_json.more) {
        for (bool done = false; !done;) {
          std::vector<std::string> pieces;
          Result<bool> made = envelope.data_json.more(pieces, SIZE_MAX);
          if (!made) throw std::runtime_error(made.error());
          done = *made;
          for (const std::string& piece : pieces) writer.encoded(piece);
        }
      }
    }
    blocks_at = writer.flushed().size();
  } else {
    writer.literal("null");
  }
  if (envelope.error) {
    const ErrorInfo& error = *envelope.error;
    writer.literal(R"(,"error":{"code":)");
    writer.string(error.code);
    writer.literal(R"(,"message":)");
    writer.string(error.message, error.message_detail);
    if (error.retryable) {
      writer.literal(R"(,"retryable":true,"node":)");
    } else {
      writer.literal(R"(,"retryable":false,"node":)");
    }
    writer.string(error.node);
    writer.literal(R"(,"details":)");
    writer.value(error.details);
    writer.literal("}");
  } else {
    writer.literal(R"(,"error":null)");
  }
  if (envelope.fallback_used) {
    writer.literal(R"(,"fallback_used":true,"cost":)");
  } else {
    writer.literal(R"(,"fallback_used":false,"cost":)");
  }
  if (envelope.duration_ms) {
    writer.literal(R"({"duration_ms":)");
    writer.unsigned_number(*envelope.duration_ms);
    writer.literal("}}");
  } else {
    writer.value(envelope.cost);
    writer.literal("}");
  }
  return blocks_at;
}

}  // namespace

ResponseEnvelope success_response(RequestEnvelope&& request, JsonValue data) {
  ResponseEnvelope envelope;
  envelope.data = std::move(data);
  complete_success(envelope, request);
  return envelope;
}

ResponseEnvelope success_response(RequestEnvelope&& request, EncodedJson&& data) {
  ResponseEnvelope envelope;
  envelope.data_json = std::move(data);
  complete_success(envelope, request);
  return envelope;
}

ResponseEnvelope error_response(RequestEnvelope&& request, const ErrorKind& kind,
                                JsonValue details) {
  return error_envelope(std::move(request.request_id), std::move(request.trace_id), kind, {},
                        std::move(details));
}

ResponseEnvelope error_response(RequestEnvelope&& request, const ErrorKind& kind,
                                std::string_view text, JsonValue details) {
  return error_envelope(std::move(request.request_id), std::move(request.trace_id), kind, text,
                        std::move(details));
}

ResponseEnvelope decode_failure_response(std::string_view failure) {
  return error_envelope("unknown", "unknown", errors::k_invalid_json, failure,
                        JsonValue::object());
}

void encode_response(const ResponseEnvelope& envelope, std::string& out) {
  encode_envelope(envelope, out, true);
}

EncodedAnswer encode_answer_line(ResponseEnvelope&& envelope) {
  EncodedAnswer line;
  if (envelope.data_json.blocks.empty() && !envelope.data_json.more) {
    encode_envelope(envelope, line.text, true);
    line.text.push_back('\n');
    return line;
  }
  const std::size_t blocks_at = encode_envelope(envelope, line.text, false);
  line.tail.assign(line.text, blocks_at);
  line.tail.push_back('\n');
  line.text.resize(blocks_at);
  line.blocks = std::move(envelope.data_json.blocks);
  line.more = std::move(envelope.data_json.more);
  return line;
}

}  // namespace adapter
