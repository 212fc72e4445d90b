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
std::vector<std::string> readAll(const std::vector<std::string>& writes, size_t maxLine, bool* tooLong = nullptr,
                                 LineReaderOptions opt = {}, std::vector<bool>* cuts = nullptr) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (const std::string& w : writes)
      EXPECT_EQ(::write(p[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
    ::close(p[1]);
  });
  std::vector<std::string> lines;
  LineReader r(p[0], maxLine, opt);
  for (std::string_view line; r.Next(line);) {
    lines.emplace_back(line);
    if (cuts != nullptr) cuts->push_back(r.Cut());
  }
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

TEST(LineReader, CutModeKeepsReadingAfterAnOverLongLine) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
    std::vector<bool> cut;
  } cases[] = {
      {"cut, then the next line", {"short\n", "123456789abc\nafter\n"}, {"short", "12345678", "after"},
       {false, true, false}},
      {"the rest arrives in pieces", {"1234", "5678", "9a", "bc", "d\nx\n"}, {"12345678", "x"}, {true, false}},
      {"two long lines in a row", {"aaaaaaaaaa\nbbbbbbbbbb\n"}, {"aaaaaaaa", "bbbbbbbb"}, {true, true}},
      {"long last line without line feed", {"ok\n123456789"}, {"ok", "12345678"}, {false, true}},
      {"exactly the limit is not cut", {"12345678\n"}, {"12345678"}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool tooLong = true;
    std::vector<bool> cuts;
    EXPECT_EQ(readAll(c.writes, 8, &tooLong, {.cut = true}, &cuts), c.want);
    EXPECT_EQ(cuts, c.cut);
    EXPECT_FALSE(tooLong);
  }
  // A line far over the limit is dropped as it streams by, and the writer
  // is never left blocked.
  std::string huge(3 << 20, 'x');
  auto lines = readAll({huge + "\n", "tail\n"}, 1 << 20, nullptr, {.cut = true});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), size_t{1} << 20);
  EXPECT_EQ(lines[1], "tail");
}

TEST(LineReader, WakeDescriptorEndsTheReadingWhileTheWriterHoldsOn) {
  int data[2], wake[2];
  ASSERT_EQ(::pipe2(data, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  ASSERT_EQ(::write(data[1], "a\nb", 3), 3);
  LineReader r(data[0], 64, {.wakeFd = wake[0]});
  std::string_view line;
  ASSERT_TRUE(r.Next(line));
  EXPECT_EQ(line, "a");
  std::thread waker([&] { EXPECT_EQ(::write(wake[1], "x", 1), 1); });
  // The writer never closes its end: only the wake-up ends the reading,
  // and what was read of the unfinished line is still given.
  ASSERT_TRUE(r.Next(line));
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(r.Next(line));
  waker.join();
  for (int fd : {data[0], data[1], wake[0], wake[1]})
    ::close(fd);
}

}  // namespace
}  // namespace base
