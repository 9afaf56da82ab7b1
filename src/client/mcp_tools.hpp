#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "client/edit_view.hpp"
#include "client/service_call.hpp"

namespace adapter {

// Every tool's text is at most max_bytes: by default about 16k tokens, and at most 512 KiB.
inline constexpr std::size_t k_default_max_bytes = 65536;
inline constexpr std::size_t k_largest_max_bytes = 524288;
inline constexpr std::size_t k_smallest_max_bytes = 1024;

// A tool result before it is put into a JSON-RPC message.
struct ToolOutcome {
  std::string text;
  std::optional<std::string> structured_json;  // compact object, for structuredContent
  bool is_error = false;
};

// What the tools of one session share: the service's address, the answers held for their later
// pages because they cannot be asked for twice (a second warm-up reports only what changed since;
// an edit or an undo is not made twice), and the root of the last warm-up, which find_symbol
// searches by default. Thread safe.
class ToolSession {
 public:
  explicit ToolSession(CallSettings settings) : settings_(std::move(settings)) {}
  const CallSettings& settings() const { return settings_; }

  struct WarmupList {
    std::uint64_t id = 0;
    std::string root;
    std::vector<std::string> files;
    std::uint64_t duration_ms = 0;
  };
  // Keeps a list for its later pages (the oldest beyond a few are dropped); returns its id.
  std::uint64_t keep_warmup(WarmupList list);
  std::optional<WarmupList> warmup(std::uint64_t id) const;

  // Keeps the answer of an edit or an undo for its later pages (the oldest beyond a few, or past
  // a bound of their bytes, are dropped; the newest is always kept); returns its id.
  std::uint64_t keep_answer(LongAnswer answer);
  std::shared_ptr<const LongAnswer> answer(std::uint64_t id) const;

  void set_last_root(std::string root);
  std::optional<std::string> last_root() const;

 private:
  struct KeptAnswer {
    std::uint64_t id = 0;
    std::size_t bytes = 0;
    std::shared_ptr<const LongAnswer> answer;
  };

  CallSettings settings_;
  mutable std::mutex mutex_;  // guards what follows
  std::deque<WarmupList> warmups_;
  std::deque<KeptAnswer> answers_;
  std::size_t answer_bytes_ = 0;
  std::uint64_t next_id_ = 1;
  std::optional<std::string> last_root_;
};

// A tool of the bridge, built from one or more of the service's actions.
struct McpTool {
  std::string_view name;  // no dots: harnesses refuse them
  std::string_view title;
  std::span<const std::string_view> actions;  // the service's actions it calls
  std::string_view description;
  bool is_read_only;
  bool is_destructive;
  bool is_idempotent;
  JsonValue (*input_schema)();
  JsonValue (*output_schema)();
  ToolOutcome (*run)(ToolSession& session, const JsonValue& arguments, CallControl& control);
};

// A service action that the bridge deliberately does not offer as a tool, and why.
struct ActionNotOffered {
  std::string_view action;
  std::string_view reason;
};

// Every tool, in the order tools/list gives them.
std::span<const McpTool> mcp_tools();
const McpTool* find_mcp_tool(std::string_view name);

// The service's actions that no tool calls. Together with the tools' actions they are the
// service's whole action table.
std::span<const ActionNotOffered> actions_not_offered();

// Checks the arguments against the tool's input schema, then runs it. A failure of the call or
// of the service is an outcome with is_error, its text saying what to do next.
ToolOutcome run_mcp_tool(const McpTool& tool, ToolSession& session, const JsonValue& arguments,
                         CallControl& control);

}  // namespace adapter
