#include "envelope/response.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace adapter {

namespace {

// Every error envelope is made here; the public constructors differ only in where the parts come
// from. The identifiers are taken over, not copied.
// The identifiers are taken over last, once nothing can throw: an answer to a failure while
// building this one still names the request.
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

}  // namespace

namespace {

// Completes a success whose data is in place; the identifiers are taken over last, since the
// data may have been made from the request.
void complete_success(ResponseEnvelope& envelope, RequestEnvelope& request) {
  envelope.status = "ok";
  envelope.duration_ms = 1;
  envelope.request_id = std::move(request.request_id);
  envelope.trace_id = std::move(request.trace_id);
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

namespace {

// Writes the fixed-shape stretches of an answer into a stack buffer first and appends each in
// one piece: an answer is a few dozen short pieces, and appending them one by one costs more
// than the bytes do. Texts too long for the buffer go straight to `out`.
class PieceWriter {
 public:
  explicit PieceWriter(std::string& out) : out_(out) {}
  ~PieceWriter() { flush(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // A literal's size is known here, so its copy needs no call.
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    if (N - 1 > room()) flush();
    std::memcpy(end_, text, N - 1);
    end_ += N - 1;
  }
  void text(std::string_view text) {
    if (text.empty()) return;  // may have no bytes at all, which memcpy must not be given
    if (text.size() > room()) flush();
    if (text.size() > room()) {
      out_.append(text);
      return;
    }
    std::memcpy(end_, text.data(), text.size());
    end_ += text.size();
  }
  void string(std::string_view text) {
    if (json_string_bound(text) > room()) flush();
    if (json_string_bound(text) > room()) {
      write_json_string(text, out_);
      return;
    }
    end_ = put_json_string(text, end_);
  }
  // One string literal of `head` followed by `tail`. Escapes never span the two, so each is
  // escaped on its own.
  void string(std::string_view head, std::string_view tail) {
    if (tail.empty()) return string(head);
    if (json_string_bound(head) + json_string_bound(tail) > room()) flush();
    if (json_string_bound(head) + json_string_bound(tail) > room()) {
      std::string joined;
      joined.reserve(head.size() + tail.size());
      joined.append(head).append(tail);
      write_json_string(joined, out_);
      return;
    }
    *end_++ = '"';
    end_ = put_json_string_body(head, end_);
    end_ = put_json_string_body(tail, end_);
    *end_++ = '"';
  }
  // Hands `out` over to a writer of its own, e.g. for a tree.
  std::string& flushed() {
    flush();
    return out_;
  }

 private:
  std::size_t room() const { return static_cast<std::size_t>(buffer_ + sizeof buffer_ - end_); }
  void flush() {
    out_.append(buffer_, end_);
    end_ = buffer_;
  }

  std::string& out_;
  char buffer_[1024];
  char* end_ = buffer_;
};

// The small documents of an answer (details, cost) go through the piece writer too; arrays,
// floats and the like, which answers rarely carry there, through the tree writer.
void write_json_value(const JsonValue& value, PieceWriter& writer) {
  if (const JsonValue::Object* members = value.if_object()) {
    writer.literal("{");
    bool first = true;
    for (const auto& [key, member] : *members) {
      if (!first) writer.literal(",");
      first = false;
      writer.string(key);
      writer.literal(":");
      write_json_value(member, writer);
    }
    writer.literal("}");
  } else if (const std::string* text = value.if_string()) {
    writer.string(*text);
  } else if (const std::uint64_t* number = value.if_unsigned()) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *number);
    writer.text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  } else {
    write_compact(value, writer.flushed());
  }
}

}  // namespace

namespace {

// `blocks`: whether data_json.more is written in place or left out; where it belongs is
// returned either way.
std::size_t encode_envelope(const ResponseEnvelope& envelope, std::string& out, bool blocks) {
  std::size_t blocks_at = 0;
  PieceWriter writer(out);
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
    if (blocks && !envelope.data_json.more.empty()) {
      // A document in blocks is a large one: room for all of it at once, not by doubling.
      std::string& whole = writer.flushed();
      std::size_t size = whole.size() + envelope.data_json.text.size() + 512;
      for (const std::string& piece : envelope.data_json.more) size += piece.size();
      whole.reserve(size);
    }
    writer.text(envelope.data_json.constant);
    writer.text(envelope.data_json.text);
    if (blocks) {
      for (const std::string& piece : envelope.data_json.more) writer.text(piece);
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
    write_json_value(error.details, writer);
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
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *envelope.duration_ms);
    writer.text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    writer.literal("}}");
  } else {
    write_json_value(envelope.cost, writer);
    writer.literal("}");
  }  return blocks_at;
}

}  // namespace

void encode_response(const ResponseEnvelope& envelope, std::string& out) {
  encode_envelope(envelope, out, true);
}

std::size_t encode_response_around_blocks(const ResponseEnvelope& envelope, std::string& out) {
  return encode_envelope(envelope, out, false);
}


}  // namespace adapter
