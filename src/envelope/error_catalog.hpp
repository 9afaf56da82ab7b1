#pragma once

#include <string_view>

namespace adapter {

// Every error an envelope can carry, with its fixed message (or the prefix that a formatted
// message starts with), retry hint and stage. Handlers name a row; they never spell a code,
// message or node themselves.
struct ErrorKind {
  std::string_view code;
  std::string_view message;
  bool retryable;
  std::string_view node;
};

namespace errors {

inline constexpr std::string_view k_node_adapter = "Adapter";
inline constexpr std::string_view k_node_analyze = "Analyze";
inline constexpr std::string_view k_node_execute = "Execute";

// The two codes that most rows share.
inline constexpr std::string_view k_code_bad_request = "COMMON_BAD_REQUEST";
inline constexpr std::string_view k_code_internal = "COMMON_INTERNAL";

inline constexpr ErrorKind k_invalid_json{k_code_bad_request, "invalid json request: ", false,
                                          k_node_adapter};
inline constexpr ErrorKind k_unsupported_version{k_code_bad_request, "unsupported version: ",
                                                 false, k_node_adapter};
// A handler that could not finish (out of memory, a broken invariant); the text says why.
inline constexpr ErrorKind k_internal_failure{k_code_internal, "", true, k_node_adapter};
// Only with VEXA_ADAPTER_ROOTS set; the text is the path as the client named it.
inline constexpr ErrorKind k_path_outside_roots{k_code_bad_request,
                                                "path outside VEXA_ADAPTER_ROOTS: ", false,
                                                k_node_adapter};
inline constexpr ErrorKind k_route_failed{"ADAPTER_ROUTE_FAILED", "unsupported action", true,
                                          k_node_adapter};
inline constexpr ErrorKind k_precondition_required{
    "COMMON_PRECONDITION_REQUIRED", "method requires warmup before use", false, k_node_adapter};
inline constexpr ErrorKind k_warmup_root_required{
    k_code_bad_request, "system.warmup requires explicit project_root/path", false,
    k_node_adapter};
inline constexpr ErrorKind k_warmup_failed{k_code_internal, "system.warmup failed: ", true,
                                           k_node_adapter};
inline constexpr ErrorKind k_repo_map_failed{k_code_internal, "repo.map failed: ", true,
                                             k_node_adapter};
inline constexpr ErrorKind k_missing_symbol{k_code_bad_request, "missing payload.symbol", false,
                                            k_node_adapter};
inline constexpr ErrorKind k_lsp_timeout{"VEXA_LSP_TIMEOUT", "simulated lsp timeout", true,
                                         k_node_analyze};
inline constexpr ErrorKind k_symbol_lookup_failed{k_code_internal, "symbol.lookup failed: ",
                                                  true, k_node_adapter};
inline constexpr ErrorKind k_symbol_not_found{"VEXA_SYMBOL_NOT_FOUND", "symbol not found", false,
                                              k_node_analyze};
inline constexpr ErrorKind k_missing_patch_target{k_code_bad_request, "missing payload.target",
                                                  false, k_node_adapter};
inline constexpr ErrorKind k_missing_patch_blocks{
    k_code_bad_request, "missing payload.search_replace_blocks[0]", false, k_node_adapter};
inline constexpr ErrorKind k_empty_search{k_code_bad_request, "empty search pattern", false,
                                          k_node_adapter};
inline constexpr ErrorKind k_patch_conflict{"TESSMEND_CONFLICT", "simulated patch conflict", false,
                                            k_node_execute};
inline constexpr ErrorKind k_patch_apply_failed{"TESSMEND_APPLY_FAILED", "patch apply failed: ",
                                                true, k_node_execute};
inline constexpr ErrorKind k_search_miss{"TESSMEND_SEARCH_MISS",
                                         "search block not found in target file", false,
                                         k_node_execute};

// The extension actions' own. A member of a code.* payload of the wrong type; the text names it.
inline constexpr ErrorKind k_bad_member{k_code_bad_request, "invalid payload member: ", false,
                                        k_node_adapter};
// code.edit; each names the edit and its file in its details. The messages of the first two are
// their causes alone.
inline constexpr ErrorKind k_edit_ambiguous{"ADAPTER_EDIT_AMBIGUOUS", "", false, k_node_execute};
inline constexpr ErrorKind k_edit_miss{"ADAPTER_EDIT_MISS", "", false, k_node_execute};
inline constexpr ErrorKind k_edit_failed{"ADAPTER_EDIT_FAILED", "edit failed: ", true,
                                         k_node_execute};
// code.undo.
inline constexpr ErrorKind k_undo_not_held{"ADAPTER_UNDO_NOT_HELD", "transaction no longer held",
                                           false, k_node_execute};
inline constexpr ErrorKind k_undo_conflict{
    "ADAPTER_UNDO_CONFLICT", "files changed since the transaction", false, k_node_execute};
inline constexpr ErrorKind k_undo_failed{"ADAPTER_UNDO_FAILED", "undo failed: ", true,
                                         k_node_execute};

// The code.* actions that read: a path that names nothing (the text is the path as given), a
// walk that could not be made, and a file that could not be read.
inline constexpr ErrorKind k_path_not_found{"ADAPTER_PATH_NOT_FOUND", "path not found: ", false,
                                            k_node_adapter};
inline constexpr ErrorKind k_scan_failed{"ADAPTER_SCAN_FAILED", "scan failed: ", true,
                                         k_node_adapter};
inline constexpr ErrorKind k_read_failed{"ADAPTER_READ_FAILED", "read failed: ", true,
                                         k_node_adapter};

}  // namespace errors
}  // namespace adapter
