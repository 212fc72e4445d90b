#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/lines.h"

namespace base {
namespace {

// readAll feeds the text through a pipe, so reads come in the pieces the
// writer made, and gathers the lines.
std::vector<std::string> readAll(const std::vector<std::string>& writes, size_t maxLine, bool* tooLong = nullptr) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (const std::string& w : writes)
      EXPECT_EQ(::write(p[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
    ::close(p[1]);
  });
  std::vector<std::string> lines;
  LineReader r(p[0], maxLine);
  for (std::string_view line; r.Next(line);)
    lines.emplace_back(line);
  if (tooLong != nullptr) *tooLong = r.TooLong();
  // A reader that stopped early leaves the writer blocked on a full pipe.
  ::close(p[0]);
  writer.join();
  return lines;
}

TEST(LineReader, SplitsAtLineFeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", {"a\nb\n"}, {"a", "b"}},
      {"last line without line feed", {"a\nb"}, {"a", "b"}},
      {"empty lines kept", {"\n\na\n"}, {"", "", "a"}},
      {"carriage return kept", {"a\r\nb\r"}, {"a\r", "b\r"}},
      {"line across writes", {"ab", "c", "d\ne", "f\n"}, {"abcd", "ef"}},
      {"nothing", {}, {}},
      {"line of exactly the limit", {"12345678\n9\n"}, {"12345678", "9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.writes, 8), c.want);
  }
}

TEST(LineReader, OverLongLineEndsTheReading) {
  bool tooLong = false;
  EXPECT_EQ(readAll({"short\n", "123456789\nafter\n"}, 8, &tooLong), std::vector<std::string>{"short"});
  EXPECT_TRUE(tooLong);
  // Also when the long line is the last and has no line feed.
  EXPECT_EQ(readAll({"ok\n123456789"}, 8, &tooLong), std::vector<std::string>{"ok"});
  EXPECT_TRUE(tooLong);
}

TEST(LineReader, LinesLargerThanOneRead) {
  std::string big(200 * 1024, 'x');
  bool tooLong = true;
  auto lines = readAll({big + "\n", "tail\n"}, 1 << 20, &tooLong);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "tail");
  EXPECT_FALSE(tooLong);
}

}  // namespace
}  // namespace base
