/*
 * Checks parse_call_command on argument lists alone, with no service involved. One test covers the
 * two member forms, one the options with their defaults and precedence, and one a table of refused
 * command lines. Payloads are compared as compact JSON and failures as whole texts, so rewording a
 * message in the parser means changing its row here.
 */
#include "client/call_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"

namespace adapter {
namespace {

using namespace std::chrono_literals;

// Lets a test write the arguments as a braced list of literals, which the views may point into for
// the whole test. A null `variable` stands for an unset address variable.
Result<CallCommand> parse(std::vector<std::string_view> args, const char* variable = nullptr) {
  return parse_call_command(args, variable);
}

// Pairs that look alike are kept apart: x:="3" is JSON and gives the text 3, while quoted="3"
// keeps its quotes as part of the text. "true" is a boolean only after ":=".
TEST(ParseCallCommand, KeyEqualsIsAlwaysTextAndKeyColonEqualsIsJson) {
  Result<CallCommand> command =
      parse({"graph.calls", "depth:=3", "path=2024", "symbol=Main", "flag:=true", "text=true",
             "x:=\"3\"", "list:=[1,\"a\"]", "none:=null", "empty=", "spaced=a b", "eq=a=b",
             "colon=a:=b", "quoted=\"3\""});
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->kind, CallCommand::Kind::call);
  EXPECT_EQ(command->action, "graph.calls");
  // The members come out sorted by key, not in the order given above.
  EXPECT_EQ(to_compact_json(command->payload),
            R"({"colon":"a:=b","depth":3,"empty":"","eq":"a=b","flag":true,"list":[1,"a"],)"
            R"("none":null,"path":"2024","quoted":"\"3\"","spaced":"a b","symbol":"Main",)"
            R"("text":"true","x":"3"})");
}

TEST(ParseCallCommand, OptionsAddressTimeoutAndPayload) {
  // With no option and no variable, the address and timeout must be the ones that the help text
  // names.
  Result<CallCommand> defaults = parse({"system.health"});
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->settings.address, "127.0.0.1:8787");
  EXPECT_EQ(defaults->settings.timeout, 120s);
  EXPECT_EQ(defaults->output, OutputForm::automatic);
  EXPECT_EQ(to_compact_json(defaults->payload), "{}");

  Result<CallCommand> from_variable = parse({"system.health"}, "localhost:9000");
  ASSERT_TRUE(from_variable) << from_variable.error();
  EXPECT_EQ(from_variable->settings.address, "localhost:9000");

  // The variable is set as well, which shows that --addr wins over it. Both ways of giving a value
  // appear, and the action stands between options.
  Result<CallCommand> given =
      parse({"--addr", "[::1]:9", "repo.map", "--timeout=2.5", "--raw", "--payload", "[1]"},
            "localhost:9000");
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->settings.address, "[::1]:9");
  EXPECT_EQ(given->settings.timeout, 2500ms);
  EXPECT_EQ(given->output, OutputForm::raw);
  // The parser does not insist on an object.
  EXPECT_EQ(to_compact_json(given->payload), "[1]");

  Result<CallCommand> mcp = parse({"--addr=localhost:1", "mcp"});
  ASSERT_TRUE(mcp) << mcp.error();
  EXPECT_EQ(mcp->kind, CallCommand::Kind::mcp);
  EXPECT_EQ(mcp->settings.address, "localhost:1");

  // --bogus would be refused on its own; after --help it is not read.
  Result<CallCommand> help = parse({"repo.map", "--help", "--bogus"});
  ASSERT_TRUE(help) << help.error();
  EXPECT_EQ(help->kind, CallCommand::Kind::help);
}

TEST(ParseCallCommand, RefusesWhatItCannotSend) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view error;
  };
  // Columns in the JSON errors count from the start of the value, not of the argument: in
  // depth:=3x the stray x is at column 2. The last row expects the byte 0xFF to be shown as
  // U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {{}, "no action given (see vexa_call --help)"},
      {{"repo.map", "--payload", "{\"path\":"},
       "invalid --payload JSON: EOF while parsing a value at line 1 column 8"},
      {{"repo.map", "--payload", "{}", "a=1"},
       "give the payload either with --payload or as KEY=TEXT and KEY:=JSON members, not both"},
      {{"repo.map", "src"}, "unexpected argument src (payload members are KEY=TEXT or KEY:=JSON)"},
      {{"repo.map", "=1"}, "payload member without a name: =1"},
      {{"repo.map", ":=1"}, "payload member without a name: :=1"},
      {{"graph.calls", "depth:=3x"},
       "invalid JSON in depth:=3x: trailing characters at line 1 column 2 (KEY=TEXT sends a "
       "text as it is)"},
      {{"graph.calls", "depth:="},
       "invalid JSON in depth:=: EOF while parsing a value at line 1 column 0 (KEY=TEXT sends "
       "a text as it is)"},
      {{"repo.map", "path=a", "path:=\"b\""}, "payload member path is given twice"},
      {{"repo.map", "--timeout", "0"}, "invalid --timeout 0: expected a number of seconds above 0"},
      {{"repo.map", "--timeout", "5s"},
       "invalid --timeout 5s: expected a number of seconds above 0"},
      {{"repo.map", "--addr", "127.0.0.1"},
       "invalid --addr 127.0.0.1: invalid socket address (give HOST:PORT, the address "
       "vexa_adapter listens on, such as 127.0.0.1:8787)"},
      {{"repo.map", "--addr", "localhost:99999"},
       "invalid --addr localhost:99999: invalid port value (give HOST:PORT, the address "
       "vexa_adapter listens on, such as 127.0.0.1:8787)"},
      {{"repo.map", "--addr", ":8787"},
       "invalid --addr :8787: no host (give HOST:PORT, the address vexa_adapter listens on, "
       "such as 127.0.0.1:8787)"},
      {{"repo.map", "--addr"}, "--addr needs a value"},
      {{"repo.map", "--verbose"}, "unknown option --verbose (see vexa_call --help)"},
      {{"mcp", "a=1"}, "mcp takes only --addr and --timeout"},
      {{"repo.map", "path=\xff"}, "argument is not valid UTF-8: path=\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The distance from the start of the array gives the row number, so a failure names its case.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    Result<CallCommand> command = parse(c.args);
    // Reading the error needs a failed result, so a row that is accepted by mistake ends the test
    // here.
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), c.error);
  }
}

}  // namespace
}  // namespace adapter
