#include "dispatch/repo_map_action.hpp"

#include <optional>
#include <string_view>
#include <vector>
#include <utility>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "envelope/payload.hpp"

namespace adapter {

namespace {

void write_entries(const std::vector<MethodEntry>& entries, JsonWriter& writer) {
  writer.literal("[");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) writer.literal(",");
    const MethodEntry& entry = entries[i];
    writer.literal(R"({"line":)");
    writer.unsigned_number(entry.line);
    writer.literal(R"(,"name":)");
    writer.string(entry.name);
    writer.literal(R"(,"signature":)");
    writer.string(entry.signature);
    writer.literal("}");
  }
  writer.literal("]");
}

void write_file(const FileEntry& file, JsonWriter& writer) {
  writer.literal(R"({"classes":)");
  write_entries(file.classes, writer);
  writer.literal(R"(,"methods":)");
  write_entries(file.methods, writer);
  writer.literal(R"(,"path":)");
  writer.string(file.path);
  writer.literal("}");
}

void write_tail(std::string_view language, std::string_view root, JsonWriter& writer) {
  writer.literal(R"(],"language":)");
  writer.string(language);
  writer.literal(R"(,"root":)");
  writer.string(root);
  writer.literal("}");
}

constexpr char k_head[] = R"({"files":[)";

// The document of a whole tree runs to tens of megabytes. Written in blocks of about this size,
// it never needs the copy a growing string makes when it doubles.
constexpr std::size_t k_block_bytes = std::size_t{1} << 20;

}  // namespace

void write_repository_map(const StaticIndex& index, std::string& out) {
  JsonWriter writer(out);
  writer.literal(k_head);
  for (std::size_t i = 0; i < index.files.size(); ++i) {
    if (i > 0) writer.literal(",");
    write_file(index.files[i], writer);
  }
  write_tail(index.language, index.root, writer);
}

ResponseEnvelope handle_repo_map(const ServiceState& service, RequestEnvelope&& request) {
  const std::string root = project_root_from_payload(request.payload).value_or(".");
  std::optional<Place> place = service.confinement.place_of(root);
  if (!place) return error_response(std::move(request), errors::k_path_outside_roots, root);
  // Each file is written as soon as the walk order reaches it, so the whole index is never held.
  std::vector<std::string> blocks(1);
  blocks.back().append(k_head);
  bool first = true;
  const WalkRoot walk_root{root, std::move(*place), service.walk_bound};
  Result<void> built = for_each_indexed_file(walk_root, [&](FileEntry&& file) {
    if (blocks.back().size() >= k_block_bytes) blocks.emplace_back();
    // One writer per file, so that the block's size is up to date before the next file.
    JsonWriter writer(blocks.back());
    if (!first) writer.literal(",");
    first = false;
    write_file(file, writer);
  }, service.pool);
  if (!built) return error_response(std::move(request), errors::k_repo_map_failed, built.error());
  {
    JsonWriter writer(blocks.back());
    write_tail(k_index_language, to_lossy_utf8(root), writer);
  }
  return success_response(std::move(request), EncodedJson{{}, std::move(blocks)});
}

}  // namespace adapter
