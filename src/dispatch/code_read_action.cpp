/*
 * Answers a request for part of a file: the payload is checked, the path is placed within the
 * allowed roots, a page of lines is read, and the page is written out as JSON. Each stage can end
 * the request with its own error, and the order matters: a faulty payload is refused before the
 * path is looked up, and a path outside the roots before anything is read. The finished document
 * is handed over as an already encoded block.
 */
#include "dispatch/code_read_action.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "dispatch/code_payload.hpp"
#include "files/line_page.hpp"

namespace adapter {

namespace {

std::string page_document(const std::string& path, std::uint64_t start_line, const LinePage& page) {
  // Only an estimate for the reserve: each line counts its bytes plus two quotes and a comma.
  // Escapes can make the text longer, and then out grows.
  std::size_t bytes = 160 + path.size();
  for (const std::string& line : page.lines) bytes += line.size() + 3;
  std::string out;
  out.reserve(bytes);
  JsonWriter writer(out);
  writer.literal(R"({"end_line":)");
  writer.unsigned_number(page.end_line);
  writer.literal(R"(,"lines":[)");
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    if (i > 0) writer.literal(",");
    writer.string(page.lines[i]);
  }
  writer.literal(R"(],"next":)");
  if (page.next) {
    writer.literal(R"({"start_column":)");
    writer.unsigned_number(page.next->column);
    writer.literal(R"(,"start_line":)");
    writer.unsigned_number(page.next->line);
    writer.literal("}");
  } else {
    writer.literal("null");
  }
  writer.literal(R"(,"path":)");
  writer.string(path);
  writer.literal(R"(,"start_column":)");
  writer.unsigned_number(page.start_column);
  writer.literal(R"(,"start_line":)");
  writer.unsigned_number(start_line);
  writer.literal(R"(,"total_lines":)");
  writer.unsigned_number(page.total_lines);
  writer.literal("}");
  writer.flushed();
  return out;
}

}  // namespace

ResponseEnvelope handle_code_read(const ServiceState& service, RequestEnvelope&& request) {
  MemberReader members(request.payload);
  const std::string path = members.required_text("path");
  LinePageRequest wanted;
  wanted.start_line = members.optional_positive("start_line").value_or(1);
  wanted.end_line = members.optional_positive("end_line");
  // After an earlier fault end_line is empty, so this comparison is skipped and the first fault
  // stands.
  if (wanted.end_line && *wanted.end_line < wanted.start_line) {
    members.refuse("end_line", "must not be less than start_line");
  }
  wanted.start_column = members.optional_positive("start_column").value_or(1);
  const std::uint64_t max_bytes =
      members.optional_positive("max_bytes").value_or(k_default_page_bytes);
  // The limit is checked on the 64-bit value, before the cast to size_t could cut it.
  if (max_bytes > k_most_page_bytes) {
    members.refuse("max_bytes", "must be at most " + std::to_string(k_most_page_bytes));
  }
  if (members.fault()) return refuse_member(std::move(request), *members.fault());
  wanted.max_bytes = static_cast<std::size_t>(max_bytes);

  std::optional<Place> place = service.confinement.place_of(path);
  if (!place) return error_response(std::move(request), errors::k_path_outside_roots, path);
  switch (kind_of_place(*place)) {
    case PlaceKind::missing:
      return error_response(std::move(request), errors::k_path_not_found, path);
    case PlaceKind::outside_root:
      return error_response(std::move(request), errors::k_path_outside_roots, path);
    case PlaceKind::regular_file:
    case PlaceKind::directory:
    // Directories and other kinds are not refused here; they go on to read_line_page, whose error
    // becomes the answer.
    case PlaceKind::other:
    case PlaceKind::unknown:
      break;
  }
  Result<LinePage> page = read_line_page(*place, path, wanted);
  if (!page) return error_response(std::move(request), errors::k_read_failed, page.error());
  std::vector<std::string> blocks;
  // Only the answer gets the path as lossy UTF-8; the lookup and the read use it as given.
  blocks.push_back(page_document(to_lossy_utf8(path), wanted.start_line, *page));
  return success_response(std::move(request), EncodedJson{{}, std::move(blocks)});
}

}  // namespace adapter
