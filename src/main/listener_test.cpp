#include "main/listener.hpp"

#include <gtest/gtest.h>

namespace adapter {
namespace {

TEST(DescriptorReserve, KeepsATenthWithinBounds) {
  EXPECT_EQ(descriptor_reserve(64), 16u);
  EXPECT_EQ(descriptor_reserve(1024), 102u);
  EXPECT_EQ(descriptor_reserve(1 << 20), 1024u);
}

}  // namespace
}  // namespace adapter
