#include "transport/memory_budget.hpp"

#include <gtest/gtest.h>

namespace adapter {
namespace {

TEST(MemoryBudget, LetsOneHolderAtATimeGoOverTheLimit) {
  MemoryBudget budget(100);
  const int first = 0;
  const int second = 0;
  EXPECT_TRUE(budget.try_take(60, &first));
  EXPECT_TRUE(budget.try_take(40, &second));  // exactly at the limit
  EXPECT_TRUE(budget.try_take(50, &first));   // over it: the first holder to ask may
  EXPECT_FALSE(budget.try_take(1, &second));  // and no other while it does
  EXPECT_TRUE(budget.try_take(50, &first));
  EXPECT_EQ(budget.in_use(), 200u);
  budget.give_back(160);  // the first holder's line is done
  budget.end_overdraft(&first);
  EXPECT_TRUE(budget.try_take(100, &second));  // now the second may go over
  EXPECT_FALSE(budget.try_take(1, &first));
  EXPECT_EQ(budget.in_use(), 140u);
}

TEST(MemoryBudget, DefaultIsAQuarterOfMemoryAtMostFourGiB) {
  const std::size_t budget = default_memory_budget();
  EXPECT_GT(budget, 0u);
  EXPECT_LE(budget, std::size_t{4} << 30);
}

}  // namespace
}  // namespace adapter
