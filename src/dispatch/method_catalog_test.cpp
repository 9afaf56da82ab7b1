/*
 * Compares the catalogue document, encoded to compact JSON, with text assembled from the shared
 * fixtures, once for each state of the warm-up flag.
 */
#include "dispatch/method_catalog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/envelope_fixtures.hpp"

namespace adapter {
namespace {

using testing_support::k_methods_json;
using testing_support::k_summary_json;
using testing_support::TestService;

// The flag is appended without quotes, so the argument must be the JSON word true or false; the
// two expected documents differ in nothing else.
std::string catalog_bytes(std::string_view warmed_up) {
  std::string bytes = R"({"methods":)";
  bytes.append(k_methods_json);
  bytes.append(R"(,"protocol_version":"v0","service":"mirevault-vexa-adapter","status":"ok",)");
  bytes.append(R"("summary":)").append(k_summary_json);
  bytes.append(R"(,"warmed_up":)").append(warmed_up).append("}");
  return bytes;
}

// Each state gets its own service, so neither check depends on the other.
TEST(BuildMethodCatalog, WritesTheWholeDocumentWithTheFlagAsItStands) {
  {
    TestService service(false);
    EXPECT_EQ(to_compact_json(build_method_catalog(service.warmed_up())), catalog_bytes("false"));
  }
  {
    TestService service(true);
    EXPECT_EQ(to_compact_json(build_method_catalog(service.warmed_up())), catalog_bytes("true"));
  }
}

}  // namespace
}  // namespace adapter
