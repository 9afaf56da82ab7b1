#include "client/mcp_server.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "base/json_reader.hpp"

namespace adapter {

namespace {

constexpr std::string_view k_server_name = "vexa_call";
constexpr std::string_view k_server_version = "0.1.0";
// Tool results carry structuredContent from this revision on; older clients get text only.
constexpr std::string_view k_structured_content_since = "2025-06-18";

constexpr int k_parse_error = -32700;
constexpr int k_invalid_request = -32600;
constexpr int k_method_not_found = -32601;
constexpr int k_invalid_params = -32602;

struct RpcError {
  int code;
  std::string message;
};

using Reply = std::variant<JsonValue, RpcError>;

using Properties = std::vector<std::pair<std::string, JsonValue>>;

JsonValue property(std::string_view type, std::string_view description) {
  JsonValue schema = JsonValue::object();
  schema.set("type", type);
  schema.set("description", description);
  return schema;
}

JsonValue object_schema(Properties properties, std::vector<std::string_view> required = {}) {
  JsonValue schema = JsonValue::object();
  schema.set("type", "object");
  JsonValue& members = schema.set("properties", JsonValue::object());
  for (auto& [name, member] : properties) members.set(name, std::move(member));
  if (!required.empty()) {
    JsonValue& names = schema.set("required", JsonValue::array());
    for (const std::string_view name : required) names.push_back(name);
  }
  return schema;
}

Properties root_properties() {
  return {
      {"path", property("string",
                        "Project root directory, used as given (a relative path is relative to "
                        "the service's working directory). Takes precedence over project_root.")},
      {"project_root", property("string", "Project root directory, used when path is absent.")},
  };
}

JsonValue symbol_property() {
  return property("string",
                  "Exact, case-sensitive name of a class, interface, enum, record or "
                  "method.");
}

JsonValue no_arguments() { return object_schema({}); }

JsonValue warmup_arguments() {
  JsonValue schema = object_schema(root_properties());
  // One of the two members names the root; the service refuses a warm-up without it.
  JsonValue& either = schema.set("anyOf", JsonValue::array());
  either.push_back(object_schema({}, {"path"}));
  either.push_back(object_schema({}, {"project_root"}));
  return schema;
}

JsonValue repo_map_arguments() { return object_schema(root_properties()); }

JsonValue symbol_arguments() {
  Properties properties = root_properties();
  properties.emplace_back("symbol", symbol_property());
  return object_schema(std::move(properties), {"symbol"});
}

JsonValue symbol_lookup_arguments() {
  Properties properties = root_properties();
  properties.emplace_back("symbol", symbol_property());
  properties.emplace_back("force_lsp_timeout",
                          property("boolean",
                                   "Testing switch: fail at once with a simulated language-server "
                                   "time-out (VEXA_LSP_TIMEOUT)."));
  return object_schema(std::move(properties), {"symbol"});
}

JsonValue graph_calls_arguments() {
  JsonValue depth = property("integer", "How many call levels to follow (default 1).");
  depth.set("minimum", 0);
  return object_schema({{"symbol", symbol_property()}, {"depth", std::move(depth)}}, {"symbol"});
}

JsonValue patch_apply_arguments() {
  JsonValue search = property("string", "Literal text to find, byte for byte; not empty.");
  search.set("minLength", 1);
  JsonValue block = object_schema(
      {{"search", std::move(search)},
       {"replace", property("string", "Text to put in its place (default empty: delete).")}},
      {"search"});
  JsonValue blocks = property("array",
                              "Search/replace blocks; only the first one is applied, to every "
                              "non-overlapping occurrence, left to right.");
  blocks.set("items", std::move(block));
  blocks.set("minItems", 1);
  return object_schema({{"target", property("string",
                                            "File to patch, used as given (not joined to a project "
                                            "root).")},
                        {"search_replace_blocks", std::move(blocks)},
                        {"force_patch_conflict",
                         property("boolean",
                                  "Testing switch: answer a simulated TESSMEND_CONFLICT without "
                                  "touching the file.")}},
                       {"target", "search_replace_blocks"});
}

// The tools are the service's actions under names that harnesses accept (no dots).
constexpr McpTool k_tools[] = {
    {"system_health", "system.health",
     "Health of vexa_adapter and the actions it offers, with whether a warm-up has run.", true,
     no_arguments},
    {"system_warmup", "system.warmup",
     "Scan a project root for Java files and list those changed since the previous warm-up of "
     "that root. Run it once before symbol_lookup, symbol_lookup_static, symbol_resolve and "
     "graph_calls, which are refused until then.",
     true, warmup_arguments},
    {"repo_map", "repo.map",
     "Skeleton map of a Java repository: its files with their classes and methods.", true,
     repo_map_arguments},
    {"symbol_lookup", "symbol.lookup",
     "Find where a class or method is declared, by exact name (language server preferred, "
     "static index otherwise). Needs a prior system_warmup.",
     true, symbol_lookup_arguments},
    {"symbol_lookup_static", "symbol.lookup.static",
     "Find where a class or method is declared, by exact name, in the static index. Needs a "
     "prior system_warmup.",
     true, symbol_arguments},
    {"symbol_resolve", "symbol.resolve",
     "Resolve a class or method name to its declaration; the same as symbol_lookup_static. "
     "Needs a prior system_warmup.",
     true, symbol_arguments},
    {"graph_calls", "graph.calls",
     "Calls made from a symbol, to a given depth. Needs a prior system_warmup.", true,
     graph_calls_arguments},
    {"patch_apply", "patch.apply",
     "Replace a literal search text in one file, keeping the old content beside it as "
     "TARGET.tessmend.bak. Fails with TESSMEND_SEARCH_MISS when the text does not occur.",
     false, patch_apply_arguments},
};

// The service's actions that are deliberately not tools, each with why. With k_tools they make
// up the service's whole action table, as a test checks: a new action is a tool or a row here.
constexpr std::array<ActionNotOffered, 0> k_actions_not_offered{};

const McpTool* find_tool(std::string_view name) {
  for (const McpTool& tool : k_tools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

JsonValue tool_list() {
  JsonValue tools = JsonValue::array();
  for (const McpTool& tool : k_tools) {
    JsonValue entry = JsonValue::object();
    entry.set("name", tool.name);
    entry.set("description", tool.description);
    entry.set("inputSchema", tool.arguments());
    entry.set("annotations", JsonValue::object()).set("readOnlyHint", tool.is_read_only);
    tools.push_back(std::move(entry));
  }
  JsonValue result = JsonValue::object();
  result.set("tools", std::move(tools));
  return result;
}

JsonValue text_result(std::string text, bool is_error) {
  JsonValue result = JsonValue::object();
  JsonValue& content = result.set("content", JsonValue::array());
  JsonValue block = JsonValue::object();
  block.set("type", "text");
  block.set("text", std::move(text));
  content.push_back(std::move(block));
  if (is_error) result.set("isError", true);
  return result;
}

bool is_supported_version(std::string_view version) {
  for (const std::string_view supported : k_mcp_protocol_versions) {
    if (supported == version) return true;
  }
  return false;
}

Reply initialize(const JsonValue* params, std::string& protocol_version) {
  const JsonValue* requested = params == nullptr ? nullptr : params->find("protocolVersion");
  if (requested == nullptr || !requested->is_string()) {
    return RpcError{k_invalid_params, "initialize needs params.protocolVersion"};
  }
  // A revision we do not know gets our newest; the client then decides whether to go on.
  protocol_version = is_supported_version(*requested->if_string())
                         ? *requested->if_string()
                         : std::string(k_mcp_protocol_versions[0]);
  JsonValue result = JsonValue::object();
  result.set("protocolVersion", protocol_version);
  result.set("capabilities", JsonValue::object())
      .set("tools", JsonValue::object())
      .set("listChanged", false);
  JsonValue& info = result.set("serverInfo", JsonValue::object());
  info.set("name", k_server_name);
  info.set("version", k_server_version);
  result.set("instructions",
             "Tools of vexa_adapter, a service that maps, searches and patches Java "
             "repositories. Call system_warmup with the project root first; the symbol and "
             "graph tools are refused until a warm-up has run.");
  return result;
}

Reply call_tool(const JsonValue* params, const CallSettings& settings,
                std::string_view protocol_version) {
  const JsonValue* name = params == nullptr ? nullptr : params->find("name");
  if (name == nullptr || !name->is_string()) {
    return RpcError{k_invalid_params, "tools/call needs params.name"};
  }
  const McpTool* tool = find_tool(*name->if_string());
  if (tool == nullptr) return RpcError{k_invalid_params, "Unknown tool: " + *name->if_string()};
  JsonValue payload = JsonValue::object();
  if (const JsonValue* arguments = params->find("arguments");
      arguments != nullptr && !arguments->is_null()) {
    if (!arguments->is_object()) {
      return RpcError{k_invalid_params, "tools/call arguments must be an object"};
    }
    payload = *arguments;
  }

  Result<ServiceAnswer> answer =
      call_service(settings, make_call_request(std::string(tool->action), std::move(payload)));
  if (!answer) return text_result(std::move(answer).error(), true);
  if (!answer->is_ok()) {
    std::string text = answer->error_summary();
    const JsonValue* error = answer->envelope.find("error");
    if (const JsonValue* details = error->find("details");
        details != nullptr && !(details->is_object() && details->if_object()->empty())) {
      text += "\ndetails: " + to_compact_json(*details);
    }
    return text_result(std::move(text), true);
  }
  const JsonValue& data = *answer->envelope.find("data");
  JsonValue result = text_result(to_compact_json(data), false);
  if (data.is_object() && protocol_version >= k_structured_content_since) {
    result.set("structuredContent", data);
  }
  return result;
}

JsonValue error_message(JsonValue id, const RpcError& error) {
  JsonValue message = JsonValue::object();
  message.set("jsonrpc", "2.0");
  message.set("id", std::move(id));
  JsonValue& body = message.set("error", JsonValue::object());
  body.set("code", error.code);
  body.set("message", error.message);
  return message;
}

std::optional<JsonValue> handle_message(const JsonValue& message, const CallSettings& settings,
                                        std::string& protocol_version) {
  const JsonValue* id = message.find("id");
  // An id must be a string or a number; anything else cannot be echoed back as one.
  const bool has_usable_id = id != nullptr && (id->is_string() || id->is_number());
  const JsonValue* version = message.find("jsonrpc");
  const JsonValue* method = message.find("method");
  if (!message.is_object()) {
    return error_message(JsonValue(), {k_invalid_request, "Invalid Request: not an object"});
  }
  if (version == nullptr || version->if_string() == nullptr || *version->if_string() != "2.0") {
    return error_message(has_usable_id ? *id : JsonValue(),
                         {k_invalid_request, R"(Invalid Request: "jsonrpc" must be "2.0")"});
  }
  if (method == nullptr) {
    // A response to a request of ours; we send none, so there is nothing to match it with.
    if (message.find("result") != nullptr || message.find("error") != nullptr) return std::nullopt;
    return error_message(has_usable_id ? *id : JsonValue(),
                         {k_invalid_request, R"(Invalid Request: no "method")"});
  }
  if (!method->is_string()) {
    return error_message(has_usable_id ? *id : JsonValue(),
                         {k_invalid_request, R"(Invalid Request: "method" must be a string)"});
  }
  // Notifications (initialized, cancelled, ...) are never answered, known or not.
  if (id == nullptr) return std::nullopt;
  if (!has_usable_id) {
    return error_message(
        JsonValue(), {k_invalid_request, R"(Invalid Request: "id" must be a string or a number)"});
  }

  const std::string_view name = *method->if_string();
  const JsonValue* params = message.find("params");
  if (params != nullptr && !params->is_object() && !params->is_null()) {
    return error_message(*id, {k_invalid_params, "params must be an object"});
  }
  Reply reply = RpcError{k_method_not_found, "Method not found: " + std::string(name)};
  if (name == "initialize") {
    reply = initialize(params, protocol_version);
  } else if (name == "ping") {
    reply = JsonValue::object();
  } else if (name == "tools/list") {
    reply = tool_list();
  } else if (name == "tools/call") {
    reply = call_tool(params, settings, protocol_version);
  }
  if (const RpcError* error = std::get_if<RpcError>(&reply)) return error_message(*id, *error);
  JsonValue answer = JsonValue::object();
  answer.set("jsonrpc", "2.0");
  answer.set("id", *id);
  answer.set("result", std::move(std::get<JsonValue>(reply)));
  return answer;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string parse_error_line(std::string_view reason) {
  return to_compact_json(
      error_message(JsonValue(), {k_parse_error, "Parse error: " + std::string(reason)}));
}

}  // namespace

std::span<const McpTool> mcp_tools() { return k_tools; }

std::span<const ActionNotOffered> actions_not_offered() { return k_actions_not_offered; }

std::optional<std::string> McpSession::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return parse_error_line("stream did not contain valid UTF-8");
  if (is_blank(line)) return std::nullopt;
  Result<JsonValue> message = decode_json(line);
  if (!message) return parse_error_line(message.error());

  if (const JsonValue::Array* batch = message->if_array()) {
    if (batch->empty()) {
      return to_compact_json(
          error_message(JsonValue(), {k_invalid_request, "Invalid Request: empty batch"}));
    }
    JsonValue answers = JsonValue::array();
    for (const JsonValue& element : *batch) {
      if (std::optional<JsonValue> answer = handle_message(element, settings_, protocol_version_)) {
        answers.push_back(std::move(*answer));
      }
    }
    if (answers.if_array()->empty()) return std::nullopt;
    return to_compact_json(answers);
  }
  std::optional<JsonValue> answer = handle_message(*message, settings_, protocol_version_);
  if (!answer) return std::nullopt;
  return to_compact_json(*answer);
}

int run_mcp_server(const CallSettings& settings, int input_fd, int output_fd) {
  std::fprintf(stderr, "vexa_call mcp: forwarding tool calls to vexa_adapter at %s\n",
               settings.address.c_str());
  std::fflush(stderr);
  McpSession session(settings);
  std::string pending;
  // Past the bound the rest of the line is dropped unread, and the line answered as one fault.
  bool skipping = false;
  char block[65536];
  const auto answer = [&](std::string_view line) {
    std::optional<std::string> reply =
        skipping ? parse_error_line("message exceeds " + std::to_string(k_max_mcp_message_bytes) +
                                    " bytes")
                 : session.handle_line(line);
    skipping = false;
    if (!reply) return true;
    reply->push_back('\n');
    return write_all(output_fd, *reply);
  };
  for (;;) {
    const ssize_t got = ::read(input_fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(block, static_cast<std::size_t>(got));
    for (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
      if (!skipping) pending.append(chunk.substr(0, lf));
      if (!answer(pending)) return 1;
      pending.clear();
      chunk.remove_prefix(lf + 1);
    }
    if (!skipping) pending.append(chunk);
    if (pending.size() > k_max_mcp_message_bytes) {
      skipping = true;
      pending = std::string();
    }
  }
  if ((skipping || !pending.empty()) && !answer(pending)) return 1;
  return 0;
}

}  // namespace adapter
