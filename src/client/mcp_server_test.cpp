#include "client/mcp_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "dispatch/actions.hpp"
#include "support/service_process.hpp"

namespace adapter {
namespace {

using testing::HasSubstr;

std::string rpc_error(std::string_view id, int code, std::string_view message) {
  std::string escaped;
  write_json_string(message, escaped);
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + escaped + R"(},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}

std::string request(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + '"';
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  return line + "}";
}

McpSession unreachable_session() {
  return McpSession(
      {"127.0.0.1:" + std::to_string(testing_support::pick_free_port()), std::chrono::seconds(10)});
}

TEST(McpSession, AnswersEveryFaultWithItsJsonRpcError) {
  struct Case {
    std::string line;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" \t\r", std::nullopt},
      {"{oops", rpc_error("null", -32700, "Parse error: key must be a string at line 1 column 2")},
      {"\xff", rpc_error("null", -32700, "Parse error: stream did not contain valid UTF-8")},
      {R"({"id":1,"method":"ping"})",
       rpc_error("1", -32600, R"(Invalid Request: "jsonrpc" must be "2.0")")},
      {"7", rpc_error("null", -32600, "Invalid Request: not an object")},
      {R"({"jsonrpc":"2.0","id":1})", rpc_error("1", -32600, R"(Invalid Request: no "method")")},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
       rpc_error("null", -32600, R"(Invalid Request: "id" must be a string or a number)")},
      {request("1", "ping"), R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {request(R"("a")", "resources/list"),
       rpc_error(R"("a")", -32601, "Method not found: resources/list")},
      {request("2", "tools/list", "[]"), rpc_error("2", -32602, "params must be an object")},
      {request("3", "initialize", "{}"),
       rpc_error("3", -32602, "initialize needs params.protocolVersion")},
      {request("4", "tools/call", "{}"), rpc_error("4", -32602, "tools/call needs params.name")},
      {request("5", "tools/call", R"({"name":"repo.map"})"),
       rpc_error("5", -32602, "Unknown tool: repo.map")},
      {request("6", "tools/call", R"({"name":"repo_map","arguments":"src"})"),
       rpc_error("6", -32602, "tools/call arguments must be an object")},
      // Notifications and responses are never answered, whatever they are.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"no/such/notification","params":[]})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", std::nullopt},
      {"[" + request("1", "ping") + R"(,{"jsonrpc":"2.0","method":"x"},)" + request("2", "nope") +
           "]",
       R"([{"id":1,"jsonrpc":"2.0","result":{}},)" +
           rpc_error("2", -32601, "Method not found: nope") + "]"},
      {"[]", rpc_error("null", -32600, "Invalid Request: empty batch")},
  };
  McpSession session = unreachable_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(session.handle_line(c.line), c.answer);
  }
}

TEST(McpSession, NegotiatesTheRequestedRevisionWhenItKnowsIt) {
  struct Case {
    std::string_view requested, agreed;
  };
  const Case cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    McpSession session = unreachable_session();
    std::optional<std::string> answer = session.handle_line(
        request("1", "initialize",
                R"({"protocolVersion":")" + std::string(c.requested) +
                    R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, HasSubstr(R"("protocolVersion":")" + std::string(c.agreed) + '"'));
    EXPECT_THAT(*answer, HasSubstr(R"("capabilities":{"tools":{"listChanged":false}})"));
    EXPECT_THAT(*answer, HasSubstr(R"("serverInfo":{"name":"vexa_call","version":)"));
    EXPECT_EQ(session.protocol_version(), c.agreed);
  }
}

TEST(McpSession, ListsEveryToolWithAnObjectSchema) {
  McpSession session = unreachable_session();
  std::optional<std::string> answer = session.handle_line(request("1", "tools/list"));
  ASSERT_TRUE(answer);
  Result<JsonValue> message = decode_json(*answer);
  ASSERT_TRUE(message) << message.error();
  const JsonValue* tools = message->find("result")->find("tools");
  ASSERT_TRUE(tools != nullptr && tools->is_array());
  std::vector<std::string> names;
  for (const JsonValue& tool : *tools->if_array()) {
    names.push_back(*tool.find("name")->if_string());
    SCOPED_TRACE(names.back());
    EXPECT_FALSE(tool.find("description")->if_string()->empty());
    EXPECT_EQ(*tool.find("inputSchema")->find("type")->if_string(), "object");
  }
  std::vector<std::string> table_names;
  for (const McpTool& tool : mcp_tools()) table_names.emplace_back(tool.name);
  EXPECT_EQ(names, table_names);
  const JsonValue& patch = tools->if_array()->back();
  EXPECT_EQ(to_compact_json(*patch.find("inputSchema")->find("required")),
            R"(["target","search_replace_blocks"])");
  EXPECT_EQ(to_compact_json(*patch.find("inputSchema")
                                 ->find("properties")
                                 ->find("search_replace_blocks")
                                 ->find("items")
                                 ->find("properties")),
            R"({"replace":{"description":"Text to put in its place (default empty: delete).",)"
            R"("type":"string"},"search":{"description":"Literal text to find, byte for byte; )"
            R"(not empty.","minLength":1,"type":"string"}})");
}

// The service's action table is the truth: the test binary has it, the client does not link it.
TEST(McpTools, OfferEveryActionOfTheServiceOrSayWhyNot) {
  std::set<std::string_view> covered;
  for (const McpTool& tool : mcp_tools()) {
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(tool.name.find('.'), std::string_view::npos);
    EXPECT_NE(find_action(tool.action), nullptr) << "the service has no action " << tool.action;
    covered.insert(tool.action);
  }
  for (const ActionNotOffered& row : actions_not_offered()) {
    SCOPED_TRACE(row.action);
    EXPECT_NE(find_action(row.action), nullptr) << "the service has no such action";
    EXPECT_FALSE(row.reason.empty());
    EXPECT_TRUE(covered.insert(row.action).second) << "a tool, and listed as not offered";
  }
  for (const Action& action : actions()) {
    EXPECT_TRUE(covered.contains(action.name))
        << action.name << " is neither a tool nor listed as not offered";
  }
}

TEST(McpSession, AServiceThatCannotBeReachedIsAToolError) {
  const std::uint16_t port = testing_support::pick_free_port();
  McpSession session({"127.0.0.1:" + std::to_string(port), std::chrono::seconds(10)});
  EXPECT_EQ(session.handle_line(request("1", "tools/call", R"({"name":"system_health"})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"cannot connect to )"
            R"(vexa_adapter at 127.0.0.1:)" +
                std::to_string(port) +
                R"x(: Connection refused (os error 111)","type":"text"}],"isError":true}})x");
}

}  // namespace
}  // namespace adapter
