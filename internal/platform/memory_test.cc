/*
 * Checks that the huge-page hint leaves string contents alone, for null, tiny and large buffers.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(AdviseLargePages, KeepsContentsAndIgnoresSmallRanges) {
  AdviseLargePages(nullptr, 0);
  std::string small = "abc";
  AdviseLargePages(small.data(), small.size());
  EXPECT_EQ(small, "abc");

  std::string big;
  // Wherever it starts, a 9 MiB buffer holds at least three whole 2 MiB pages.
  big.reserve(9 << 20);
  big = "head";
  AdviseLargePages(big.data(), big.capacity());
  EXPECT_EQ(big, "head");
  big.append(9 << 20, 'x');
  EXPECT_EQ(big.substr(0, 5), "headx");
  EXPECT_EQ(big.back(), 'x');
}

}  // namespace
}  // namespace platform
