/*
 * Runs Parse over lines it must accept or refuse, and checks the JSON form of accepted records.
 * The refused lines each break one rule of the pattern or the number and length checks.
 */
#include "sdlog/sdlog.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace sdlog {
namespace {

// The two long lines pin the length limit. Their bar text has 16 characters, so padding of 4096 -
// 16 gives exactly 4096, which is refused, and one blank less gives 4095, which is accepted.
TEST(Parse, ProgressLines) {
  const std::string bar = "  |=========================>                        |";
  struct Case {
    const char* name;
    std::string line;
    // nullopt means that the line must not be recognised.
    std::optional<Progress> want;
  } cases[] = {
      {"sampling in it/s", bar + " 3/20 - 1.25it/s", Progress{Kind::Sampling, 3, 20, "1.25it/s"}},
      {"sampling in s/it", bar + " 3/20 - 12.5s/it", Progress{Kind::Sampling, 3, 20, "12.5s/it"}},
      {"loading in MB/s", "  |##      | 7/196 - 250.1MB/s", Progress{Kind::Loading, 7, 196, "250.1MB/s"}},
      {"loading in KB/s", "| 1/2 - 3KB/s", Progress{Kind::Loading, 1, 2, "3KB/s"}},
      {"GB/s", "| 2/2 - 1.02GB/s", Progress{Kind::Loading, 2, 2, "1.02GB/s"}},
      {"trailing white space", bar + " 2/2 - 69.53it/s \t", Progress{Kind::Sampling, 2, 2, "69.53it/s"}},
      {"step above the total passed through", "| 25/20 - 1.00it/s", Progress{Kind::Sampling, 25, 20, "1.00it/s"}},
      {"the bar may stand anywhere", "[INFO ] x | y |  4/8  -  2.00it/s", Progress{Kind::Sampling, 4, 8, "2.00it/s"}},
      {"text after the speed", bar + " 3/20 - 1.25it/s eta 12s", std::nullopt},
      {"total 0", "| 0/0 - 1.00it/s", std::nullopt},
      {"number too long", "| 99999999999999999999/20 - 1.00it/s", std::nullopt},
      {"unknown unit", "| 1/2 - 1.00TB/s", std::nullopt},
      {"no blank after the bar", "|1/2 - 1.00it/s", std::nullopt},
      {"no bar", " 1/2 - 1.00it/s", std::nullopt},
      {"plain log line", "[INFO ] stable-diffusion.cpp:2850 - sampling using Euler method", std::nullopt},
      {"line of 4 KiB", std::string(4096 - 16, ' ') + "| 1/2 - 1.00it/s", std::nullopt},
      {"just under 4 KiB", std::string(4095 - 16, ' ') + "| 1/2 - 1.00it/s",
       Progress{Kind::Sampling, 1, 2, "1.00it/s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.line);
    // Stops the test on a mismatch, so the comparisons below never read an empty optional; cases
    // where both sides are empty end at the next line.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Kind, c.want->Kind);
    EXPECT_EQ(got->Step, c.want->Step);
    EXPECT_EQ(got->Steps, c.want->Steps);
    EXPECT_EQ(got->Speed, c.want->Speed);
  }
}

// One record of each kind, because the kind is derived from the unit of the speed and is not in
// the line as a word.
TEST(Parse, RecordAsJSON) {
  auto p = Parse("  |==================================================| 2/2 - 69.53it/s");
  ASSERT_TRUE(p);
  EXPECT_EQ(base::WriteJSON(ToJSON(*p)), R"({"kind":"sampling","step":2,"steps":2,"speed":"69.53it/s"})");
  p = Parse("  |##                                                | 7/196 - 2.93MB/s");
  ASSERT_TRUE(p);
  EXPECT_EQ(base::WriteJSON(ToJSON(*p)), R"({"kind":"loading","step":7,"steps":196,"speed":"2.93MB/s"})");
}

}  // namespace
}  // namespace sdlog
