// libFuzzer target for the code.edit payload's decoding. The input is a JSON text; one that
// decodes is read as a payload. A payload is either refused naming a member, whose text starts
// with that member, or read into edits that each have a file, a non-empty search and a positive
// count; and it is read the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/json_reader.hpp"
#include "dispatch/edit_action.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  adapter::Result<adapter::JsonValue> payload =
      adapter::decode_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return -1;
  const auto decoded = adapter::decode_edit_payload(*payload);
  const auto again = adapter::decode_edit_payload(*payload);
  if (decoded.index() != again.index()) finding("read two ways");
  if (const auto* fault = std::get_if<adapter::MemberFault>(&decoded)) {
    if (fault->member.empty() || !fault->text.starts_with(fault->member + " ")) {
      finding("a refusal that does not name its member", fault->text);
    }
    if (std::get<adapter::MemberFault>(again).text != fault->text) finding("refused two ways");
    return 0;
  }
  const auto& read = std::get<adapter::EditPayload>(decoded);
  if (read.edits.empty() || read.edits.size() > adapter::k_most_edits) finding("edit count");
  for (const auto& edit : read.edits) {
    if (edit.file.empty() || edit.search.empty()) finding("an empty file or search");
    if (!edit.occurrences.all && edit.occurrences.count == 0) finding("a count of none");
  }
  return 0;
}
