#include "dispatch/repo_map_action.hpp"

#include <optional>
#include <string_view>
#include <vector>
#include <utility>

#include "base/text.hpp"
#include "envelope/payload.hpp"

namespace adapter {

namespace {

void write_entries(const std::vector<MethodEntry>& entries, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    const MethodEntry& entry = entries[i];
    out.append(R"({"line":)");
    write_json_unsigned(entry.line, out);
    out.append(R"(,"name":)");
    write_json_string(entry.name, out);
    out.append(R"(,"signature":)");
    write_json_string(entry.signature, out);
    out.push_back('}');
  }
  out.push_back(']');
}

void write_file(const FileEntry& file, std::string& out) {
  out.append(R"({"classes":)");
  write_entries(file.classes, out);
  out.append(R"(,"methods":)");
  write_entries(file.methods, out);
  out.append(R"(,"path":)");
  write_json_string(file.path, out);
  out.push_back('}');
}

void write_tail(std::string_view language, std::string_view root, std::string& out) {
  out.append(R"(],"language":)");
  write_json_string(language, out);
  out.append(R"(,"root":)");
  write_json_string(root, out);
  out.push_back('}');
}

constexpr std::string_view k_head = R"({"files":[)";

// The document of a whole tree runs to tens of megabytes. Written in blocks of about this size,
// it never needs the copy a growing string makes when it doubles.
constexpr std::size_t k_block_bytes = std::size_t{1} << 20;

}  // namespace

void write_repository_map(const StaticIndex& index, std::string& out) {
  out.append(k_head);
  for (std::size_t i = 0; i < index.files.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_file(index.files[i], out);
  }
  write_tail(index.language, index.root, out);
}

ResponseEnvelope handle_repo_map(const ServiceState& service, RequestEnvelope&& request) {
  const std::string root = project_root_from_payload(request.payload).value_or(".");
  const Confinement& confinement = service.confinement;
  if (!confinement.allows(root)) {
    return error_response(std::move(request), errors::k_path_outside_roots, root);
  }
  // Each file is written as soon as the walk order reaches it, so the whole index is never held.
  std::vector<std::string> blocks(1);
  blocks.back().append(k_head);
  bool first = true;
  Result<void> built = for_each_indexed_file(root, [&](FileEntry&& file) {
    if (blocks.back().size() >= k_block_bytes) blocks.emplace_back();
    if (!first) blocks.back().push_back(',');
    first = false;
    write_file(file, blocks.back());
  }, confinement.link_check());
  if (!built) return error_response(std::move(request), errors::k_repo_map_failed, built.error());
  write_tail(k_index_language, to_lossy_utf8(root), blocks.back());
  return success_response(std::move(request), EncodedJson{{}, std::move(blocks)});
}

}  // namespace adapter
