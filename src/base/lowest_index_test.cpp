/*
 * Checks the index first from one thread, where each answer follows from the calls before it, then
 * under contention, where eight threads record distinct indices and the result is read after the
 * joins.
 */
#include "base/lowest_index.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <latch>
#include <thread>
#include <vector>

namespace adapter {
namespace {

TEST(LowestIndex, KeepsTheLowestRecordedIndex) {
  LowestIndex lowest;
  EXPECT_EQ(lowest.index(), std::nullopt);
  // With nothing recorded the bound is the largest size_t, so no index is ruled out.
  EXPECT_TRUE(lowest.may_matter(0));
  EXPECT_TRUE(lowest.may_matter(1'000'000));

  lowest.record(5);
  lowest.record(9);  // later than the one recorded: changes nothing
  EXPECT_EQ(lowest.index(), 5u);
  EXPECT_TRUE(lowest.may_matter(4));
  EXPECT_TRUE(lowest.may_matter(5));
  EXPECT_FALSE(lowest.may_matter(6));

  lowest.record(0);
  EXPECT_EQ(lowest.index(), 0u);
  EXPECT_FALSE(lowest.may_matter(1));
}

TEST(LowestIndex, TheLowestWinsWhenThreadsRecordAtOnce) {
  constexpr std::size_t k_threads = 8;
  constexpr std::size_t k_per_thread = 5'000;
  constexpr std::size_t k_first = 17;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    LowestIndex lowest;
    std::latch start(k_threads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < k_threads; ++t) {
      threads.emplace_back([&, t] {
        // Holds each thread until all eight have arrived, so that their loops overlap.
        start.arrive_and_wait();
        // Descending, so that nearly every record lowers the index and races the others.
        for (std::size_t n = k_per_thread; n-- > 0;) lowest.record(k_first + t + n * k_threads);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Only t = 0 with n = 0 gives 17 + 0 + 0 * 8 = 17.
    EXPECT_EQ(lowest.index(), k_first);
  }
}

}  // namespace
}  // namespace adapter
