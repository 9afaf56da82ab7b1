/*
 * Runs the bridge inside the test process, feeds it JSON-RPC lines and compares the lines it
 * writes, mostly byte for byte. No test starts a service: tool calls are aimed at a loopback port
 * with no listener, so a call that passes the argument checks ends in a connection error the tests
 * can recognise. Most tests go through a recorder that hands over one line, waits until the
 * server's threads are idle and then reads what its writer thread added. The last test uses a
 * writer that blocks on purpose, and one test compares the tool table with the service's action
 * table without any server.
 */
#include "client/mcp_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "dispatch/actions.hpp"
#include "support/service_process.hpp"

namespace adapter {
namespace {

using testing::HasSubstr;

// Builds the expected error line as exact text, so the order of the members matters as well as
// their values. `id` is pasted in as raw JSON: a string id must bring its own quotes, and "null"
// stands for an id that could not be read. Only `message` is escaped and quoted here. With "2",
// -32602 and "params must be an object" it gives {"error":{"code":-32602,"message":"params must be
// an object"},"id":2,"jsonrpc":"2.0"}.
std::string rpc_error(std::string_view id, int code, std::string_view message) {
  std::string escaped;
  write_json_string(message, escaped);
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + escaped + R"(},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}

// `id` and `params` are pasted in as raw JSON, which lets a test send odd number forms or params
// of the wrong type. `method` is put between quotes without escaping, so it must not hold a quote
// or a backslash.
std::string request(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + '"';
  // Empty `params` leaves the member out altogether, which is a different message from one that
  // sends "{}".
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  return line + "}";
}

// The port was free when it was picked and the test opens no listener on it, so connecting is
// refused at once instead of running into a timeout.
std::string unreachable_address() {
  return "127.0.0.1:" + std::to_string(testing_support::pick_free_port());
}

// A server whose output lines are kept for the test.
class RecordedServer {
 public:
  // The callback keeps `this`, so the object has to stay where it was built; its mutex and the
  // server can be neither copied nor moved.
  explicit RecordedServer(std::string address = unreachable_address())
      : server_({std::move(address), std::chrono::seconds(10)}, [this](std::string_view line) {
          // The server's writer thread runs this while the test thread may be reading lines_. The
          // line arrives as a view, and lines_ keeps a copy of its text.
          const std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
          // False would tell the server that its output is gone, and it would drop the messages
          // that follow.
          return true;
        }) {}

  // Every line written in answer to `line`, once the server is idle again.
  std::vector<std::string> answers_to(std::string_view line) {
    // The count of lines already there marks where this answer starts, so that one session can
    // serve many calls: with 3 lines recorded before and one answer, the range returned is the
    // single line at index 3.
    std::size_t before;
    {
      const std::lock_guard lock(mutex_);
      before = lines_.size();
    }
    // handle_line() can return before a worker has made the answer or the writer thread has
    // written it, so lines_ is complete only after wait_until_idle(). The lock must not be held
    // across these two calls: the writer callback takes the same mutex, and the wait would never
    // end.
    server_.handle_line(line);
    server_.wait_until_idle();
    const std::lock_guard lock(mutex_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(before), lines_.end()};
  }
  // The one answer to `line`, or nothing when there is none.
  std::optional<std::string> answer_to(std::string_view line) {
    // A batch counts as one answer here, since its array goes out as one line. More than one line
    // fails the test but does not stop it, and the first line is still returned.
    std::vector<std::string> answers = answers_to(line);
    EXPECT_LE(answers.size(), 1u);
    if (answers.empty()) return std::nullopt;
    return answers.front();
  }
  McpServer& server() { return server_; }

 private:
  // Guards lines_, which is shared between the server's writer thread and the test thread.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  McpServer server_;  // last: its threads use the members above
};

// Goes through the standard JSON-RPC error codes: -32700 for text that does not parse, -32600 for
// a message that is no valid request, -32601 for an unknown method and -32602 for bad params. No
// initialize succeeds in this session, so the test also shows that ping and tool calls are
// answered without one.
TEST(McpServer, AnswersEveryFaultWithItsJsonRpcError) {
  struct Case {
    std::string line;
    // Nothing here means that the server must write no line at all, as for blank lines,
    // notifications and responses.
    std::optional<std::string> answer;
  };
  // The id of an expected error shows how far the message could be read. Text that does not parse,
  // a value that is no object and an id of the wrong type get null; a request that is wrong in
  // another way still gets its own id back, such as 1 when "jsonrpc" is missing.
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
      {request("3", "initialize", R"({"protocolVersion":20251125})"),
       rpc_error("3", -32602, "initialize needs params.protocolVersion")},
      {request("4", "tools/call", "{}"), rpc_error("4", -32602, "tools/call needs params.name")},
      {request("4", "tools/call", R"({"name":["repo_map"]})"),
       rpc_error("4", -32602, "tools/call needs params.name")},
      // A request by a notification's name, and a notification by a request's name.
      {request("7", "notifications/cancelled", R"({"requestId":1})"),
       rpc_error("7", -32601, "Method not found: notifications/cancelled")},
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {request("5", "tools/call", R"({"name":"repo.map"})"),
       rpc_error("5", -32602, "Unknown tool: repo.map")},
      {request("5", "tools/call", R"({"name":"graph_calls"})"),
       rpc_error("5", -32602, "Unknown tool: graph_calls")},
      {request("6", "tools/call", R"({"name":"repo_map","arguments":"src"})"),
       rpc_error("6", -32602, "tools/call arguments must be an object")},
      // Notifications and responses are never answered, whatever they are.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"no/such/notification","params":[]})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", std::nullopt},
      {"[" + request("1", "ping") + R"(,{"jsonrpc":"2.0","method":"x"},)" + request("2", "nope") +
           "]",
       R"([{"id":1,"jsonrpc":"2.0","result":{}},)" +
           rpc_error("2", -32601, "Method not found: nope") + "]"},
      {"[]", rpc_error("null", -32600, "Invalid Request: empty batch")},
      // A batch's answers are one message, so its tool calls are few.
      {"[" + request("1", "tools/call", R"({"name":"system_health","arguments":{"x":1}})") + "," +
           request("2", "tools/call", R"({"name":"system_health","arguments":{"x":1}})") + "," +
           request("3", "tools/call", R"({"name":"system_health","arguments":{"x":1}})") + "," +
           request("4", "tools/call", R"({"name":"system_health","arguments":{"x":1}})") + "," +
           request("5", "tools/call", R"({"name":"system_health","arguments":{"x":1}})") + "]",
       "[" +
           rpc_error("5", -32600,
                     "Invalid Request: a batch holds at most 4 tool calls; send the others on "
                     "their own") +
           [] {
             // The batch holds five calls and k_max_tool_calls_per_batch is 4. The refusal of the
             // fifth comes first in the array, because it is made while the message is read,
             // whereas the other four are answered when the job runs on a worker. Those four
             // follow in the order they were sent.
             std::string answers;
             for (const char* id : {"1", "2", "3", "4"}) {
               // Each piece starts with a comma because the error for id 5 already stands before
               // it. The argument `x` is one the tool does not take, so the outcome is a tool
               // result with isError set, not a JSON-RPC error, and does not depend on a service.
               answers += std::string(",{\"id\":") + id +
                          R"(,"jsonrpc":"2.0","result":{"content":[{"text":"unknown argument )"
                          R"(`x`: system_health takes no arguments. Nothing was sent to the )"
                          R"(service.","type":"text"}],"isError":true}})";
             }
             return answers;
           }() +
           "]"},
  };
  // One session takes all the cases in turn, so a faulty line that upset the server's state would
  // show up in the cases after it.
  RecordedServer session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both sides are optional strings: a missing answer equals only an expected nullopt, and a
    // present one must match to the byte.
    EXPECT_EQ(session.answer_to(c.line), c.answer);
  }
}

// A client matches answers to requests by id, so an id comes back as the very text it sent,
// whatever a number reader would make of it.
TEST(McpServer, EchoesEveryIdAsItsClientWroteIt) {
  const std::string_view ids[] = {"123456789012345678901234567890",
                                  "1.0",
                                  "-0",
                                  "1e3",
                                  "1E+3",
                                  "-1.5e-7",
                                  "0",
                                  "18446744073709551616",
                                  R"("a\u0041")",
                                  R"("")",
                                  R"("\ud83d\ude00")"};
  RecordedServer session;
  for (const std::string_view id : ids) {
    SCOPED_TRACE(id);
    // The id is checked on three paths, as each builds its answer separately: a result made by the
    // reader, an error, and a tool call's result made on a worker.
    EXPECT_EQ(session.answer_to(request(id, "ping")),
              R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(session.answer_to(request(id, "no/such")),
              rpc_error(id, -32601, "Method not found: no/such"));
    // A tool call is answered from a worker, after the service was tried.
    const std::optional<std::string> called =
        session.answer_to(request(id, "tools/call", R"({"name":"system_health"})"));
    ASSERT_TRUE(called);
    // Only the start is compared, because the rest is the text of the connection failure, which
    // names a port picked for this run.
    EXPECT_THAT(*called, testing::StartsWith(R"({"id":)" + std::string(id) +
                                             R"(,"jsonrpc":"2.0","result":{)"));
  }
  // Within a batch too, and white space around an id is not part of it.
  EXPECT_EQ(session.answer_to(R"([{"jsonrpc":"2.0","id": 1.50 ,"method":"ping"}])"),
            R"([{"id":1.50,"jsonrpc":"2.0","result":{}}])");
}

// A revision found in k_mcp_protocol_versions is agreed as asked. Anything else, such as
// "2099-01-01" or an empty text, is answered with the newest one, 2025-11-25, and not with an
// error, which leaves it to the client whether to go on.
TEST(McpServer, NegotiatesTheRequestedRevisionWhenItKnowsIt) {
  struct Case {
    std::string_view requested, agreed;
  };
  const Case cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // The agreed revision is state of the session, so each case gets a fresh one.
    RecordedServer session;
    std::optional<std::string> answer = session.answer_to(
        request("1", "initialize",
                R"({"protocolVersion":")" + std::string(c.requested) +
                    R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, HasSubstr(R"("protocolVersion":")" + std::string(c.agreed) + '"'));
    EXPECT_THAT(*answer, HasSubstr(R"("capabilities":{"tools":{"listChanged":false}})"));
    EXPECT_THAT(*answer, HasSubstr(R"("serverInfo":{"name":"vexa_call","version":)"));
    // The revision is also kept by the server, where it later decides what tools/list shows.
    // Reading it here is in order because answer_to() has already waited for the server to be
    // idle.
    EXPECT_EQ(session.server().protocol_version(), c.agreed);
  }
}

// Returns a copy of the tools array, since the decoded message ends with this function. It uses
// EXPECT because the ASSERT macros need a function that returns void; callers must therefore check
// is_array() before they walk the result.
JsonValue listed_tools(RecordedServer& session) {
  std::optional<std::string> answer = session.answer_to(request("1", "tools/list"));
  EXPECT_TRUE(answer);
  // Without an answer, an empty text is decoded instead, which fails and is reported, so that the
  // empty optional is never dereferenced.
  Result<JsonValue> message = decode_json(answer.value_or(""));
  EXPECT_TRUE(message) << message.error();
  const JsonValue* tools = message ? message->find("result")->find("tools") : nullptr;
  return tools == nullptr ? JsonValue() : *tools;
}

TEST(McpServer, ListsEveryToolWithItsTitleHintsAndSchemas) {
  RecordedServer session;
  ASSERT_TRUE(session.answer_to(request("0", "initialize", R"({"protocolVersion":"2025-11-25"})")));
  const JsonValue tools = listed_tools(session);
  ASSERT_TRUE(tools.is_array());
  std::vector<std::string> names;
  for (const JsonValue& tool : *tools.if_array()) {
    // The names are collected in the order they are listed, for the check of the whole list after
    // the loop.
    names.push_back(*tool.find("name")->if_string());
    SCOPED_TRACE(names.back());
    EXPECT_FALSE(tool.find("title")->if_string()->empty());
    EXPECT_GT(tool.find("description")->if_string()->size(), 100u);
    const JsonValue* hints = tool.find("annotations");
    for (const std::string_view hint :
         {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
      // if_bool() gives a pointer, so this asks only that the hint is there and is a boolean,
      // whatever its value. The checks that read the value dereference that pointer.
      EXPECT_NE(hints->find(hint)->if_bool(), nullptr) << hint;
    }
    EXPECT_FALSE(*hints->find("openWorldHint")->if_bool());
    EXPECT_EQ(*tool.find("inputSchema")->find("type")->if_string(), "object");
    // The schema announces what the bridge enforces: an argument it does not name is refused as
    // unknown.
    EXPECT_FALSE(*tool.find("inputSchema")->find("additionalProperties")->if_bool());
    EXPECT_EQ(*tool.find("outputSchema")->find("type")->if_string(), "object");
  }
  // The order is fixed here because the checks below pick tools by index: 2 to 8 are repo_map to
  // search_code, 9 is edit_files and 10 is undo_edit. A tool added or moved in the list shifts
  // those indexes, and the loops have to change with it.
  EXPECT_THAT(
      names, testing::ElementsAre("system_health", "system_warmup", "repo_map", "find_symbol",
                                  "find_references", "call_hierarchy", "find_subtypes", "read_code",
                                  "search_code", "edit_files", "undo_edit"));
  // The tools that read code change nothing and answer the same again for the same files.
  for (std::size_t i = 2; i <= 8; ++i) {
    const JsonValue& reader = (*tools.if_array())[i];
    SCOPED_TRACE(*reader.find("name")->if_string());
    EXPECT_TRUE(*reader.find("annotations")->find("readOnlyHint")->if_bool());
    EXPECT_FALSE(*reader.find("annotations")->find("destructiveHint")->if_bool());
    EXPECT_TRUE(*reader.find("annotations")->find("idempotentHint")->if_bool());
  }
  // Both write files, and neither may be sent twice: a second edit would find its text gone, a
  // second undo its transaction.
  for (std::size_t i : {std::size_t{9}, std::size_t{10}}) {
    const JsonValue& writer = (*tools.if_array())[i];
    SCOPED_TRACE(*writer.find("name")->if_string());
    EXPECT_FALSE(*writer.find("annotations")->find("readOnlyHint")->if_bool());
    EXPECT_TRUE(*writer.find("annotations")->find("destructiveHint")->if_bool());
    EXPECT_FALSE(*writer.find("annotations")->find("idempotentHint")->if_bool());
  }
  // Index 9 is edit_files. `occurrences` is accepted in an edit as well but is optional, so it
  // must not appear among the required members.
  EXPECT_EQ(to_compact_json(*(*tools.if_array())[9]
                                 .find("inputSchema")
                                 ->find("properties")
                                 ->find("edits")
                                 ->find("items")
                                 ->find("required")),
            R"(["file","search","replace"])");

  // Before structured content, no tool declares an output schema.
  RecordedServer older;
  // Structured tool output came into the protocol with 2025-06-18, so 2025-03-26 is the last
  // revision without it.
  ASSERT_TRUE(older.answer_to(request("0", "initialize", R"({"protocolVersion":"2025-03-26"})")));
  const JsonValue older_tools = listed_tools(older);
  ASSERT_TRUE(older_tools.is_array());
  for (const JsonValue& tool : *older_tools.if_array()) {
    EXPECT_EQ(tool.find("outputSchema"), nullptr);
  }
}

// The service's action table is the truth: the test binary has it, the client does not link it.
TEST(McpTools, OfferEveryActionOfTheServiceOrSayWhyNot) {
  // Both sets hold views, not copies, so they rely on the text in the tool and action tables
  // lasting through the test.
  std::set<std::string_view> used;
  for (const McpTool& tool : mcp_tools()) {
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(tool.name.find('.'), std::string_view::npos);
    EXPECT_FALSE(tool.actions.empty());
    for (const std::string_view action : tool.actions) {
      // Catches a tool that names an action the service has renamed or dropped, which would
      // otherwise show only when the tool is called.
      EXPECT_NE(find_action(action), nullptr) << "the service has no action " << action;
      used.insert(action);
    }
  }
  std::set<std::string_view> not_offered;
  for (const ActionNotOffered& row : actions_not_offered()) {
    SCOPED_TRACE(row.action);
    EXPECT_NE(find_action(row.action), nullptr) << "the service has no such action";
    EXPECT_FALSE(row.reason.empty());
    // An action that a tool starts to use must lose its row here, or the stated reason would
    // contradict the tool.
    EXPECT_FALSE(used.contains(row.action)) << "a tool uses it, and it is listed as not offered";
    not_offered.insert(row.action);
  }
  // Together with the checks above, this puts each action of the service in exactly one of the two
  // sets. A new action fails here until a tool uses it or a row says why none does.
  for (const Action& action : actions()) {
    EXPECT_TRUE(used.contains(action.name) || not_offered.contains(action.name))
        << action.name << " is neither used by a tool nor listed as not offered";
  }
}

// A failed connection comes back as a tool result with isError set, so the caller gets a text it
// can act on rather than a protocol error.
TEST(McpServer, AServiceThatCannotBeReachedIsAToolErrorThatSaysWhatToDo) {
  // Kept in a variable because the expected message names the address. That message also holds
  // error number 111, which is how Linux numbers a refused connection.
  const std::string address = unreachable_address();
  RecordedServer session(address);
  std::optional<std::string> answer =
      session.answer_to(request("1", "tools/call", R"({"name":"system_health"})"));
  ASSERT_TRUE(answer);
  Result<JsonValue> message = decode_json(*answer);
  ASSERT_TRUE(message) << message.error();
  const JsonValue* result = message->find("result");
  EXPECT_TRUE(*result->find("isError")->if_bool());
  EXPECT_EQ(*result->find("content")->if_array()->front().find("text")->if_string(),
            "cannot connect to vexa_adapter at " + address +
                ": Connection refused (os error 111). Next: start vexa_adapter (it listens on the "
                "address in its VEXA_ADAPTER_ADDR), or start vexa_call mcp with --addr set to the "
                "address it listens on.");
}

// Arguments are checked before anything is sent: with no service there, a call that got as far
// as connecting would say so instead.
TEST(McpServer, RefusesArgumentsThatDoNotFitTheToolsSchemaBeforeSending) {
  struct Case {
    std::string_view tool;
    // Raw JSON text, pasted into the request unchanged, so that numbers such as 2048.5 or 1e300
    // reach the checks as written. The cases hold views, so the two long texts built below must be
    // finished before the table and outlive it.
    std::string_view arguments;
    std::string_view error;
  };
  // One byte over the limit of 1024.
  const std::string long_query = R"({"query":")" + std::string(1025, 'q') + R"("})";
  std::string too_many_edits = R"({"edits":[)";
  // One edit over the limit of 4096. Each edit is valid by itself, so the count is the only fault
  // that can be reported.
  for (int i = 0; i < 4097; ++i) {
    too_many_edits +=
        std::string(i > 0 ? "," : "") + R"({"file":"/r/A.java","search":"a","replace":"b"})";
  }
  too_many_edits += "]}";
  // Each case expects one message that names the offending argument by its path, with elements
  // counted from 0: `edits[1].occurrences` is a member of the second edit. Limits are tried just
  // outside their range where that is cheap, such as 0 for a `limit` from 1 to 500.
  const Case cases[] = {
      {"find_symbol", long_query, "argument `query` must be at most 1024 bytes long, not 1025"},
      {"repo_map", "{}",
       "missing argument `path`: Absolute path of a directory, or of one .java file."},
      {"repo_map", R"({"path":"src"})",
       "argument `path` must be an absolute path (starting with /), not \"src\": a relative path "
       "would be taken from the service's working directory, which the bridge does not know"},
      {"repo_map", R"({"path":2024})", "argument `path` must be a text, not the number 2024"},
      {"repo_map", R"({"path":"/r","depth":3})",
       "unknown argument `depth`: repo_map takes cursor, max_bytes, order, path"},
      {"repo_map", R"({"path":"/r","max_bytes":-1})",
       "argument `max_bytes` must be from 1024 to 524288, not -1"},
      {"repo_map", R"({"path":"/r","max_bytes":600000})",
       "argument `max_bytes` must be from 1024 to 524288, not 600000"},
      {"repo_map", R"({"path":"/r","max_bytes":2048.5})",
       "argument `max_bytes` must be a whole number, not the number 2048.5"},
      {"repo_map", R"({"path":"/r","order":"name"})",
       "argument `order` must be one of \"path\", \"size\", not the text \"name\""},
      {"find_symbol", R"({"query":""})", "argument `query` must not be empty"},
      {"find_symbol", R"({"query":"a","kinds":["function"]})",
       "argument `kinds[0]` must be one of \"class\", \"interface\", \"enum\", \"record\", "
       "\"annotation\", \"method\", \"constructor\", \"field\", \"enum_constant\", not the "
       "text \"function\""},
      {"find_references", R"({"name":"a","kinds":[]})",
       "argument `kinds` must hold at least 1 element(s)"},
      {"call_hierarchy", R"({"name":"add"})",
       "missing argument `direction`: callers: every call of a method of that name (and every "
       "new of a class of that name); callees: the calls and news in the bodies of the methods "
       "the name gives."},
      {"call_hierarchy", R"({"name":"add","direction":"up"})",
       "argument `direction` must be one of \"callers\", \"callees\", not the text \"up\""},
      {"read_code", R"({"path":"/r/A.java","start_line":0})",
       "argument `start_line` must be from 1 to 4294967296, not 0"},
      {"read_code", R"({"path":"/r/A.java","end_line":1e300})",
       "argument `end_line` must be from 1 to 4294967296, not 1e300"},
      {"search_code", R"({"pattern":"x","in":"javadoc"})",
       "argument `in` must be one of \"code\", \"comments\", \"strings\", \"any\", not the "
       "text \"javadoc\""},
      {"find_subtypes", R"({"name":"A","path":"r"})",
       "argument `path` must be an absolute path (starting with /), not \"r\": a relative path "
       "would be taken from the service's working directory, which the bridge does not know"},
      {"find_symbol", R"({"query":"a","limit":0})",
       "argument `limit` must be from 1 to 500, not 0"},
      {"edit_files", "{}",
       "missing argument `edits`: The edits, applied in order; several may name one file, each "
       "then applies to what the ones before it left."},
      {"edit_files", R"({"edits":[]})", "argument `edits` must hold at least 1 element(s)"},
      {"edit_files", R"({"edits":[{"file":"/r/A.java","search":"a"}]})",
       "missing argument `edits[0].replace`: The text to put in its place; empty deletes it."},
      {"edit_files", R"({"edits":[{"file":"/r/A.java","search":"","replace":"b"}]})",
       "argument `edits[0].search` must not be empty"},
      {"edit_files", R"({"edits":[{"file":"A.java","search":"a","replace":"b"}]})",
       "argument `edits[0].file` must be an absolute path (starting with /), not \"A.java\": a "
       "relative path would be taken from the service's working directory, which the bridge "
       "does not know"},
      {"edit_files",
       R"({"edits":[{"file":"/r/A.java","search":"a","replace":"b"},)"
       R"({"file":"/r/A.java","search":"a","replace":"b","occurrences":0}]})",
       "argument `edits[1].occurrences` must be a whole number of at least 1 or \"all\", not "
       "the number 0"},
      {"edit_files",
       R"({"edits":[{"file":"/r/A.java","search":"a","replace":"b","occurrences":"every"}]})",
       "argument `edits[0].occurrences` must be a whole number of at least 1 or \"all\", not "
       "the text \"every\""},
      {"edit_files", R"({"edits":[{"file":"/r/A.java","search":"a","replace":"b","count":2}]})",
       "unknown argument `edits[0].count`: `edits[0]` takes file, occurrences, replace, search"},
      {"edit_files", too_many_edits, "argument `edits` must hold at most 4096 elements, not 4097"},
      {"edit_files", R"({"edits":[{"file":"/r/A.java","search":"a","replace":"b"}],"dry_run":1})",
       "argument `dry_run` must be true or false, not the number 1"},
      {"edit_files",
       R"({"edits":[{"file":"/r/A.java","search":"a","replace":"b"}],"match":"fuzzy"})",
       "argument `match` must be one of \"exact\", \"tolerant\", not the text \"fuzzy\""},
      {"undo_edit", "{}",
       "missing argument `transaction`: The transaction id that edit_files answered."},
      {"undo_edit", R"({"transaction":""})", "argument `transaction` must not be empty"},
      {"system_warmup", R"({"project_root":null})",
       "argument `project_root` must be a text, not null"},
      {"system_health", R"({"verbose":true})",
       "unknown argument `verbose`: system_health takes no arguments"},
  };
  RecordedServer session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::optional<std::string> answer =
        session.answer_to(request("1", "tools/call",
                                  R"({"name":")" + std::string(c.tool) + R"(","arguments":)" +
                                      std::string(c.arguments) + "}"));
    ASSERT_TRUE(answer);
    Result<JsonValue> message = decode_json(*answer);
    ASSERT_TRUE(message) << message.error();
    const JsonValue* result = message->find("result");
    // A refused call has no outcome to put in structured form, so the result holds the error text
    // alone.
    EXPECT_EQ(result->find("structuredContent"), nullptr);
    EXPECT_TRUE(*result->find("isError")->if_bool());
    // The bridge adds a closing sentence, and a full stop only where the error lacks one. "must be
    // from 1 to 500, not 0" is followed by ". ", while a message that ends with a schema
    // description, such as "or of one .java file.", is followed by a space only.
    const std::string_view end = c.error.ends_with('.') ? " " : ". ";
    EXPECT_EQ(*result->find("content")->if_array()->front().find("text")->if_string(),
              std::string(c.error) + std::string(end) + "Nothing was sent to the service.");
  }
}

// A client that writes on without reading its answers is not read from meanwhile, so that the
// answers waiting for it stay bounded; once it reads again, every message is answered.
TEST(McpServer, StopsReadingWhileItsAnswersAreNotTaken) {
  // These locals stand before the server so that they are destroyed after it, since its writer
  // thread uses them through the callback.
  std::mutex mutex;
  std::condition_variable changed;
  bool is_reading = false;
  std::size_t written = 0;
  McpServer server({unreachable_address(), std::chrono::seconds(10)}, [&](std::string_view) {
    std::unique_lock lock(mutex);
    // Holds the writer thread inside its first line, as a client that does not read its pipe
    // would, so that later answers pile up in the server.
    changed.wait(lock, [&] { return is_reading; });
    ++written;
    return true;
  });
  // Each answer is about 1 MiB: it repeats the unknown method's name.
  constexpr std::size_t k_lines = 40;
  // 1 << 20 bytes are 1 MiB, so 40 lines make about 40 MiB of answers, well past the 16 MiB of
  // k_max_unwritten_bytes.
  const std::string line = request("1", std::string(1 << 20, 'm'));
  std::atomic<std::size_t> handled{0};
  // handle_line() is expected to block here, so it runs on a thread of its own while the test
  // thread watches the count and later lets the writer go on.
  std::thread reader([&] {
    for (std::size_t i = 0; i < k_lines; ++i) {
      server.handle_line(line);
      ++handled;
    }
  });
  // 16 MiB divided by 1 MiB gives 16 answers.
  const std::size_t room = k_max_unwritten_bytes / (1 << 20);
  // Polls for up to 10 seconds (1000 times 10 ms) and stops as soon as 16 lines are handled, so a
  // slow machine has time and a fast one does not wait.
  for (int waited = 0; waited < 1000 && handled < room; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(handled.load(), room);
  // Gives a reader that did not stop the time to run on. The bound of 18 leaves a little slack
  // over 16 and is still far below the 40 lines that would otherwise be handled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(handled.load(), room + 2) << "read on while its answers were not taken";
  {
    // Set under the mutex, so that the change cannot fall between the writer's test of the flag
    // and its going to sleep, where the notification would be lost.
    const std::lock_guard lock(mutex);
    is_reading = true;
  }
  changed.notify_all();
  // The join comes first: only then have all the lines been handed over, and the wait that follows
  // covers every answer. The other way round, the server could be idle for a moment between two
  // lines.
  reader.join();
  server.wait_until_idle();
  const std::lock_guard lock(mutex);
  // All 40 answers arrive: the full queue delayed the reader but dropped nothing.
  EXPECT_EQ(written, k_lines);
}

}  // namespace
}  // namespace adapter
