#include "base/random.h"

#include <array>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SecureRandomTest, FillsTheWholeBufferWithFreshBytes) {
  // 32 bytes: two equal draws, or a draw left all zero, would mean the buffer
  // was not filled; the chance of either by luck is 2^-256.
  std::array<uint8_t, 32> first{};
  std::array<uint8_t, 32> second{};
  ASSERT_TRUE(secureRandom(first).has_value());
  ASSERT_TRUE(secureRandom(second).has_value());
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace base
