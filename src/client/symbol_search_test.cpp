/*
 * Checks the case-blind edit distance and its early exits, the ranking and filtering of
 * suggestions, and the splitting of a query into probes.
 */
#include "client/symbol_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adapter {
namespace {

TEST(NameDistance, CountsEditsIgnoringCaseAndGivesUpPastTheBound) {
  EXPECT_EQ(name_distance("pool", "Pool", 5), 0u);
  EXPECT_EQ(name_distance("poal", "pool", 5), 1u);
  EXPECT_EQ(name_distance("getPoolName", "getPoolNames", 5), 1u);
  EXPECT_EQ(name_distance("abc", "xyz", 5), 3u);
  EXPECT_GT(name_distance("a", "abcdefgh", 3), 3u);
  // Equal lengths pass the gap check, so this pair reaches the row check: the third row's smallest
  // value is 3, above 2.
  EXPECT_GT(name_distance("abcdef", "uvwxyz", 2), 2u);
}

TEST(NearestNames, GivesTheClosestDistinctNamesWithinAFewEdits) {
  const std::vector<std::string> names = {"priceOf",   "Pricing",  "priceCents", "priceOf",
                                          "inventory", "PriceOff", "x"};
  // The bound is (7 + 1) / 2 = 4. The distances are 1, 2 and 4, while x differs in length by 6 and
  // is dropped.
  EXPECT_THAT(nearest_names(names, "priseOf", 5),
              testing::ElementsAre("priceOf", "PriceOff", "Pricing"));
  EXPECT_THAT(nearest_names(names, "priseOf", 1), testing::ElementsAre("priceOf"));
  EXPECT_THAT(nearest_names(names, "zzzzzzzzzzzz", 5), testing::IsEmpty());
  // Each probe keeps one half of the query whole, so that a typo in the other still finds it.
  EXPECT_THAT(probes_for_nearest("bashMap"), testing::ElementsAre("bas", "hMap"));
  EXPECT_THAT(probes_for_nearest("ab"), testing::ElementsAre("a"));
}

}  // namespace
}  // namespace adapter
