/*
 * Checks the discovery answers byte for byte, so a change in member order, spacing or wording
 * fails here. One test runs a table of targets through discovery_response and compares status and
 * body with texts kept here or joined from the shared fixtures. Another decodes the extensions
 * listing and holds it against the rows of actions(). The last one shows that a set flag reaches
 * both the health and the methods body. The flag comes from a TestService, built with false for
 * the cold answers and true for the warm ones.
 */
#include "dispatch/discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "dispatch/actions.hpp"

#include "support/envelope_fixtures.hpp"

namespace adapter {
namespace {

using testing_support::k_methods_json;
using testing_support::k_summary_json;
using testing_support::TestService;

// The members stand in name order without spaces, because the whole body is compared as text.
constexpr std::string_view k_health_cold =
    R"({"protocol_version":"v0","service":"mirevault-vexa-adapter","status":"ok","warmed_up":false})";
constexpr std::string_view k_health_warm =
    R"({"protocol_version":"v0","service":"mirevault-vexa-adapter","status":"ok","warmed_up":true})";
constexpr std::string_view k_not_found =
    R"({"available":["/health","/methods"],"error_code":"HTTP_NOT_FOUND",)"
    R"("message":"endpoint not found","status":"error"})";

// The flag is spliced in as raw JSON, so callers pass true or false as bare words without quotes.
std::string methods_bytes(std::string_view warmed_up) {
  std::string bytes = R"({"methods":)";
  bytes.append(k_methods_json).append(R"(,"status":"ok","summary":)").append(k_summary_json);
  bytes.append(R"(,"warmed_up":)").append(warmed_up).append("}");
  return bytes;
}

TEST(DiscoveryResponse, AnswersEachTargetByItsPathAlone) {
  struct Case {
    // The target is a view, so a row can hold a NUL byte; the body is an owned string because the
    // methods text is built at run time.
    std::string_view target;
    std::uint16_t status;
    std::string body;
  };
  TestService service(false);
  // The lengths clients see as Content-Length; they also guard the expected texts here.
  ASSERT_EQ(k_health_cold.size(), 92u);
  ASSERT_EQ(k_not_found.size(), 114u);
  const std::string methods = methods_bytes("false");
  // The path ends at the first question mark: "/health?a?b" is read as "/health" and answers 200,
  // while "/x?/health" is read as "/x" and "?" as an empty path, both 404. The NUL row gives its
  // length, 8, so that the NUL stays part of the target and makes it differ from "/health".
  const Case cases[] = {
      {"/health", 200, std::string(k_health_cold)},
      {"/health?verbose=1", 200, std::string(k_health_cold)},
      {"/health?", 200, std::string(k_health_cold)},
      {"/health?a?b", 200, std::string(k_health_cold)},
      {"/methods", 200, methods},
      {"/methods?", 200, methods},
      {"/methods?x=/health", 200, methods},
      {"", 404, std::string(k_not_found)},
      {"/", 404, std::string(k_not_found)},
      {"?", 404, std::string(k_not_found)},
      {"/health/", 404, std::string(k_not_found)},
      {"/HEALTH", 404, std::string(k_not_found)},
      {"/%68ealth", 404, std::string(k_not_found)},
      {"/methods/x", 404, std::string(k_not_found)},
      {"/healthz", 404, std::string(k_not_found)},
      {"/healt", 404, std::string(k_not_found)},
      {"health", 404, std::string(k_not_found)},
      {"http://127.0.0.1/health", 404, std::string(k_not_found)},
      {"/health#x", 404, std::string(k_not_found)},
      {std::string_view("/health\0", 8), 404, std::string(k_not_found)},
      {"/x?/health", 404, std::string(k_not_found)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "target=" << c.target);
    const HttpAnswer response = discovery_response(service.warmed_up(), c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

// The extensions are listed apart, in the shape of /methods, so that the eight actions' listing
// stays as it is whatever is added.
TEST(DiscoveryResponse, ExtensionsListEveryExtensionRowAndOnlyThose) {
  TestService service(true);
  const HttpAnswer response = discovery_response(service.warmed_up(), "/extensions?all");
  ASSERT_EQ(response.status, 200);
  Result<JsonValue> document = decode_json(response.body);
  ASSERT_TRUE(document) << document.error();
  std::vector<std::string> listed;
  for (const JsonValue& entry : *document->find("methods")->if_array()) {
    listed.emplace_back(*entry.find("action")->if_string());
    // An exact member count catches a member added to the row shape as well as one dropped.
    EXPECT_EQ(entry.if_object()->size(), 5u) << to_compact_json(entry);
    EXPECT_FALSE(*entry.find("requires_warmup")->if_bool()) << listed.back();
  }
  // The expected names come from the action table itself, so a new extension row needs no change
  // in this test.
  std::vector<std::string> rows;
  for (const Action& action : actions()) {
    if (action.listing == Listing::extension) rows.emplace_back(action.name);
  }
  // Comparing vectors checks the order too: the listing has to follow the table.
  EXPECT_EQ(listed, rows);
  for (const std::string& name : listed) EXPECT_TRUE(name.starts_with("code.")) << name;
  // The total follows the table: three extension rows would give "total_methods":3. The warm-up
  // count stays 0, as the loop above expects of each entry.
  EXPECT_EQ(to_compact_json(*document->find("summary")),
            R"({"requires_warmup_methods":0,"total_methods":)" + std::to_string(rows.size()) +
                "}");
  EXPECT_EQ(to_compact_json(*document->find("status")), R"("ok")");
  EXPECT_EQ(to_compact_json(*document->find("warmed_up")), "true");
}

TEST(DiscoveryResponse, HealthAndMethodsShowTheFlagOnceSet) {
  TestService service(true);
  // One byte less than the cold text, since "true" is a letter shorter than "false".
  ASSERT_EQ(k_health_warm.size(), 91u);
  EXPECT_EQ(discovery_response(service.warmed_up(), "/health").body, k_health_warm);
  EXPECT_EQ(discovery_response(service.warmed_up(), "/methods").body, methods_bytes("true"));
}

}  // namespace
}  // namespace adapter
