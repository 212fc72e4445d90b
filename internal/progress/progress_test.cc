/*
 * Checks the exact text and timing of the reporters, and which form ForOutput picks. The reporter
 * tests hand the writer and clock of a fakeOutput to a reporter, move t by hand and compare the
 * joined pieces from take with the expected bytes, so nothing has to sleep. Since take also
 * empties the record, a comparison covers only what was written since the previous take. The
 * ForOutput tests use real descriptors instead.
 */
#include "progress/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace progress {
namespace {

using namespace std::chrono_literals;

constexpr int64_t MB = 1024 * 1024;

// fakeOutput records every piece written and lets the test move time.
struct fakeOutput {
  // The closures from writer and clock keep a pointer to this object, so it must stay in place and
  // outlive the reporter.
  std::vector<std::string> writes;
  TimePoint t = TimePoint(1000h);

  Writer writer() {
    return [this](std::string_view s) { writes.emplace_back(s); };
  }
  NowFunc clock() {
    return [this] { return t; };
  }
  std::string take() {
    std::string all;
    for (const auto& w : writes)
      all += w;
    writes.clear();
    return all;
  }
};

// Counts bytes, not columns: a line with the three-byte arrow is filled to 80 bytes but shows 78
// columns. Text of 80 bytes or more comes back unchanged.
std::string padded(std::string s) {
  if (s.size() < 80) s.append(80 - s.size(), ' ');
  return s;
}

// The unit is chosen before rounding: 1048575 is still below 1 MB, and its 1023.999 KB then round
// to 1024.0 KB. INT64_MAX is just under 2^63, which divided by 2^60 shows as 8.0 EB.
TEST(FormatBytes, Units) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5368709120LL, "5.0 GB"},
      {3LL << 40, "3.0 TB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

TEST(CLIReporter, StartDrawsPaddedFirstLine) {
  fakeOutput o;
  CLIReporter r(o.writer(), o.clock());
  r.Start("flux.gguf", 100 * MB);
  // The arrow is three bytes of UTF-8, so the visible line is shorter than 80.
  EXPECT_EQ(o.take(), "\r" + padded("\xE2\x86\x93 flux.gguf     0%   0 B / 100.0 MB"));
}

// The limit of 250 ms is inclusive, and the update dropped at 100 ms does not restart it;
// otherwise the second one, only 150 ms later, would be dropped too.
TEST(CLIReporter, RedrawsAtMostFourTimesASecond) {
  fakeOutput o;
  CLIReporter r(o.writer(), o.clock());
  r.Start("a.bin", 100 * MB);
  o.take();
  o.t += 100ms;
  r.Update(1 * MB);
  EXPECT_EQ(o.take(), "");
  o.t += 150ms;  // 250 ms after the line drawn by Start
  r.Update(2 * MB);
  EXPECT_EQ(o.take(), "\r" + padded("\xE2\x86\x93 a.bin     2%   2.0 MB / 100.0 MB"));
}

// For the long ETA, 999 MB are left at 1 MB/s, and 999 s = 16 * 60 + 39 gives 16m39s. 996 of 1000
// bytes are 99.6 %, shown as 100%. At exactly 500 ms the rate and ETA are still left out.
TEST(CLIReporter, LineContents) {
  struct {
    const char* name;
    int64_t total;
    std::chrono::milliseconds at;
    int64_t bytes;
    std::string want;
  } cases[] = {
      // No rate before half a second.
      {"before half a second", 100 * MB, 500ms, 10 * MB, padded("\xE2\x86\x93 m    10%   10.0 MB / 100.0 MB")},
      {"rate and ETA", 100 * MB, 2000ms, 50 * MB,
       padded("\xE2\x86\x93 m    50%   50.0 MB / 100.0 MB   25.0 MB/s   ETA 2s")},
      // ETA = 90 MB / (10 MB/1.5 s) = 13.5 s, cut to 13 s.
      {"ETA cut to seconds", 100 * MB, 1500ms, 10 * MB,
       padded("\xE2\x86\x93 m    10%   10.0 MB / 100.0 MB   6.7 MB/s   ETA 13s")},
      {"percentage rounded", 1000, 1000ms, 996, padded("\xE2\x86\x93 m   100%   996 B / 1000 B   996 B/s   ETA 0s")},
      {"unknown total", 0, 2000ms, 4 * MB, padded("\xE2\x86\x93 m   4.0 MB   2.0 MB/s")},
      {"long ETA", 1000 * MB, 1000ms, 1 * MB,
       padded("\xE2\x86\x93 m     0%   1.0 MB / 1000.0 MB   1.0 MB/s   ETA 16m39s")},
  };
  for (const auto& c : cases) {
    fakeOutput o;
    CLIReporter r(o.writer(), o.clock());
    r.Start("m", c.total);
    o.t += c.at;
    EXPECT_EQ(r.format(c.bytes, o.t), c.want) << c.name;
  }
}

TEST(CLIReporter, LongLineIsNotPadded) {
  fakeOutput o;
  CLIReporter r(o.writer(), o.clock());
  std::string name(90, 'x');
  r.Start(name, 2048);
  EXPECT_EQ(o.take(), "\r\xE2\x86\x93 " + name + "     0%   0 B / 2.0 KB");
}

TEST(CLIReporter, Done) {
  fakeOutput o;
  CLIReporter r(o.writer(), o.clock());
  r.Start("a.bin", 1000);
  o.take();
  r.Done(1000);  // no time passed: rate 0
  EXPECT_EQ(o.take(), "\r" + padded("\xE2\x9C\x93 a.bin   1000 B   0 B/s   0s") + "\n");

  r.Start("b.bin", 0);
  o.take();
  o.t += 2500ms;  // rounds half up to 3s
  r.Done(10 * MB);
  EXPECT_EQ(o.take(), "\r" + padded("\xE2\x9C\x93 b.bin   10.0 MB   4.0 MB/s   3s") + "\n");

  // The last progress line of a long name is longer than 80 bytes: the done
  // line covers all of it, so no tail of it stays on the screen.
  std::string name(90, 'x');
  r.Start(name, 100 * MB);
  o.t += 1s;
  r.Update(50 * MB);
  // Drops the leading carriage return, which leaves the 143 bytes of the drawn line. The done line
  // has 122, so 21 spaces must follow it.
  std::string last = o.writes.back().substr(1);
  ASSERT_GT(last.size(), 80u);
  o.take();
  o.t += 1s;
  r.Done(100 * MB);
  std::string done = "\xE2\x9C\x93 " + name + "   100.0 MB   50.0 MB/s   2s";
  ASSERT_LT(done.size(), last.size());
  EXPECT_EQ(o.take(), "\r" + done + std::string(last.size() - done.size(), ' ') + "\n");
}

// The percentage is cut to a full step while the bytes stay exact: 34 MB after 4 s give 30% with
// 34.0 MB and 8.5 MB/s. 15 is silent because the step at 10 is already written, and 100 is left to
// Done.
TEST(LineReporter, WritesEveryTenthOnly) {
  fakeOutput o;
  auto r = NewLineReporter(o.writer(), o.clock());
  r->Start("big.gguf", 100 * MB);
  EXPECT_EQ(o.take(), "downloading big.gguf (100.0 MB)\n");
  std::vector<std::string> lines;
  for (int pct : {9, 10, 15, 34, 100}) {
    o.t += 1s;
    r->Update(pct * MB);
    lines.push_back(o.take());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"", "downloading big.gguf: 10%  10.0 MB / 100.0 MB  5.0 MB/s\n", "",
                                             "downloading big.gguf: 30%  34.0 MB / 100.0 MB  8.5 MB/s\n", ""}));
  r->Done(100 * MB);
  EXPECT_EQ(o.take(), "downloaded big.gguf: 100.0 MB in 5s (20.0 MB/s)\n");
}

TEST(LineReporter, KeepsASecondBetweenLines) {
  fakeOutput o;
  auto r = NewLineReporter(o.writer(), o.clock());
  r->Start("f", 100);
  o.take();
  o.t += 999ms;
  r->Update(50);
  EXPECT_EQ(o.take(), "");
  o.t += 1ms;  // the skipped update did not move the last print time
  r->Update(50);
  EXPECT_EQ(o.take(), "downloading f: 50%  50 B / 100 B  50 B/s\n");
  o.t += 1s;
  r->Update(60);
  EXPECT_EQ(o.take(), "downloading f: 60%  60 B / 100 B  30 B/s\n");
}

// Without a total there is no percentage to step by, so time alone decides. The update at 15 MB is
// silent because only 5 s have passed since the last line.
TEST(LineReporter, UnknownSizeEveryTenSeconds) {
  fakeOutput o;
  auto r = NewLineReporter(o.writer(), o.clock());
  r->Start("f", -1);
  EXPECT_EQ(o.take(), "downloading f (unknown size)\n");
  o.t += 9s;
  r->Update(9 * MB);
  EXPECT_EQ(o.take(), "");
  o.t += 1s;
  r->Update(10 * MB);
  EXPECT_EQ(o.take(), "downloading f: 10.0 MB  1.0 MB/s\n");
  o.t += 5s;
  r->Update(15 * MB);
  EXPECT_EQ(o.take(), "");
}

TEST(LineReporter, DoneRightAfterStart) {
  fakeOutput o;
  auto r = NewLineReporter(o.writer(), o.clock());
  r->Start("f", 0);
  o.take();
  r->Done(4096);
  EXPECT_EQ(o.take(), "downloaded f: 4.0 KB in 0s (0 B/s)\n");
}

// Without a reset the 80% of the first file would hold back the 20% of the second. The rate shows
// the new start as well: 20 bytes in the 1 s since the second Start.
TEST(LineReporter, StartResetsForTheNextFile) {
  fakeOutput o;
  auto r = NewLineReporter(o.writer(), o.clock());
  r->Start("a", 100);
  o.t += 1s;
  r->Update(80);
  r->Start("b", 100);
  o.take();
  o.t += 1s;
  r->Update(20);
  EXPECT_EQ(o.take(), "downloading b: 20%  20 B / 100 B  20 B/s\n");
}

TEST(ForOutput, PicksFormByDescriptor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto onPipe = ForOutput(p[1]);
  EXPECT_NE(dynamic_cast<LineReporter*>(onPipe.get()), nullptr);
  close(p[0]);
  close(p[1]);

  int dev = open("/dev/null", O_WRONLY);  // a character device, as a console is
  ASSERT_GE(dev, 0);
  auto onDevice = ForOutput(dev);
  EXPECT_NE(dynamic_cast<CLIReporter*>(onDevice.get()), nullptr);
  close(dev);

  auto onBad = ForOutput(-1);
  EXPECT_NE(dynamic_cast<LineReporter*>(onBad.get()), nullptr);
}

TEST(ForOutput, LineFormWritesToTheDescriptor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto r = ForOutput(p[1]);
  r->Start("x.bin", 2048);
  // With the write end closed, read returns 0 instead of blocking if nothing was written; a line
  // already written stays readable in the pipe.
  close(p[1]);
  char buf[128];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "downloading x.bin (2.0 KB)\n");
}

}  // namespace
}  // namespace progress
