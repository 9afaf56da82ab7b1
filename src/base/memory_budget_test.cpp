#include "base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace adapter {
namespace {

constexpr std::size_t k_small = MemoryBudget::k_small_grant;
constexpr std::size_t k_kib = 1024;

TEST(MemoryBudget, ServesWaitersInTurnAndTakesNothingAheadOfThem) {
  MemoryBudget budget(1600 * k_kib);  // of which 100 KiB are kept for small grants
  ASSERT_EQ(budget.reserve(), 100 * k_kib);
  BudgetHold line(budget);
  EXPECT_TRUE(line.try_grow(1000 * k_kib));
  MemoryBudget::Waiter first;
  MemoryBudget::Waiter second;
  std::optional<MemoryBudget::Waiter> third(std::in_place);
  EXPECT_FALSE(budget.take_or_wait(800 * k_kib, first));
  EXPECT_FALSE(budget.take_or_wait(200 * k_kib, second));   // it would fit, but the first waits
  EXPECT_FALSE(budget.take_or_wait(5000 * k_kib, *third));  // more than there can be: waits for all
  EXPECT_EQ(third->bytes(), 1500 * k_kib);                  // a large grant leaves the reserve
  EXPECT_EQ(budget.waiting(), 3u);
  EXPECT_FALSE(line.try_grow(100 * k_kib));  // nothing large goes ahead of those who wait
  line.resize(300 * k_kib);
  EXPECT_TRUE(first.is_granted());
  EXPECT_TRUE(second.is_granted());
  EXPECT_FALSE(third->is_granted());
  EXPECT_EQ(budget.in_use(), 1300 * k_kib);
  first.take_over();
  second.take_over();
  line.release();
  budget.give_back(1000 * k_kib);
  EXPECT_TRUE(third->is_granted());
  EXPECT_EQ(budget.waiting(), 0u);
  // Not taken over: destroying the waiter gives its grant back.
  third.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, SmallGrantsHaveTheReserveAndGoAheadOfLargeOnes) {
  MemoryBudget budget(1600 * k_kib);
  BudgetHold answers(budget);
  EXPECT_TRUE(answers.try_grow(1500 * k_kib));
  EXPECT_FALSE(answers.try_grow(k_small + 1));  // only the reserve is left
  MemoryBudget::Waiter large;
  EXPECT_FALSE(budget.take_or_wait(200 * k_kib, large));
  // Small grants take from the reserve though a large one waits...
  BudgetHold small(budget);
  EXPECT_TRUE(small.try_grow(k_small));
  EXPECT_FALSE(small.try_grow(k_small));  // ...until it is used up,
  MemoryBudget::Waiter small_first;
  MemoryBudget::Waiter small_second;
  EXPECT_FALSE(budget.take_or_wait(k_small, small_first));
  EXPECT_FALSE(budget.take_or_wait(k_kib, small_second));  // and then in turn among themselves
  EXPECT_FALSE(small.try_grow(k_kib));
  small.release();
  EXPECT_TRUE(small_first.is_granted());
  EXPECT_TRUE(small_second.is_granted());
  EXPECT_FALSE(large.is_granted());
  small_first.take_over();
  small_second.take_over();
  budget.give_back(k_small + k_kib);
  answers.resize(1000 * k_kib);
  EXPECT_TRUE(large.is_granted());
  large.take_over();
  budget.give_back(200 * k_kib);
}

TEST(MemoryBudget, AWaiterThatLeavesPassesItsTurnOn) {
  MemoryBudget budget(1600 * k_kib);
  budget.take(1600 * k_kib);
  MemoryBudget::Waiter behind;
  {
    MemoryBudget::Waiter leaving;
    EXPECT_FALSE(budget.take_or_wait(800 * k_kib, leaving));
    EXPECT_FALSE(budget.take_or_wait(300 * k_kib, behind));
    budget.give_back(400 * k_kib);
    EXPECT_FALSE(behind.is_granted());  // its turn comes after the one that leaves
  }
  EXPECT_TRUE(behind.is_granted());
  behind.take_over();
  EXPECT_EQ(budget.in_use(), 1500 * k_kib);
  MemoryBudget::Waiter at_once;
  budget.give_back(1500 * k_kib);
  EXPECT_TRUE(budget.take_or_wait(1000 * k_kib, at_once));  // nobody waits and it fits
  EXPECT_EQ(budget.in_use(), 1000 * k_kib);
}

// The one rule against waiting for ever: the first in line is granted past the limit, one at a
// time, and the hold it goes to may then grow past the limit until it gives that up.
TEST(MemoryBudget, OnlyTheFirstWaiterIsForcedPastTheLimitAndOneAtATime) {
  MemoryBudget budget(1600 * k_kib);
  budget.take(1600 * k_kib);  // held by requests that wait in turn
  MemoryBudget::Waiter first;
  MemoryBudget::Waiter second;
  EXPECT_FALSE(budget.take_or_wait(600 * k_kib, first));
  EXPECT_FALSE(budget.take_or_wait(600 * k_kib, second));
  EXPECT_FALSE(budget.force(second));  // not first in line
  EXPECT_TRUE(budget.force(first));
  EXPECT_TRUE(first.is_granted());
  EXPECT_TRUE(first.is_forced());
  EXPECT_FALSE(budget.force(second));  // first in line now, but one forced grant is held
  BudgetHold line(budget);
  first.take_over();
  line.adopt(first.bytes(), first.is_forced());
  EXPECT_TRUE(line.try_grow(500 * k_kib));  // the forced hold grows past the limit
  EXPECT_EQ(budget.in_use(), 2700 * k_kib);
  line.give_up_forced();  // done with the line, the start of the next kept
  EXPECT_FALSE(line.try_grow(k_kib));
  EXPECT_EQ(line.size(), 1100 * k_kib);
  EXPECT_TRUE(budget.force(second));
  BudgetHold window(budget);
  second.take_over();
  window.adopt(second.bytes(), second.is_forced());
  // Split, the forced grant goes with the part split off, and ends once that is given back.
  BudgetHold part = window.split(100 * k_kib);
  EXPECT_TRUE(part.is_forced());
  EXPECT_FALSE(window.is_forced());
  part.release();
  MemoryBudget::Waiter third;
  EXPECT_FALSE(budget.take_or_wait(k_kib, third));
  EXPECT_TRUE(budget.force(third));
}

// Work on a thread of its own waits as a loop's requests do, in the same line and under the
// same rule, by blocking.
TEST(BudgetHold, AThreadWaitsInLineAndGoesPastTheLimitOnlyWhenNothingComesBack) {
  MemoryBudget budget(1600 * k_kib);
  BudgetHold others(budget);
  ASSERT_TRUE(others.try_grow(1500 * k_kib));
  BudgetHold walk(budget);
  std::atomic<bool> granted{false};
  std::thread waiting([&] {
    walk.grow_waiting(200 * k_kib);
    granted = true;
  });
  while (budget.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(granted.load());
  others.resize(1300 * k_kib);  // room for it now, and it is first in line
  waiting.join();
  EXPECT_EQ(walk.size(), 200 * k_kib);
  EXPECT_FALSE(walk.is_forced());

  // Nothing given back: the first in line goes ahead past the limit, with the forced grant.
  BudgetHold late(budget);
  late.grow_waiting(500 * k_kib);
  EXPECT_TRUE(late.is_forced());
  EXPECT_EQ(budget.in_use(), 2000 * k_kib);
}

}  // namespace
}  // namespace adapter
