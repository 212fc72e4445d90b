/*
 * Runs the base64 codec over pseudo-random data of each length from 0 to 199 and compares a secret
 * with near misses and an empty one. The seed is fixed, so a failure comes back on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/codec.h"

namespace base {
namespace {

TEST(Base64, RoundTripsEveryLengthAndRefusesEveryBadByte) {
  std::mt19937 rng(3);
  for (size_t len = 0; len < 200; len++) {
    std::string data(len, '\0');
    for (char& c : data)
      c = static_cast<char>(rng());
    std::string text = Base64Encode(data);
    ASSERT_EQ(Base64Decode(text), data) << len;
    std::string wrapped = text;
    for (size_t at = wrapped.size() / 3; at > 0 && at < wrapped.size(); at += 61)
      wrapped.insert(at, "\r\n");
    ASSERT_EQ(Base64Decode(wrapped, true), data) << len;
    if (text.empty()) continue;
    // A bad byte or a "=" anywhere before the padding is refused.
    size_t at = rng() % (text.size() - 2);
    for (char bad : {'*', '=', '\n', '\0', '-'}) {
      // The position leaves out the last two characters, where "=" can be right; a 4-character
      // text is hit at 0 or 1.
      std::string broken = text;
      broken[at] = bad;
      EXPECT_FALSE(Base64Decode(broken).has_value()) << len << " at " << at << " with " << int(bad);
    }
  }
}

TEST(SecretEquals, ExactBytesOnly) {
  EXPECT_TRUE(SecretEquals("s3cret", "s3cret"));
  EXPECT_FALSE(SecretEquals("s3cre", "s3cret"));
  EXPECT_FALSE(SecretEquals("s3cret ", "s3cret"));
  EXPECT_FALSE(SecretEquals("S3CRET", "s3cret"));
  EXPECT_FALSE(SecretEquals("", "s3cret"));
}

}  // namespace
}  // namespace base
