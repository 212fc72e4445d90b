/*
 * Writes small logs into a temporary folder and compares the clients read back, order included.
 * The current time is passed in as kNow, so the age limit can be tested to the second. stamp
 * writes times in the local zone because the reader takes them as local.
 */
#include "reqlog/reqlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "testutil/testutil.h"

namespace reqlog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kHeader =
    "# VELK SD -- Bildanfragen / image requests\n"
    "# Zeit / time | Client | Groesse / size | Schritte / steps | Seed | Sekunden / seconds | Ergebnis / result | "
    "Prompt\n";

// A fixed moment, whole seconds, so that the cut-off can be hit exactly.
const Clock::time_point kNow = Clock::from_time_t(1767261600);  // 2026-01-01 10:00 UTC

std::string stamp(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The default prompt contains the separator itself, which must not disturb the client field.
std::string entry(Clock::time_point at, const std::string& client, const std::string& prompt = "a cat | a dog") {
  return stamp(at) + " | " + client + " | 1024x1024 | 20 | 42 | 3.1 | ok | " + prompt + "\n";
}

TEST(RecentRemoteClients, NamesEachRecentRemoteClientOnce) {
  testutil::TempDir dir;
  std::string text = kHeader;
  text += entry(kNow - 2h, "old-host");  // older than the age
  text += entry(kNow - 20min, "");
  text += entry(kNow - 19min, "lokal");
  text += entry(kNow - 18min, "192.168.1.20");
  text += "# a header line | laptop2 | in the middle\n";
  text += "no separator in this line\n";
  text += entry(kNow - 17min, "192.168.1.20");
  text += entry(kNow - 16min, "  laptop  ");
  text += "2026-02-30 10:00:00 | bad-date | x\n";
  text += "26-01-01 10:00:00 | short-year | x\n";
  // The leading space makes the time field 20 characters long instead of 19, so the line is
  // skipped.
  text += " " + entry(kNow - 1min, "untrimmed-time");
  // A time of exactly now - maxAge still counts; the next line, one second older, does not.
  text += entry(kNow - 30min, "at-the-cutoff");
  text += entry(kNow - 30min - 1s, "just-before");
  text += entry(kNow + 1h, "future");
  text += stamp(kNow) + " | crlf\r\n";
  text += stamp(kNow) + " | last-without-line-feed";
  auto path = dir.Write("logs/requests.log", text);
  EXPECT_THAT(RecentRemoteClients(path, 30min, kNow),
              ElementsAre("192.168.1.20", "laptop", "at-the-cutoff", "future", "crlf", "last-without-line-feed"));
}

TEST(RecentRemoteClients, NeverFails) {
  testutil::TempDir dir;
  EXPECT_THAT(RecentRemoteClients(dir / "missing.log", 30min, kNow), IsEmpty());
  EXPECT_THAT(RecentRemoteClients(dir.path(), 30min, kNow), IsEmpty());  // a folder
  // A line over 1 MiB ends the reading with what was gathered.
  std::string text = entry(kNow, "first") + entry(kNow, "x", std::string(1 << 20, 'p')) + entry(kNow, "after");
  // The middle line's prompt alone fills 1 MiB, so the line exceeds the limit and "after" is not
  // reached, although it is recent.
  auto path = dir.Write("requests.log", text);
  EXPECT_THAT(RecentRemoteClients(path, 30min, kNow), ElementsAre("first"));
}

}  // namespace
}  // namespace reqlog
