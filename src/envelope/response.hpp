#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "answer/answer.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "envelope/error_catalog.hpp"
#include "envelope/request.hpp"

namespace adapter {

// Written with its five keys in this declared order; the message is `message` followed by
// `message_detail`. Code, node and the fixed part of the message view the catalogue's rows,
// which live for the whole process, so that an error answer copies no text it need not.
struct ErrorInfo {
  std::string_view code;
  std::string_view message;
  std::string message_detail;
  bool retryable = false;
  std::string_view node;
  JsonValue details = JsonValue::object();
};

// A JSON text already in the compact encoding (objects sorted, no white space), which an answer
// carries and writes as it is: `constant`, then `text`, then each of `blocks`, then what `more`
// makes. Large documents are written straight from their records in blocks, so they need
// neither a tree nor a joined copy; one too large to hold is made by `more` as it is sent.
// `constant` is for a text that outlives every answer (one written once for the process), which
// then needs no copy either.
struct EncodedJson {
  std::string text;
  std::vector<std::string> blocks;
  std::string_view constant = {};
  AnswerRefill more = {};

  bool empty() const { return constant.empty() && text.empty() && blocks.empty() && !more; }
};

// Written with its eight keys in this declared order; `data` and `error` absent are null.
// `data_json`, when not empty, is the data already encoded: it is written as it is where `data`
// is absent, so that a handler whose document is mostly fixed need not build a tree for it.
// `cost` is written as {"duration_ms":N} when `duration_ms` is set, which the constructors do,
// and as the tree in `cost` otherwise.
struct ResponseEnvelope {
  std::string_view version{k_protocol_version};
  std::string request_id;
  std::string trace_id;
  std::string_view status;
  std::optional<JsonValue> data;
  EncodedJson data_json;
  std::optional<ErrorInfo> error;
  bool fallback_used = false;
  std::optional<std::uint64_t> duration_ms;
  JsonValue cost;
};

// The constructors keep only the request's two identifiers, which they take over as their last
// step: a request whose answer failed to be built still has them.
ResponseEnvelope success_response(RequestEnvelope&& request, JsonValue data);
ResponseEnvelope success_response(RequestEnvelope&& request, EncodedJson&& data);
// A catalogue row with its fixed message, or with `text` appended to its prefix.
ResponseEnvelope error_response(RequestEnvelope&& request, const ErrorKind& kind,
                                JsonValue details = JsonValue::object());
ResponseEnvelope error_response(RequestEnvelope&& request, const ErrorKind& kind,
                                std::string_view text, JsonValue details = JsonValue::object());
// Any text that is not itself a JSON value; without it a std::string would convert equally well
// to the text and to the details.
template <typename Text>
  requires std::convertible_to<const Text&, std::string_view> &&
           (!std::same_as<std::remove_cvref_t<Text>, JsonValue>)
ResponseEnvelope error_response(RequestEnvelope&& request, const ErrorKind& kind, const Text& text,
                                JsonValue details = JsonValue::object()) {
  return error_response(std::move(request), kind, std::string_view(text), std::move(details));
}

// The answer to a line that did not decode: it has no request, so both identifiers are
// "unknown". `failure` is the decoder's text.
ResponseEnvelope decode_failure_response(std::string_view failure);

// Appends the compact encoding of the envelope to `out`, without a line break. A document's
// `more` is made here, whole; should it fail, this throws std::runtime_error with its text.
void encode_response(const ResponseEnvelope& envelope, std::string& out);

// The envelope as its answer line, line feed included: the same bytes, with the data's blocks
// and refill handed over in place, for a gather write that sends them from where they are and
// makes the rest as the client takes it. The line feed ends the last piece rather than going
// out on its own: written separately, Nagle's algorithm and the peer's delayed acknowledgement
// can hold it back for tens of milliseconds.
EncodedAnswer encode_answer_line(ResponseEnvelope&& envelope);

}  // namespace adapter
