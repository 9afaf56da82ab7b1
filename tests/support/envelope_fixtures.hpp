#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/confinement.hpp"
#include "dispatch/service_state.hpp"
#include "dispatch/warmed_up_flag.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"
#include "support/test_pool.hpp"
#include "support/test_settings.hpp"

// Shared by the tests only; nothing in the library includes this.
namespace adapter::testing_support {

// What the handlers share, made for one test: its own warm-up flag, closed or open as asked, its
// own registry and patch locks, paths confined to `roots` (unconfined when empty), so that no
// test leaks into the next; the tests' one worker pool.
class TestService {
 public:
  explicit TestService(bool warmed_up = false, std::string_view roots = "",
                       std::size_t answer_window = 0)
      : warmed_up_(warmed_up), confinement_(roots), state_{warmed_up_,         confinement_,
                                                           warmup_snapshot_,   patch_locks_,
                                                           test_worker_pool(), budget_,
                                                           answer_window,      k_test_walk_bound,
                                                           walk_descriptors_} {}
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  const ServiceState& state() const { return state_; }
  WarmedUpFlag& warmed_up() { return warmed_up_; }

 private:
  WarmedUpFlag warmed_up_;
  Confinement confinement_;
  WarmupSnapshot warmup_snapshot_{k_test_registry_bytes};
  PatchLocks patch_locks_;
  MemoryBudget budget_{std::size_t{1} << 30};
  DescriptorAllowance walk_descriptors_{256};
  ServiceState state_;
};

// An accepted request with the identifiers r-1 and t-1.
inline RequestEnvelope make_request(std::string action, JsonValue payload = JsonValue::object()) {
  RequestEnvelope request;
  request.version = "v0";
  request.request_id = "r-1";
  request.trace_id = "t-1";
  request.source = "test";
  request.target = "repo";
  request.action = std::move(action);
  request.payload = std::move(payload);
  return request;
}

inline std::string encoded(const ResponseEnvelope& envelope) {
  std::string bytes;
  encode_response(envelope, bytes);
  return bytes;
}

// A text as a JSON string literal, quotes included.
inline std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// The answer line for r-1/t-1 around a data document or an error object.
inline std::string ok_line(std::string_view data_json) {
  std::string line = R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"ok","data":)";
  line.append(data_json).append(R"(,"error":null,"fallback_used":false,"cost":{"duration_ms":1}})");
  return line;
}
inline std::string error_line(std::string_view error_json) {
  std::string line =
      R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error","data":null,"error":)";
  line.append(error_json).append(R"(,"fallback_used":false,"cost":{"duration_ms":0}})");
  return line;
}

// The answers to an action that names no operation, and to a gated action before a warm-up.
inline std::string unsupported_line() {
  return error_line(
      R"({"code":"ADAPTER_ROUTE_FAILED","message":"unsupported action","retryable":true,)"
      R"("node":"Adapter","details":{}})");
}
inline std::string precondition_line(std::string_view action) {
  return error_line(
      std::string(R"({"code":"COMMON_PRECONDITION_REQUIRED","message":"method requires warmup )"
                  R"(before use","retryable":false,"node":"Adapter","details":{"action":")") +
      std::string(action) +
      R"(","example":{"action":"system.warmup","payload":{"project_root":"<project-root>"}},)"
      R"("next_action":"system.warmup"}})");
}

// The catalogue's "methods" array as clients receive it: table order, members sorted.
inline constexpr std::string_view k_methods_json =
    R"([{"action":"system.health","available":true,"category":"system",)"
    R"("description":"service health and capability listing","requires_warmup":false},)"
    R"({"action":"system.warmup","available":true,"category":"system",)"
    R"("description":"preheat runtime and semantic index","requires_warmup":false},)"
    R"({"action":"repo.map","available":true,"category":"context",)"
    R"("description":"repository skeleton map","requires_warmup":false},)"
    R"({"action":"symbol.lookup","available":true,"category":"context",)"
    R"j("description":"symbol resolution (LSP preferred)","requires_warmup":true},)j"
    R"({"action":"symbol.lookup.static","available":true,"category":"context",)"
    R"("description":"symbol resolution from static index","requires_warmup":true},)"
    R"({"action":"symbol.resolve","available":true,"category":"context",)"
    R"("description":"canonical symbol resolve alias","requires_warmup":true},)"
    R"({"action":"patch.apply","available":true,"category":"edit",)"
    R"("description":"apply search/replace patch","requires_warmup":false},)"
    R"({"action":"graph.calls","available":true,"category":"graph",)"
    R"("description":"call graph query","requires_warmup":true}])";

inline constexpr std::string_view k_summary_json =
    R"({"requires_warmup_methods":4,"total_methods":8})";

}  // namespace adapter::testing_support
