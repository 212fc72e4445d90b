/*
 * Pins how sizes are read from argument lists and rounded down. Two tables run whole lists through
 * ResolutionFromArgs and AlignResolutionInArgs, comparing the parsed sizes, the rewritten list and
 * the exact note text; a last test calls AlignDown directly for its edge values.
 */
#include "image/resolution.h"

#include <gtest/gtest.h>

namespace image {
namespace {

using Args = std::vector<std::string>;

TEST(ResolutionFromArgsTest, ReadsShortFlagsOnly) {
  struct Case {
    const char* name;
    Args args;
    // A 0 is wanted where the flag is absent or no value after it could be read. An unreadable
    // value does not reset an earlier one: "wide" leaves the 1024 before it in place.
    long long w, h;
  };
  const Case cases[] = {
      {"absent", {"--steps", "20"}, 0, 0},
      {"both", {"-W", "768", "-H", "512"}, 768, 512},
      {"later wins", {"-W", "768", "--steps", "4", "-W", "1024"}, 1024, 0},
      {"signed values", {"-W", "-64", "-H", "+128"}, -64, 128},
      {"long spellings not read", {"--width", "1000", "--height", "900"}, 0, 0},
      {"value that is no integer skipped", {"-W", "1024", "-W", "wide", "-H", "1.5"}, 1024, 0},
      {"flag as last token", {"-H", "512", "-W"}, 0, 512},
  };
  for (const Case& c : cases) {
    Resolution r = ResolutionFromArgs(c.args);
    EXPECT_EQ(r.Width, c.w) << c.name;
    EXPECT_EQ(r.Height, c.h) << c.name;
  }
}

TEST(AlignResolutionInArgsTest, RoundsDownAndNotesEachChange) {
  struct Case {
    const char* name;
    Args args;
    long long multiple;
    Args want;
    // The notes of one call joined in argument order; empty when no value changes.
    std::string notes;
  };
  const Case cases[] = {
      {"1000 to 960 with 64",
       {"-W", "1000", "-H", "1000"},
       64,
       {"-W", "960", "-H", "960"},
       "[resolution] -W 1000 → 960 (aligned to multiple of 64)\n"
       "[resolution] -H 1000 → 960 (aligned to multiple of 64)\n"},
      {"multiple 1 leaves it", {"-W", "1000", "-H", "1000"}, 1, {"-W", "1000", "-H", "1000"}, ""},
      {"below the multiple becomes 0",
       {"-W", "40"},
       64,
       {"-W", "0"},
       "[resolution] -W 40 → 0 (aligned to multiple of 64)\n"},
      {"already aligned: no note", {"-W", "1024", "-H", "768"}, 16, {"-W", "1024", "-H", "768"}, ""},
      {"zero and negative stay", {"-W", "0", "-H", "-100"}, 64, {"-W", "0", "-H", "-100"}, ""},
      {"long spelling untouched", {"--width", "1000", "-p", "x"}, 64, {"--width", "1000", "-p", "x"}, ""},
      {"every occurrence",
       {"-W", "1000", "--steps", "4", "-W", "999"},
       16,
       {"-W", "992", "--steps", "4", "-W", "992"},
       "[resolution] -W 1000 → 992 (aligned to multiple of 16)\n"
       "[resolution] -W 999 → 992 (aligned to multiple of 16)\n"},
      {"value that is no integer untouched", {"-W", "big"}, 64, {"-W", "big"}, ""},
  };
  for (const Case& c : cases) {
    // The call edits its list in place and the rows are const, so it works on a copy.
    Args args = c.args;
    std::string notes;
    // Passing a writer keeps the notes off stdout and collects them for comparison.
    AlignResolutionInArgs(args, c.multiple, [&](std::string_view s) { notes += s; });
    EXPECT_EQ(args, c.want) << c.name;
    EXPECT_EQ(notes, c.notes) << c.name;
  }
}

// A value below the multiple drops to 0, as 63 does with 64. A multiple of 0 must return before
// the division, and -5 stays as it is instead of moving to -64.
TEST(AlignDownTest, Cases) {
  EXPECT_EQ(AlignDown(1000, 64), 960);
  EXPECT_EQ(AlignDown(63, 64), 0);
  EXPECT_EQ(AlignDown(1000, 1), 1000);
  EXPECT_EQ(AlignDown(1000, 0), 1000);
  EXPECT_EQ(AlignDown(-5, 64), -5);
}

}  // namespace
}  // namespace image
