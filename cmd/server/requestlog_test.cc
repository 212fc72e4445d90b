/*
 * Checks the request log and the request archive mostly by reading back the files they leave in a
 * temporary folder, since write reports no errors. Time is pinned in two ways: entry() has a fixed
 * time and the UTC guard sets the zone, so whole lines can be compared, while the test of refusal
 * summaries hands RequestLog a clock that it moves by hand. LogField counts a line's fields from
 * 0, so 1 is the client, 6 the result and 7 the prompt. The archive tests pass in a settings
 * reader of their own and need no settings file.
 */
#include "requestlog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "routes_fixtures.h"
#include "testutil/testutil.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// Typed out again because the original is local to requestlog.cc. A change to the header there has
// to be made here as well.
constexpr std::string_view kHeaderLines =
    "# VELK SD -- Bildanfragen / image requests\n"
    "# Zeit / time | Client | Groesse / size | Schritte / steps | Seed | Sekunden / seconds | Ergebnis / result | "
    "Prompt\n";

// Times in the log are local: the tests fix the zone.
class UTC {
 public:
  // env_ has set TZ by the time the body runs. The explicit tzset is needed because localtime_r,
  // which formats the log's times, isn't required to look at TZ again.
  UTC() : env_("TZ", "UTC") { tzset(); }
  ~UTC() { tzset(); }

 private:
  testutil::ScopedEnv env_;
};

// The base entry from which the tests vary. Its peer isn't a loopback address, so the host is
// printed as it is, and its 2480 ms show the rounding to 2.5.
RequestEntry entry() {
  RequestEntry e;
  e.At = std::chrono::system_clock::time_point(std::chrono::seconds(1740837909));  // 2025-03-01 14:05:09 UTC
  e.Remote = "192.168.1.20:53122";
  e.Width = 1024;
  e.Height = 768;
  e.Steps = 8;
  e.Seed = 42;
  e.Duration = std::chrono::milliseconds(2480);
  e.Result = "ok";
  e.Prompt = "a cat";
  return e;
}

TEST(RequestLog, GoldenLines) {
  UTC utc;
  struct Case {
    const char* name;
    // Edits a fresh copy of entry(), so a row states only what differs and can't affect the next
    // one.
    std::function<void(RequestEntry&)> change;
    // Null for the long prompt, where the loop looks for the whole prompt at the end of the line
    // instead of comparing it all.
    const char* want;
  } cases[] = {
      {"plain", [](RequestEntry&) {}, "2025-03-01 14:05:09 | 192.168.1.20 | 1024x768 | 8 | 42 | 2.5 | ok | a cat\n"},
      {"loopback v4, no steps, seed -1",
       [](RequestEntry& e) {
         e.Remote = "127.0.0.1:5000";
         e.Steps = 0;
         e.Seed = -1;
       },
       "2025-03-01 14:05:09 | lokal | 1024x768 | - | -1 | 2.5 | ok | a cat\n"},
      {"loopback v6", [](RequestEntry& e) { e.Remote = "[::1]:5000"; },
       "2025-03-01 14:05:09 | lokal | 1024x768 | 8 | 42 | 2.5 | ok | a cat\n"},
      {"ipv6 peer without brackets", [](RequestEntry& e) { e.Remote = "[fe80::1%eth0]:5000"; },
       "2025-03-01 14:05:09 | fe80::1%eth0 | 1024x768 | 8 | 42 | 2.5 | ok | a cat\n"},
      {"not settled",
       [](RequestEntry& e) {
         e.Width = e.Height = 0;
         // Steps below zero print as "-" just like zero, while a size of zero is printed as 0x0.
         e.Steps = -3;
         e.Duration = {};
         e.Result = "Fehler: Engine nicht verfuegbar: x  \n";
       },
       "2025-03-01 14:05:09 | 192.168.1.20 | 0x0 | - | 42 | 0.0 | Fehler: Engine nicht verfuegbar: x | a cat\n"},
      {"line breaks in the prompt",
       [](RequestEntry& e) { e.Prompt = "\r\n  line one\r\nline two\nthree\rfour | five  \n"; },
       "2025-03-01 14:05:09 | 192.168.1.20 | 1024x768 | 8 | 42 | 2.5 | ok | line one line two three four | five\n"},
      {"other control characters",
       [](RequestEntry& e) {
         // The literal is split where a hex escape is followed by a letter that is also a hex
         // digit: "\x7fd" would be read as one escape. The tab, ESC, DEL, the two-byte and
         // three-byte line breaks and the vertical tab give one blank each; the "[31m" after ESC
         // is plain text and stays.
         e.Prompt =
             "a\tb\x1b[31mc\x7f"
             "d\xc2\x85"
             "e\xe2\x80\xa8"
             "f\x0bg";
       },
       "2025-03-01 14:05:09 | 192.168.1.20 | 1024x768 | 8 | 42 | 2.5 | ok | a b [31mc d e f g\n"},
      {"long prompt is never shortened", [](RequestEntry& e) { e.Prompt = std::string(5000, 'p'); }, nullptr},
  };
  for (const Case& c : cases) {
    RequestEntry e = entry();
    c.change(e);
    std::string line = formatRequestEntry(e);
    if (c.want != nullptr) {
      EXPECT_EQ(line, c.want) << c.name;
    } else {
      EXPECT_NE(line.find(std::string(5000, 'p') + "\n"), std::string::npos) << c.name;
    }
    // Whatever the fields hold, an entry is exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
  }
}

// A flood of refusals from one peer: 100 lines a minute, the rest counted
// into one summary line per minute; other peers keep their own lines.
TEST(RequestLog, RefusalsOfOnePeerAreSummarizedPerMinute) {
  testutil::TempDir dir;
  fs::path path = dir / "requests.log";
  // Captured by reference below, so adding to it moves the log's clock without waiting.
  RequestLog::Clock::time_point now{};
  // Held by pointer so that reset() can run the destructor in the middle of the test.
  auto log = std::make_unique<RequestLog>(path, [&now] { return now; });
  auto refusal = [](const std::string& peer) {
    RequestEntry e;
    e.At = std::chrono::system_clock::now();
    e.Remote = peer;
    e.Result = "abgewiesen (401): Zugriffsschluessel fehlt";
    e.Prompt = "GET /velksd/status";
    return e;
  };
  // Each refusal has another port but the same host, so they share one count: 100 are written and
  // 150 only counted.
  for (int i = 0; i < 250; i++)
    log->writeRefused(refusal("192.168.1.20:" + std::to_string(40000 + i)));
  log->writeRefused(refusal("192.168.1.21:5"));
  auto lines = fixtures::LogLines(path);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(fixtures::LogField(lines[100], 1), "192.168.1.21");

  // The minute is over: its summary goes out with the next refusal, and a
  // peer that keeps flooding gets only summaries.
  now += std::chrono::seconds(61);
  // The first of these closes the old minute and writes the summary of 150. As that is at least
  // 100, the peer stays at its line limit and all 120 are only counted, so the file grows by one
  // line, from 101 to 102. The other peer had nothing counted and is dropped without a summary.
  for (int i = 0; i < 120; i++)
    log->writeRefused(refusal("192.168.1.20:1"));
  lines = fixtures::LogLines(path);
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_EQ(fixtures::LogField(lines[101], 1), "192.168.1.20");
  EXPECT_EQ(fixtures::LogField(lines[101], 6),
            "abgewiesen: 150 weitere abgewiesene Anfragen in einer Minute, nicht einzeln vermerkt");
  now += std::chrono::seconds(61);
  // Writes the summary of 120 and is itself counted as the first of a new minute.
  log->writeRefused(refusal("192.168.1.20:1"));
  lines = fixtures::LogLines(path);
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_NE(lines[102].find("abgewiesen: 120 weitere"), std::string::npos) << lines[102];

  // After a minute with fewer refusals than the limit the peer starts
  // afresh; what is still counted is written when the log closes.
  now += std::chrono::seconds(61);
  // One refusal was counted in the minute before. Its summary is written, the peer is forgotten
  // because 1 is below the limit, and this refusal gets a line of its own.
  log->writeRefused(refusal("192.168.1.20:1"));
  now += std::chrono::seconds(61);
  // The peer's last minute had one line and nothing counted, so it starts over without a summary:
  // of the 105 refusals 100 are written and 5 counted.
  for (int i = 0; i < 105; i++)
    log->writeRefused(refusal("192.168.1.20:1"));
  // The destructor writes the summary of the 5 without waiting for the minute to end.
  log.reset();
  lines = fixtures::LogLines(path);
  // On top of the 103 lines come the summary of 1, the single line after it, the 100 lines and the
  // closing summary, 206 in all.
  ASSERT_EQ(lines.size(), 103u + 1 + 1 + 100 + 1);
  EXPECT_NE(lines.back().find("abgewiesen: 5 weitere"), std::string::npos) << lines.back();
}

// A refused request's path may be as long as its head: its line is cut, so
// that a peer's lines of a minute stay small beside the rotation size.
TEST(RequestLog, RefusedLinesStaySmall) {
  testutil::TempDir dir;
  fs::path path = dir / "requests.log";
  RequestLog log(path);
  RequestEntry e;
  e.At = std::chrono::system_clock::now();
  e.Remote = "192.168.1.20:40000";
  e.Result = "abgewiesen (401): Zugriffsschluessel fehlt";
  e.Prompt = "GET /" + std::string(60000, 'a');
  // Exactly the limit, so each refusal is written as its own line and none is counted.
  for (int i = 0; i < kRefusedLinesPerMinute; i++)
    log.writeRefused(e);
  auto lines = fixtures::LogLines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRefusedLinesPerMinute));
  EXPECT_EQ(fixtures::LogField(lines[0], 7), base::Shorten(e.Prompt, kRefusedPromptBytes));
  // The bound is 40000 bytes for the whole file, header included. One uncut path of 60000 bytes
  // would already break it.
  EXPECT_LT(fs::file_size(path), 400u * kRefusedLinesPerMinute);
}

// The whole 127 range counts as loopback, not just 127.0.0.1. Only addresses are tested, so the
// name localhost is printed as a name, and a peer without a port is taken as it stands.
TEST(RequestLog, ClientNames) {
  struct Case {
    const char* peer;
    const char* want;
  } cases[] = {{"127.0.0.1:5000", "lokal"},
               {"127.3.4.5:1", "lokal"},
               {"[::1]:5000", "lokal"},
               {"192.168.1.20:53122", "192.168.1.20"},
               {"[2001:db8::7]:80", "2001:db8::7"},
               {"10.0.0.2", "10.0.0.2"},
               {"localhost:80", "localhost"}};
  for (const Case& c : cases)
    EXPECT_EQ(clientName(c.peer), c.want) << c.peer;
}

TEST(RequestLog, HeaderOnceThenLines) {
  UTC utc;
  testutil::TempDir dir;
  // Neither logs nor nested exists yet; the first write has to create both.
  fs::path path = dir / "logs" / "nested" / "requests.log";
  RequestLog log(path);
  log.write(entry());
  RequestEntry second = entry();
  second.Prompt = "a dog";
  log.write(second);
  std::string text = testutil::ReadAll(path);
  EXPECT_EQ(text, std::string(kHeaderLines) + formatRequestEntry(entry()) + formatRequestEntry(second));
  // Holds under the usual umask of 022. A stricter one, such as 077, would take away bits that
  // open asks for.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));

  // An empty file (a user truncated it) gets the header again.
  ASSERT_TRUE(base::WriteFileAtomic(path, ""));
  log.write(entry());
  EXPECT_EQ(testutil::ReadAll(path), std::string(kHeaderLines) + formatRequestEntry(entry()));
}

TEST(RequestLog, RotatesOnlyPastTenMiB) {
  testutil::TempDir dir;
  fs::path path = dir / "requests.log";
  fs::path old = dir / "requests.1.log";
  EXPECT_EQ(rotatedLogPath(path), old);
  EXPECT_EQ(rotatedLogPath(dir / "requests.txt"), dir / "requests.txt.1.log");

  RequestLog log(path);
  // Exactly the limit stays.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(kRequestLogMaxBytes, 'x')));
  log.write(entry());
  EXPECT_FALSE(fs::exists(old));
  // The check runs before the entry is appended, so a file at exactly the limit grows past it and
  // would only be moved by the next write.
  EXPECT_GT(fs::file_size(path), kRequestLogMaxBytes);

  // One byte more moves it away, replacing an older one.
  ASSERT_TRUE(base::WriteFileAtomic(old, "older"));
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(kRequestLogMaxBytes + 1, 'y')));
  log.write(entry());
  // The size shows that the file was replaced: had the old text been kept, "older" would add 5
  // bytes.
  EXPECT_EQ(fs::file_size(old), kRequestLogMaxBytes + 1);
  // The new file starts with the header again. No UTC guard is needed, as both sides format the
  // time in the same zone.
  EXPECT_EQ(testutil::ReadAll(path), std::string(kHeaderLines) + formatRequestEntry(entry()));
}

TEST(RequestLog, ConcurrentWritesNeverInterleave) {
  testutil::TempDir dir;
  RequestLog log(dir / "requests.log");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    // t is captured by value, because the loop changes it while the threads are already running.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        RequestEntry e = entry();
        // Each thread fills its prompts with one letter of its own, so a line mixed from two
        // threads shows a foreign letter or a wrong length.
        e.Prompt = std::string(2000, static_cast<char>('a' + t));
        log.write(e);
      }
    });
  }
  for (auto& t : ts)
    t.join();
  auto lines = fixtures::LogLines(dir / "requests.log");
  // 8 threads with 50 entries each. At a little over 2000 bytes a line the file stays under 1 MB,
  // so no rotation can take lines out of it.
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& l : lines) {
    std::string prompt = fixtures::LogField(l, 7);
    ASSERT_EQ(prompt.size(), 2000u);
    EXPECT_EQ(prompt.find_first_not_of(prompt[0]), std::string::npos);
  }
}

TEST(RequestLog, NoPathWritesNothing) {
  RequestLog log("");
  log.write(entry());  // must not fail or create anything
  SUCCEED();
}

// The seed is that of the first image; save counts on from it for the others.
imagerecord::GenerationRecord record(long long seed) {
  imagerecord::GenerationRecord r;
  r.PromptText = "a red fox";
  r.UsedModel = "test-model";
  r.PixelWidth = 64;
  r.PixelHeight = 64;
  r.StepCount = 4;
  r.UsedSeed = seed;
  return r;
}

std::vector<fs::path> filesIn(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With ec a missing folder gives an empty list instead of an exception, which the cases that
  // archive nothing rely on.
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ext) out.push_back(e.path());
  }
  // Directory order is unspecified, so the list is sorted to be the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RequestArchive, Modes) {
  std::string png = fixtures::PNG(64, 64);
  struct Case {
    const char* name;
    std::string mode;
    std::string client;  // X-VELKSD-Client
    // Files expected in the api folder after saving two images. Prompt mode writes 2 records and
    // no PNG.
    size_t pngs, records;
    bool paths;
  } cases[] = {
      {"image", "image", "", 2, 2, true},
      {"prompt", "prompt", "", 0, 2, false},
      {"control panel never archived", "image", "gui", 0, 0, false},
      {"other client word is archived", "prompt", "GUI", 0, 2, false},
      {"off", "", "", 0, 0, false},
      {"unknown word", "Image", "", 0, 0, false},
  };
  for (const Case& c : cases) {
    testutil::TempDir out;
    int reads = 0;
    // Counts its calls, to show that a request from the control panel is turned away before the
    // settings are read.
    RequestArchive archive(out.path(), "cpu-only", [&]() -> base::Result<config::Settings> {
      reads++;
      config::Settings s;
      s.SaveRequests = c.mode;
      s.RecordLang = "en";
      return s;
    });
    http::ServerRequest req = fixtures::Request("POST", "/v1/images/generations");
    // An empty word leaves the header out altogether, as a client that doesn't know it would.
    if (!c.client.empty()) req.Header.Set("X-VELKSD-Client", c.client);
    auto paths = archive.save(req, {png, png}, record(100));
    // One path per image in each mode, also when nothing was saved; callers may index the result
    // by image.
    ASSERT_EQ(paths.size(), 2u) << c.name;
    fs::path api = out / "api";
    EXPECT_EQ(archive.dir(), api);
    EXPECT_EQ(filesIn(api, ".png").size(), c.pngs) << c.name;
    auto mds = filesIn(api, ".md");
    EXPECT_EQ(mds.size(), c.records) << c.name;
    if (c.client == "gui") {
      EXPECT_EQ(reads, 0) << "settings read for the control panel";
    }
    for (size_t i = 0; i < 2; i++) {
      if (c.paths) {
        EXPECT_TRUE(fs::exists(paths[i])) << c.name;
        EXPECT_EQ(fs::path(paths[i]).parent_path(), api);
      } else {
        EXPECT_EQ(paths[i], "") << c.name;
      }
    }
    if (c.records == 2) {
      // Seeds s and s+1, one record each; profile, version and requester filled.
      std::string all = testutil::ReadAll(mds[0]) + testutil::ReadAll(mds[1]);
      EXPECT_NE(all.find("100"), std::string::npos) << c.name;
      EXPECT_NE(all.find("101"), std::string::npos) << c.name;
      EXPECT_NE(all.find("cpu-only"), std::string::npos) << c.name;
      // Has to change together with version::Version, which save puts into the record.
      EXPECT_NE(all.find("0.6.0"), std::string::npos) << c.name;
      EXPECT_NE(all.find("lokal"), std::string::npos) << c.name;
    }
  }
}

TEST(RequestArchive, UnreadableSettingsCostOnlyTheCopy) {
  testutil::TempDir out;
  RequestArchive archive(out.path(), "cpu-only",
                         []() -> base::Result<config::Settings> { return base::Error("settings.json: bad"); });
  fixtures::CaptureLog logs;
  auto paths = archive.save(fixtures::Request("POST", "/v1/images/generations"), {fixtures::PNG(8, 8)}, record(1));
  // One image, so one empty path: the caller sees the same result as with the archive turned off.
  EXPECT_EQ(paths, std::vector<std::string>{""});
  EXPECT_NE(logs.Find("request archive: settings.json: bad"), "");
  // The constructor only puts the path together. The settings error returns before anything is
  // saved, so the folder is never made.
  EXPECT_FALSE(fs::exists(out / "api"));
}

}  // namespace
}  // namespace server
