// libFuzzer target for the request decoder. Any input must decode or fail with a positioned
// text, without a crash, an overread or unbounded work; an accepted line must write back to JSON
// that decodes to the same envelope and tree, and answer with an envelope that decodes too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/json_reader.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// "… at line L column C" with C never past the end of the text.
void check_failure_text(std::string_view text, std::size_t size) {
  const std::size_t at = text.rfind(" column ");
  if (at == std::string_view::npos || text.find(" at line ") == std::string_view::npos) {
    finding("failure text without a position", text);
  }
  const std::string column(text.substr(at + 8));
  if (column.empty() || column.find_first_not_of("0123456789") != std::string::npos) {
    finding("failure text with a malformed column", text);
  }
  if (std::stoull(column) > size) finding("column past the end of the line", text);
}

void check_tree_round_trip(const adapter::JsonValue& tree) {
  const std::string written = adapter::to_compact_json(tree);
  adapter::Result<adapter::JsonValue> again = adapter::decode_json(written);
  if (!again) finding("written tree does not decode", again.error());
  if (!(*again == tree)) finding("written tree decodes to another tree", written);
  if (adapter::to_compact_json(*again) != written) finding("tree writes differently", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  adapter::Result<adapter::RequestEnvelope> envelope = adapter::decode_request(line);
  // The JSON reader alone must hold to the same rules on the same bytes.
  adapter::Result<adapter::JsonValue> tree = adapter::decode_json(line);
  if (!tree) check_failure_text(tree.error(), size);
  // Skipping a value checks it as reading it does, with the same texts and positions.
  adapter::JsonReader skipper(line);
  const bool skipped = skipper.skip_value() && skipper.read_end();
  const std::string skip_error = skipper.take_error();
  if (skipped != tree.has_value() || (!skipped && skip_error != tree.error())) {
    finding("skipping differs from reading", skip_error);
  }
  // A deferred decode checks payload and meta without building them: it must accept and refuse
  // the same lines with the same texts, and build the same trees once asked to.
  adapter::Result<adapter::RequestEnvelope> deferred =
      adapter::decode_request(line, adapter::Trees::deferred);
  if (deferred.has_value() != envelope.has_value()) {
    finding("deferred decode decides differently", envelope ? deferred.error() : envelope.error());
  }
  if (!envelope) {
    check_failure_text(envelope.error(), size);
    if (deferred.error() != envelope.error()) {
      finding("deferred decode fails differently", deferred.error());
    }
    return 0;
  }
  adapter::build_deferred_trees(*deferred);
  if (!(deferred->payload == envelope->payload) || !(deferred->meta == envelope->meta)) {
    finding("deferred decode builds other trees", line);
  }
  if (!tree) finding("an accepted envelope is not a JSON text", tree.error());
  check_tree_round_trip(*tree);

  std::string written;
  adapter::write_compact(*envelope, written);
  // Only valid UTF-8 reaches the decoder in service; then every answer is valid UTF-8 too.
  const bool valid_input = adapter::is_valid_utf8(line);
  if (valid_input && !adapter::is_valid_utf8(written))
    finding("envelope writes invalid UTF-8", written);
  adapter::Result<adapter::RequestEnvelope> again = adapter::decode_request(written);
  if (!again) finding("written envelope does not decode", again.error());
  std::string rewritten;
  adapter::write_compact(*again, rewritten);
  if (rewritten != written) finding("envelope writes differently", rewritten);
  check_tree_round_trip(envelope->payload);
  if (envelope->meta) check_tree_round_trip(*envelope->meta);

  adapter::JsonValue answer_data = envelope->payload;
  adapter::ResponseEnvelope answer =
      adapter::success_response(std::move(*envelope), std::move(answer_data));
  std::string bytes;
  adapter::encode_response(answer, bytes);
  if (bytes.find('\n') != std::string::npos || bytes.find('\r') != std::string::npos) {
    finding("answer spans lines", bytes);
  }
  adapter::Result<adapter::JsonValue> decoded_answer = adapter::decode_json(bytes);
  if (!decoded_answer) finding("answer is not JSON", decoded_answer.error());
  if (valid_input && !adapter::is_valid_utf8(bytes)) finding("answer is not UTF-8", bytes);
  return 0;
}
