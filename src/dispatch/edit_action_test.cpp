/*
 * Feeds a table of payload texts through decode_json and then decode_edit_payload, and compares
 * the result with the row's refusal sentence. A row with an empty refusal expects an EditPayload;
 * the others expect a MemberFault whose text matches in full. One loop serves every row, and a
 * failed ASSERT ends the whole test, so the rows after it go unchecked.
 */
#include "dispatch/edit_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/json_reader.hpp"

namespace adapter {
namespace {

// Each faulty payload is refused naming the first faulty member, in the order the members are
// listed and the edits given; a payload of the right types is read as it says.
TEST(DecodeEditPayload, RefusesTheFirstFaultyMemberByItsPath) {
  struct Case {
    std::string_view payload;
    std::string_view refusal;  // empty: read
  };
  // Indexes in the refusals count from zero: an empty search in the second edit is
  // edits[1].search. A count written as 2.0 or as the text "1" is refused just as 0 is. The last
  // row also carries an unknown member, note, which must not cause a refusal.
  const Case cases[] = {
      {R"([])", "payload must be an object"},
      {R"({})", "edits must be a non-empty array"},
      {R"({"edits":[]})", "edits must be a non-empty array"},
      {R"({"edits":{"file":"A"}})", "edits must be a non-empty array"},
      {R"({"edits":["A.java"]})", "edits[0] must be an object"},
      {R"({"edits":[{"search":"a","replace":"b"}]})", "edits[0].file must be a text"},
      {R"({"edits":[{"file":"","search":"a","replace":"b"}]})", "edits[0].file must not be empty"},
      {R"({"edits":[{"file":"A","search":"a","replace":"b"},{"file":"B","search":"","replace":"b"}]})",
       "edits[1].search must not be empty"},
      {R"({"edits":[{"file":"A","search":"a"}]})", "edits[0].replace must be a text"},
      {R"({"edits":[{"file":"A","search":"a","replace":null}]})",
       "edits[0].replace must be a text"},
      {R"({"edits":[{"file":"A","search":"a","replace":"b","occurrences":0}]})",
       R"(edits[0].occurrences must be a positive integer or "all")"},
      {R"({"edits":[{"file":"A","search":"a","replace":"b","occurrences":"1"}]})",
       R"(edits[0].occurrences must be a positive integer or "all")"},
      {R"({"edits":[{"file":"A","search":"a","replace":"b","occurrences":2.0}]})",
       R"(edits[0].occurrences must be a positive integer or "all")"},
      {R"({"edits":[{"file":"A","search":"a","replace":"b"}],"dry_run":1})",
       "dry_run must be a boolean"},
      {R"({"edits":[{"file":"A","search":"a","replace":"b"}],"match":"Exact"})",
       R"(match must be "exact" or "tolerant")"},
      {R"({"edits":[{"file":"A","search":"a","replace":"","occurrences":"all","note":1}],)"
       R"("dry_run":true,"match":"tolerant"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Result<JsonValue> payload = decode_json(c.payload);
    ASSERT_TRUE(payload);
    const std::variant<EditPayload, MemberFault> decoded = decode_edit_payload(*payload);
    // These values belong to the one row that is read; another accepted row with different values
    // would need expectations of its own.
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<EditPayload>(decoded));
      const EditPayload& read = std::get<EditPayload>(decoded);
      ASSERT_EQ(read.edits.size(), 1u);
      EXPECT_TRUE(read.edits[0].occurrences.all);
      EXPECT_EQ(read.edits[0].replace, "");
      EXPECT_TRUE(read.dry_run);
      EXPECT_EQ(read.mode, MatchMode::tolerant);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<MemberFault>(decoded));
    const MemberFault& fault = std::get<MemberFault>(decoded);
    EXPECT_EQ(fault.text, c.refusal);
    // The added space makes the member match to its end: a path cut short to edits[0] fails,
    // because a dot follows it in the text.
    EXPECT_TRUE(fault.text.starts_with(fault.member + " "));
  }
}

}  // namespace
}  // namespace adapter
