#include "dispatch/patch_action.hpp"

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "envelope/payload.hpp"
#include "patch/search_replace.hpp"

namespace adapter {

namespace {

// Every patch refusal after validation names the file and the whole search text.
JsonValue patch_details(const std::string& target, const std::string& search) {
  JsonValue details = JsonValue::object();
  details.set("file", target);
  details.set("search_excerpt", search);
  return details;
}

JsonValue patch_document(const PatchOutcome& outcome) {
  JsonValue document = JsonValue::object();
  document.set("backup_file", outcome.backup_file);
  document.set("replacements", outcome.replacements);
  document.set("target_file", outcome.target_file);
  return document;
}

std::string text_or_empty(const JsonValue& block, std::string_view key) {
  const std::string* text = payload_text(block, key);
  return text == nullptr ? std::string() : *text;
}

}  // namespace

std::vector<std::string> patch_target_keys(const RequestEnvelope& request) {
  const std::string* target = payload_text(request.payload, "target");
  if (target == nullptr) return {};
  return {*target};
}

// Losing an attribute or the group is no reason to fail a patch, but someone should hear of it:
// once per process for each, since a file system that keeps none, or a service that is no
// member of the group, would otherwise fill the log with one line a patch.
void report_not_carried_over(std::string_view action, const std::string& file,
                             const CarryOver& lost) {
  static std::atomic<bool> attribute_reported{false};
  static std::atomic<bool> group_reported{false};
  std::string lines;
  if (!lost.attribute.empty() && !attribute_reported.exchange(true)) {
    lines += std::string(action) + ": extended attribute not carried over to " + file + ": " +
             lost.attribute + " (reported once)\n";
  }
  if (!lost.group.empty() && !group_reported.exchange(true)) {
    lines += std::string(action) + ": group not kept on " + file + ": " + lost.group +
             " (reported once)\n";
  }
  if (lines.empty()) return;
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
}

// The checks run in this order and the first one that fails answers, so a request with several
// faults always gets the same refusal.
ResponseEnvelope handle_patch_apply(const ServiceState& service, RequestEnvelope&& request) {
  const JsonValue& payload = request.payload;
  const std::string* target_text = payload_text(payload, "target");
  if (target_text == nullptr) {
    return error_response(std::move(request), errors::k_missing_patch_target);
  }
  const JsonValue::Array* blocks = payload_array(payload, "search_replace_blocks");
  if (blocks == nullptr || blocks->empty()) {
    return error_response(std::move(request), errors::k_missing_patch_blocks);
  }
  // Only the first block is applied; later ones are ignored even when it misses.
  const std::string target = *target_text;
  const std::string search = text_or_empty(blocks->front(), "search");
  const std::string replace = text_or_empty(blocks->front(), "replace");
  const bool force_conflict = payload_bool(payload, "force_patch_conflict").value_or(false);

  // An empty search is refused before the conflict flag is looked at.
  if (search.empty()) return error_response(std::move(request), errors::k_empty_search);
  if (force_conflict) {
    return error_response(std::move(request), errors::k_patch_conflict,
                          patch_details(target, search));
  }

  const Confinement& confinement = service.confinement;
  std::optional<Place> file = confinement.place_of(target);
  if (!file) return error_response(std::move(request), errors::k_path_outside_roots, target);
  const std::string backup_text = backup_path_of(target);
  std::optional<Place> backup = confinement.place_of(backup_text);
  if (!backup) {
    return error_response(std::move(request), errors::k_path_outside_roots, backup_text);
  }
  Result<PatchOutcome> outcome = apply_search_replace(
      service.patch_locks, PatchTarget{target, std::move(*file), std::move(*backup)}, search,
      replace);
  if (outcome) report_not_carried_over("patch.apply", target, outcome->not_carried_over);
  if (!outcome) {
    return error_response(std::move(request), errors::k_patch_apply_failed, outcome.error(),
                          patch_details(target, search));
  }
  if (outcome->replacements == 0) {
    return error_response(std::move(request), errors::k_search_miss, patch_details(target, search));
  }
  return success_response(std::move(request), patch_document(*outcome));
}

}  // namespace adapter
