#include <gtest/gtest.h>

#include "base/strings.h"

namespace base {
namespace {

TEST(FieldsTest, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"--steps 20", {"--steps", "20"}},
      {"  --steps\t\t20 \n --vae-tiling  ", {"--steps", "20", "--vae-tiling"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},  // Unicode blanks separate too
      {"'two words'", {"'two", "words'"}},   // no quoting
      {"\xff x", {"\xff", "x"}},             // invalid bytes stay inside a field
  };
  for (const Case& c : cases)
    EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace base
