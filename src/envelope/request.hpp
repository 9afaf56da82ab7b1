#pragma once

// envelope: the protocol's request and response envelopes, the error catalogue and the payload
// field rules; it uses base alone and knows no action, handler or socket.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace adapter {

// The one protocol version: requests name it and answers carry it.
inline constexpr std::string_view k_protocol_version = "v0";

// One decoded request line. The fields are in their declared order, which is also the order of
// the array form and the order in which a missing field is reported.
struct RequestEnvelope {
  std::string version;
  std::string request_id;
  std::string trace_id;
  std::optional<std::string> session_id;
  std::string source;
  std::string target;
  std::string action;
  JsonValue payload;
  std::optional<JsonValue> meta;
  // Set only by a deferred decode: the checked text of `payload` and of a non-null `meta`,
  // whose trees are not built until build_deferred_trees(). They point into the decoded line
  // and are valid only as long as it is.
  std::string_view payload_json;
  std::string_view meta_json;
};

// Whether decode_request builds the trees of `payload` and `meta`. Most answers never read
// them, and a tree costs several times what checking its text does.
enum class Trees { built, deferred };

// Decodes one request line (valid UTF-8, line ending removed). On failure the error is the
// reader's description followed by " at line 1 column N", without the "invalid json request: "
// prefix that the pipeline adds.
Result<RequestEnvelope> decode_request(std::string_view line, Trees trees = Trees::built);
// The same into `out`, a default envelope, for a caller that keeps the envelope where it is:
// moving one costs a copy of each of its texts.
Result<void> decode_request(std::string_view line, Trees trees, RequestEnvelope& out);

// Builds the trees a deferred decode left as text, while the line is still alive, and forgets
// the texts. Does nothing to an envelope decoded with its trees built.
void build_deferred_trees(RequestEnvelope& envelope);

// An upper bound of the bytes that build_deferred_trees takes for the envelope's trees. Texts
// too short for their trees to pass `small` are not measured, and give at most `small`.
std::size_t deferred_tree_bytes(const RequestEnvelope& envelope, std::size_t small);

// The envelope as one compact JSON object with its nine fields in declared order, an absent
// `session_id` or `meta` as null. Decoding the result gives the same envelope back.
void write_compact(const RequestEnvelope& envelope, std::string& out);

}  // namespace adapter
