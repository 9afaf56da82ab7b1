#include "files/listing_memory.hpp"

#include <gtest/gtest.h>

namespace adapter {
namespace {

constexpr std::size_t k_kib = 1024;

// A list forced past the limit gives the forced grant up once it is made, so that the next
// waiter may be forced in its turn, while the list itself stays counted for as long as it is
// kept.
TEST(ListingMemory, AListMadeGivesUpItsForcedGrantButStaysCounted) {
  MemoryBudget budget(1600 * k_kib);
  budget.take(1600 * k_kib);  // held by others, who give nothing back
  BudgetHold kept;
  {
    ListingMemory memory(&budget);
    ASSERT_TRUE(memory.grow(300 * k_kib));    // waits, and is forced
    EXPECT_TRUE(memory.grow(100 * k_kib));    // a forced list goes on growing
    EXPECT_FALSE(memory.grow(1300 * k_kib));  // but never past the whole budget
    EXPECT_EQ(memory.bytes(), 400 * k_kib);
    kept = memory.settle();
  }
  EXPECT_FALSE(kept.is_forced());
  EXPECT_GE(kept.size(), 400 * k_kib);
  MemoryBudget::Waiter next;
  EXPECT_FALSE(budget.take_or_wait(k_kib, next));
  EXPECT_TRUE(budget.force(next));
  next.take_over();
  budget.end_forced();
  const std::size_t others = 1600 * k_kib + next.bytes();
  EXPECT_EQ(budget.in_use(), others + kept.size());
  kept.release();
  EXPECT_EQ(budget.in_use(), others);
}

}  // namespace
}  // namespace adapter
