#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "client/service_call.hpp"

namespace adapter {

// The MCP protocol revisions this bridge speaks, newest first.
inline constexpr std::string_view k_mcp_protocol_versions[] = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};
// A message line longer than this is refused as a parse error and skipped.
inline constexpr std::size_t k_max_mcp_message_bytes = std::size_t{64} << 20;

// A tool of the bridge: one of the service's actions under a name that harnesses accept.
struct McpTool {
  std::string_view name;  // no dots
  std::string_view action;
  std::string_view description;
  bool is_read_only;
  JsonValue (*arguments)();  // the input schema
};

// A service action that the bridge deliberately does not offer as a tool, and why.
struct ActionNotOffered {
  std::string_view action;
  std::string_view reason;
};

// Every tool, in the order tools/list gives them.
std::span<const McpTool> mcp_tools();

// The service's actions that are not tools. Together with the tools they are the service's
// whole action table.
std::span<const ActionNotOffered> actions_not_offered();

// One MCP session over newline-delimited JSON-RPC 2.0: the service's actions as tools, each
// tool call forwarded to the service as one envelope on a connection of its own. Not thread
// safe; messages are handled one at a time, in order.
class McpSession {
 public:
  explicit McpSession(CallSettings settings) : settings_(std::move(settings)) {}

  // The answer line (no line feed) to one message line, or nothing for a line that needs none:
  // a notification, a response, a blank line. Never fails: every fault is a JSON-RPC error.
  std::optional<std::string> handle_line(std::string_view line);

  // The revision agreed at initialize; the newest until then.
  const std::string& protocol_version() const { return protocol_version_; }

 private:
  CallSettings settings_;
  std::string protocol_version_{k_mcp_protocol_versions[0]};
};

// Serves one session from `input_fd` to `output_fd` until end of input; 0 then, 1 when the
// output can no longer be written.
int run_mcp_server(const CallSettings& settings, int input_fd, int output_fd);

}  // namespace adapter
