/*
 * Pins the exact wording of the command line's hints: payload members an action ignores, the
 * nearest action names, names read from a discovery document, and the next step after an error.
 * Payloads pass through json() and error answers are built as whole envelopes, so the functions
 * under test get decoded values. The two larger hint tests are tables run in a loop, with a trace
 * that names the failing case. Texts are compared whole except for one very long name, so new
 * wording in the hints needs new wording here.
 */
#include "client/call_hints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "support/service_answers.hpp"

namespace adapter {
namespace {

// A text that does not decode is recorded as a failure with the decoder's message, and a default
// JsonValue is handed back so that the remaining cases still run. The value is tested a second
// time because EXPECT_TRUE does not leave the function.
JsonValue json(std::string_view text) {
  Result<JsonValue> value = decode_json(text);
  EXPECT_TRUE(value) << value.error();
  return value ? std::move(*value) : JsonValue();
}

// A member counts only under its exact key with the type the action reads: every other is
// named, with what the action reads instead.
TEST(PayloadHints, NameWhatTheActionLeavesUnread) {
  // `hints` is compared as a whole vector, so order counts, and an empty one demands that nothing
  // be said.
  struct Case {
    std::string_view action;
    std::string_view payload;
    std::vector<std::string> hints;
  };
  // In repo.map, project_root is ignored only while path is a text: with path given as the number
  // 1, path is the member named and project_root goes unmentioned because it is read.
  const Case cases[] = {
      {"repo.map", R"({"path":"src"})", {}},
      {"repo.map", R"({"root":"src"})", {"ignored: root (repo.map reads path and project_root)"}},
      {"system.health",
       R"({"verbose":true})",
       {"ignored: verbose (system.health reads no payload member)"}},
      {"repo.map",
       R"({"path":"a","project_root":"b"})",
       {"ignored: project_root (repo.map reads path first, and path is given)"}},
      {"repo.map",
       R"({"path":1,"project_root":"b"})",
       {"ignored: path (repo.map reads it only as a text, not as the number 1)"}},
      // KEY=TEXT sent a text; the JSON form is named when it would have been read.
      {"graph.calls",
       R"({"symbol":"Main","depth":"3"})",
       {"ignored: depth (graph.calls reads it only as a whole number from 0, not as a text; "
        "depth:=3 sends it so)"}},
      {"graph.calls",
       R"({"symbol":"Main","depth":-1})",
       {"ignored: depth (graph.calls reads it only as a whole number from 0, not as the number "
        "-1)"}},
      {"graph.calls",
       R"({"symbol":"Main","depth":2.0})",
       {"ignored: depth (graph.calls reads it only as a whole number from 0, not as the number "
        "2.0)"}},
      {"symbol.lookup.static",
       R"({"symbol":"x","force_lsp_timeout":true})",
       {"ignored: force_lsp_timeout (symbol.lookup.static reads path, project_root and "
        "symbol)"}},
      {"patch.apply",
       R"({"target":"A.java","force_patch_conflict":"true",)"
       R"("search_replace_blocks":[{"search":"a","replacement":"b"}]})",
       {"ignored: force_patch_conflict (patch.apply reads it only as true or false, not as a "
        "text; force_patch_conflict:=true sends it so)",
        "ignored: search_replace_blocks[0].replacement (patch.apply reads search and replace in "
        "a block)"}},
      {"patch.apply",
       R"({"target":"A.java","search_replace_blocks":["a"]})",
       {"ignored: search_replace_blocks[0] (patch.apply reads it only as an object with search "
        "and replace, not as a text)"}},
      {"patch.apply",
       R"({"target":"A.java","search_replace_blocks":[{"search":"a","replace":"b"},{}]})",
       {"only the first block is applied by patch.apply; send each further block as a "
        "patch.apply of its own"}},
      {"repo.map",
       R"(["src"])",
       {"ignored: the payload, an array (repo.map reads path and project_root from an object)"}},
      {"repo.map", "{\"a\\nb\":1}", {"ignored: \"a\\nb\" (repo.map reads path and project_root)"}},
      // Extension actions refuse a member of another type themselves: only names are hinted.
      {"code.undo",
       R"({"transaction":7,"force":true})",
       {"ignored: force (code.undo reads transaction)"}},
      // An action not known here gets no hint: what it reads cannot be told.
      {"code.unknown", R"({"anything":1})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.action << " " << c.payload);
    EXPECT_EQ(payload_hints(c.action, json(c.payload), EditAction::not_offered), c.hints);
  }
  // With code.edit offered, two blocks bring other advice than in the table: the action that takes
  // several, not one patch.apply for each block.
  EXPECT_EQ(payload_hints("patch.apply",
                          json(R"({"target":"A.java","search_replace_blocks":[)"
                               R"({"search":"a","replace":"b"},{"search":"c","replace":"d"}]})"),
                          EditAction::offered),
            std::vector<std::string>{
                "only the first block is applied by patch.apply; code.edit takes several"});
}

TEST(UnknownActionHint, OffersTheNearestNamesOrElseAllOfThem) {
  // The order matters: where several names are near, as for `symbol` and `code`, the hint lists
  // them in this order, and so does the full list for `repo.grep`.
  const std::vector<std::string> names = {
      "system.health",  "system.warmup", "repo.map",    "symbol.lookup", "symbol.lookup.static",
      "symbol.resolve", "patch.apply",   "graph.calls", "code.read",     "code.edit"};
  struct Case {
    std::string_view typed;
    std::string_view hint;
  };
  // A few wrong letters, another letter case or the leading part of a name still find it.
  // repo.grep shares the part before the dot with repo.map and yet gets the whole list, so a
  // common first part is not enough.
  const Case cases[] = {
      {"system.heath", "did you mean system.health?"},
      {"System.Health", "did you mean system.health?"},
      {"sytsem.health", "did you mean system.health?"},  // a transposition is one edit
      {"graph.call", "did you mean graph.calls?"},
      {"code.red", "did you mean code.read?"},
      {"code.eidt", "did you mean code.edit?"},
      {"symbol", "did you mean symbol.lookup, symbol.lookup.static or symbol.resolve?"},
      {"patch", "did you mean patch.apply?"},
      {"code", "did you mean code.read or code.edit?"},
      {"repo.grep",
       "the service has no action repo.grep; its actions are system.health, system.warmup, "
       "repo.map, symbol.lookup, symbol.lookup.static, symbol.resolve, patch.apply, "
       "graph.calls, code.read and code.edit"},
      {"a b",
       "the service has no action \"a b\"; its actions are system.health, system.warmup, "
       "repo.map, symbol.lookup, symbol.lookup.static, symbol.resolve, patch.apply, "
       "graph.calls, code.read and code.edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(unknown_action_hint(c.typed, names), c.hint);
  }
  // Without the service's own list, the eight that every vexa_adapter has.
  EXPECT_EQ(unknown_action_hint("repo.mapp", {}), "did you mean repo.map?");
  // A peer's names reach a terminal: what could steer it is escaped, and a long one costs no
  // more than its length.
  const std::string hint =
      unknown_action_hint("x", {"\x1b[2Jcode.read", std::string(1 << 20, 'y')});
  // Only the start is compared: the second name is a run of 1 << 20 letters, and how much of it is
  // shown is left open. The escape byte must come out as a written escape inside quotes.
  EXPECT_THAT(hint, testing::StartsWith(
                        "the service has no action x; its actions are \"\\u001b[2Jcode.read\" "
                        "and yyy"));
}

// Entries without a text under `action` are passed over, here one with only a name and one whose
// action is 7; the others keep the document's order.
TEST(ActionNamesOf, ReadsTheActionsOfADiscoveryDocument) {
  EXPECT_EQ(action_names_of(R"({"methods":[{"action":"a.b"},{"name":"x"},{"action":7},)"
                            R"({"action":"c.d","available":true}],"status":"ok"})"),
            (std::vector<std::string>{"a.b", "c.d"}));
  // A document that is not JSON, or whose methods is not a list, gives no names rather than a
  // failure.
  EXPECT_EQ(action_names_of("<html>"), std::vector<std::string>{});
  EXPECT_EQ(action_names_of(R"({"methods":{}})"), std::vector<std::string>{});
}

TEST(NextStepAfterError, SaysWhatToDoWithTheRootOfTheRequest) {
  // The envelope is pasted together as text, so the message goes through write_json_string, while
  // the code is inserted as it is and must hold nothing that JSON would escape.
  const auto error_answer = [](std::string_view code, std::string_view message) {
    std::string error;
    write_json_string(message, error);
    return testing_support::service_answer_of(
        R"({"version":"v0","request_id":"r","trace_id":"t","status":"error","data":null,)"
        R"("error":{"code":")" +
        std::string(code) + R"(","message":)" + error +
        R"(,"retryable":false,"node":"Adapter","details":{}},"fallback_used":false,)"
        R"("cost":{"duration_ms":0}})");
  };
  const ServiceAnswer gate =
      error_answer("COMMON_PRECONDITION_REQUIRED", "method requires warmup before use");
  // The path is quoted for a POSIX shell: its apostrophe closes the quoted text, is written
  // escaped on its own, and opens the quotes again.
  EXPECT_EQ(next_step_after_error(gate, json(R"({"path":"my repo/it's"})")),
            "warm the service up first (vexa_call system.warmup project_root='my repo/it'\\''s'), "
            "then send this again");
  // Without a path in the payload the hint has no root to fill in and says DIR.
  EXPECT_EQ(next_step_after_error(gate, json(R"({"symbol":"Main"})")),
            "warm the service up first (vexa_call system.warmup project_root=DIR), then send "
            "this again");
  EXPECT_EQ(next_step_after_error(
                error_answer("COMMON_INTERNAL", "system.warmup failed: read_dir failed for x: y"),
                json("{}")),
            "project_root must be a directory that the service can list");
  // An error of an extension action says what it needs itself.
  EXPECT_EQ(
      next_step_after_error(error_answer("ADAPTER_EDIT_MISS", "search text not found"), json("{}")),
      std::nullopt);
}

}  // namespace
}  // namespace adapter
