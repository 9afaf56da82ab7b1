#include "base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <optional>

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

TEST(MemoryBudget, ServesWaitersInTurnAndKeepsRoomForThemFromLines) {
  MemoryBudget budget(100);
  const int line = 0;
  const int other_line = 0;
  EXPECT_TRUE(budget.try_take(70, &line));
  MemoryBudget::Waiter first;
  MemoryBudget::Waiter second;
  std::optional<MemoryBudget::Waiter> third(std::in_place);
  EXPECT_FALSE(budget.take_or_wait(50, first));
  EXPECT_FALSE(budget.take_or_wait(10, second));  // it would fit, but the first waits
  EXPECT_FALSE(budget.take_or_wait(500, *third));  // more than the limit: waits for all of it
  EXPECT_EQ(budget.waiting(), 3u);
  // While anyone waits, a line grows only as the one holder allowed over the limit.
  EXPECT_TRUE(budget.try_take(1, &other_line));
  EXPECT_FALSE(budget.try_take(1, &line));
  budget.give_back(31);
  EXPECT_TRUE(first.is_granted());
  EXPECT_TRUE(second.is_granted());
  EXPECT_FALSE(third->is_granted());
  EXPECT_EQ(budget.in_use(), 100u);  // 40 for the lines, 60 granted
  first.take_over();
  second.take_over();
  budget.give_back(100);
  EXPECT_TRUE(third->is_granted());  // the whole limit, once nothing else is held
  EXPECT_EQ(budget.in_use(), 100u);
  EXPECT_EQ(budget.waiting(), 0u);
  // Not taken over: destroying the waiter gives its grant back.
  third.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, AWaiterThatLeavesPassesItsTurnOn) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.try_take(100, nullptr));
  MemoryBudget::Waiter behind;
  {
    MemoryBudget::Waiter leaving;
    EXPECT_FALSE(budget.take_or_wait(80, leaving));
    EXPECT_FALSE(budget.take_or_wait(30, behind));
    budget.give_back(40);
    EXPECT_FALSE(behind.is_granted());  // its turn comes after the one that leaves
  }
  EXPECT_TRUE(behind.is_granted());
  behind.take_over();
  EXPECT_EQ(budget.in_use(), 90u);
  MemoryBudget::Waiter at_once;
  budget.give_back(90);
  EXPECT_TRUE(budget.take_or_wait(100, at_once));  // nobody waits and it fits: taken at once
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(MemoryBudget, OnlyTheFirstWaiterIsForcedPastTheLimitAndOneAtATime) {
  MemoryBudget budget(100);
  budget.take(100);  // held by requests that wait in turn
  MemoryBudget::Waiter first;
  MemoryBudget::Waiter second;
  EXPECT_FALSE(budget.take_or_wait(60, first));
  EXPECT_FALSE(budget.take_or_wait(60, second));
  EXPECT_FALSE(budget.force(second));  // not first in line
  EXPECT_TRUE(budget.force(first));
  EXPECT_TRUE(first.is_granted());
  EXPECT_TRUE(first.is_forced());
  EXPECT_EQ(budget.in_use(), 160u);
  EXPECT_FALSE(budget.force(second));  // first in line now, but one forced grant is held
  {
    BudgetHold hold(budget);
    hold.adopt(60);
    hold.mark_forced();
    first.take_over();
  }  // given back, and with it the right to force
  EXPECT_TRUE(budget.force(second));
  second.take_over();
  EXPECT_EQ(budget.in_use(), 160u);
}

}  // namespace
}  // namespace adapter
