/*
 * Checks how repeated switches are removed from an argument list and how one token is judged to be
 * a switch. A table of input and expected lists drives DedupeBoolFlags, which walks the list and
 * steps over each value it copies. isBoolFlag is also tested by itself, because it sees a position
 * and the token after it but not what came before.
 */
#include "runner/dedupe.h"

#include <gtest/gtest.h>

namespace runner {
namespace {

using Args = std::vector<std::string>;

// In the first prompt case -p takes the token after it as its value, so the second --vae-tiling is
// the first one counted as a switch and the third is dropped: four tokens become three.
TEST(DedupeBoolFlags, Cases) {
  struct Case {
    const char* name;
    Args in;
    Args want;
  } cases[] = {
      {"repeated switch keeps its first place",
       {"--vae-tiling", "-W", "1024", "--vae-tiling"},
       {"--vae-tiling", "-W", "1024"}},
      {"negative number is a value", {"--seed", "-1"}, {"--seed", "-1"}},
      {"negative fraction is a value",
       {"--flow-shift", "-3.5", "--flow-shift", "-3"},
       {"--flow-shift", "-3.5", "--flow-shift", "-3"}},
      {"repeated value flags all stay", {"--steps", "20", "--steps", "30"}, {"--steps", "20", "--steps", "30"}},
      {"switch as last token", {"--fa", "--fa"}, {"--fa"}},
      {"switch before another flag",
       {"--vae-tiling", "--threads", "8", "--vae-tiling", "--steps", "4"},
       {"--vae-tiling", "--threads", "8", "--steps", "4"}},
      {"bare token always kept", {"model.gguf", "model.gguf", "x"}, {"model.gguf", "model.gguf", "x"}},
      {"flag before an empty token takes it as value", {"", "--fa", "", "--fa"}, {"", "--fa", "", "--fa"}},
      {"unknown flag with a plain value",
       {"--guidance", "3.5", "--guidance", "3.5"},
       {"--guidance", "3.5", "--guidance", "3.5"}},
      // Values of known value flags stay where they are, whatever they look
      // like, and do not count as switches.
      {"prompt that looks like a switch",
       {"-p", "--vae-tiling", "--vae-tiling", "--vae-tiling"},
       {"-p", "--vae-tiling", "--vae-tiling"}},
      {"switch first, then the same text as a prompt",
       {"--vae-tiling", "-p", "--vae-tiling", "--fa"},
       {"--vae-tiling", "-p", "--vae-tiling", "--fa"}},
      {"prompt repeated", {"-p", "-x", "-n", "-x", "-p", "-x"}, {"-p", "-x", "-n", "-x", "-p", "-x"}},
      {"file names after -o -r -m",
       {"-m", "-model.gguf", "-r", "-ref.png", "-r", "-ref.png", "-o", "--fa", "--fa"},
       {"-m", "-model.gguf", "-r", "-ref.png", "-r", "-ref.png", "-o", "--fa", "--fa"}},
      {"value flag as last token", {"--fa", "-p"}, {"--fa", "-p"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DedupeBoolFlags(c.in), c.want) << c.name;
}

TEST(DedupeBoolFlags, InputUnchanged) {
  // With a duplicate in the list the result is shorter than the input, so a removal done in place
  // would show.
  Args in = {"--fa", "--fa"};
  Args copy = in;
  (void)DedupeBoolFlags(in);
  EXPECT_EQ(in, copy);
}

TEST(IsBoolFlag, LooksAtTheNeighbour) {
  // Index 8 gives true although --fa is the value of -p there; DedupeBoolFlags never asks about it
  // because it skips values. Index 5 gives false because the plain token x follows.
  Args a = {"--vae-tiling", "--threads", "8", "--flow-shift", "-3", "--fa", "x", "-p", "--fa", "--last"};
  struct Case {
    size_t i;
    bool want;
  } cases[] = {{0, true}, {1, false}, {2, false}, {3, false}, {5, false}, {6, false}, {7, false}, {8, true}, {9, true}};
  for (const Case& c : cases)
    EXPECT_EQ(isBoolFlag(a, c.i), c.want) << a[c.i] << " at " << c.i;
}

}  // namespace
}  // namespace runner
