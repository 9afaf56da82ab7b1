#include "main/listener.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace adapter {
namespace {

TEST(DescriptorReserve, KeepsATenthWithinBounds) {
  EXPECT_EQ(descriptor_reserve(64), 16u);
  EXPECT_EQ(descriptor_reserve(1024), 102u);
  EXPECT_EQ(descriptor_reserve(1 << 20), 1024u);
}

TEST(LoopForNewConnection, FillsALoopBeforeTheNextAndThenEvensThemOut) {
  struct Case {
    std::vector<std::size_t> open;
    std::size_t loop;
  };
  const std::vector<Case> cases = {
      {{0}, 0},
      {{0, 0, 0}, 0},
      {{7, 0, 0}, 0},
      {{8, 0, 0}, 1},
      {{8, 8, 3}, 2},
      {{3, 8, 8}, 0},   // a connection ended on the first loop: it takes the next
      {{8, 8, 8}, 0},   // all full: the first of the fewest
      {{9, 8, 8}, 1},
      {{12, 9, 10}, 1},
      {{20}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loop_for_new_connection(c.open, 8), c.loop) << ::testing::PrintToString(c.open);
  }
}

}  // namespace
}  // namespace adapter
