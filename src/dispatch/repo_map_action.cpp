#include "dispatch/repo_map_action.hpp"

#include <optional>
#include <utility>

#include "dispatch/confinement.hpp"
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

}  // namespace

void write_repository_map(const StaticIndex& index, std::string& out) {
  out.append(R"({"files":[)");
  for (std::size_t i = 0; i < index.files.size(); ++i) {
    if (i > 0) out.push_back(',');
    const FileEntry& file = index.files[i];
    out.append(R"({"classes":)");
    write_entries(file.classes, out);
    out.append(R"(,"methods":)");
    write_entries(file.methods, out);
    out.append(R"(,"path":)");
    write_json_string(file.path, out);
    out.push_back('}');
  }
  out.append(R"(],"language":)");
  write_json_string(index.language, out);
  out.append(R"(,"root":)");
  write_json_string(index.root, out);
  out.push_back('}');
}

ResponseEnvelope handle_repo_map(RequestEnvelope request) {
  const std::string root = project_root_from_payload(request.payload).value_or(".");
  if (!Confinement::of_process().allows(root)) {
    return error_response(std::move(request), errors::k_path_outside_roots, root);
  }
  Result<StaticIndex> index = build_static_index(root);
  if (!index) return error_response(std::move(request), errors::k_repo_map_failed, index.error());
  std::string document;
  write_repository_map(*index, document);
  return success_response_encoded(std::move(request), std::move(document));
}

}  // namespace adapter
