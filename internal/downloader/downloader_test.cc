/*
 * Exercises the download path, from small helpers tested on their own up to whole transfers. The
 * helper tests hand in fake clocks, rename functions, pauses or stop tokens where timing matters,
 * so most outcomes don't depend on real delays. The Download fixture runs EnsureModelWithProgress
 * against a loopback HTTP server, records the reporter calls as text and then looks at what is
 * left in a temporary models folder. One further test spawns a separate fetch program, named by
 * the VELK_FETCH_PROGRAM macro, and kills it mid-transfer. Error texts are compared literally, in
 * German and English, so rewording a message means changing the expectations here too.
 */
#include "downloader/downloader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "http/testserver/testserver.h"
#include "testutil/testutil.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// child runs with the same environment as the test.
extern char** environ;

namespace downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// recorder keeps the reporter calls as text.
struct recorder : progress::Reporter {
  // Calls are kept in arrival order and without a lock, so two downloads running at once need a
  // recorder each.
  std::vector<std::string> calls;
  void Start(const std::string& name, int64_t total) override {
    calls.push_back("start " + name + " " + std::to_string(total));
  }
  void Update(int64_t n) override { calls.push_back("update " + std::to_string(n)); }
  void Done(int64_t n) override { calls.push_back("done " + std::to_string(n)); }
  // rfind with position 0 can match at the very start and nowhere else, which makes this a
  // starts-with test: "done" finds "done 100000".
  bool has(const std::string& prefix) const {
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// Sorted because directory_iterator gives no fixed order. Folders are listed as well, but not what
// is inside them.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A null etag leaves the header out entirely, which is not the same as sending an empty value.
http::Response withEtag(const char* etag) {
  http::Response r;
  if (etag) r.Header.Add("X-Linked-Etag", etag);
  return r;
}

const std::string kHello = "hello";
const std::string kHelloSum = base::Sha256Hex("hello");

// A Verifier takes an expected digest and length, is fed the body through Write, and gives its
// verdict in Check.
TEST(Verifier, Verdicts) {
  struct {
    const char* name;
    // An empty digest or a length of -1 means that value is unknown and is not checked. In the
    // "short" case the digest does match "hello" but 6 bytes were announced, so the length error
    // has to be reported even with a correct digest.
    std::string want;
    int64_t length;
    std::string data;
    std::string err;  // empty: success
  } cases[] = {
      {"length and digest", kHelloSum, 5, kHello, ""},
      {"digest only", kHelloSum, -1, kHello, ""},
      {"length only", "", 5, kHello, ""},
      {"nothing known", "", -1, kHello, ""},
      {"short", kHelloSum, 6, kHello, "Download unvollstaendig: 5 von 6 Bytes"},
      {"short without digest", "", 9, kHello, "Download unvollstaendig: 5 von 9 Bytes"},
      {"long", "", 4, kHello, "Download unvollstaendig: 5 von 4 Bytes"},
      {"corrupt", std::string(64, 'a'), 5, kHello,
       "Download beschaedigt: SHA-256 " + kHelloSum.substr(0, 12) + " statt aaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    Verifier v(c.want, c.length);
    // Splitting the body into "he" and "llo" shows that both the hash and the byte count carry
    // over from one Write to the next.
    v.Write(c.data.substr(0, 2));
    v.Write(c.data.substr(2));
    auto st = v.Check();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
    // Check must not use up or alter the hash state: asking again has to give the same verdict.
    EXPECT_EQ(v.Check().has_value(), c.err.empty()) << c.name << " (second check)";
  }
}

// The digest comes from the X-Linked-Etag header, stripped of quotes and a W/ prefix and lowered.
// A value of 40 digits is no SHA-256, which has 64, so it counts as absent and the search goes on
// along the redirects.
TEST(ExpectedSHA256, NormalisesAndWalksTheChain) {
  std::string sum = kHelloSum;
  std::string upper = sum;
  for (char& c : upper)
    c = static_cast<char>(toupper(c));
  struct {
    const char* name;
    std::string final;
    std::vector<std::string> chain;  // first request first; "" = no header
    std::string want;
  } cases[] = {
      {"plain", sum, {}, sum},
      {"quoted", "\"" + sum + "\"", {}, sum},
      {"weak", "W/\"" + sum + "\"", {}, sum},
      {"upper case", upper, {}, sum},
      {"40 digits ignored", std::string(40, 'a'), {}, ""},
      {"missing", "", {}, ""},
      {"only on the redirect", "", {"\"" + sum + "\""}, sum},
      {"final wins", std::string(64, 'b'), {sum}, std::string(64, 'b')},
      {"invalid final passed over", std::string(40, 'a'), {sum}, sum},
      {"nearest the end wins", "", {std::string(64, 'c'), sum, ""}, sum},
  };
  for (const auto& c : cases) {
    http::Response r = withEtag(c.final.empty() ? nullptr : c.final.c_str());
    // Previous is filled in request order, so its last element is the hop just before the final
    // response. With {c..., sum, ""} and no final header, the search runs backwards, passes the
    // hop without a header and stops at sum before it reaches c....
    for (const auto& e : c.chain)
      r.Previous.push_back(withEtag(e.empty() ? nullptr : e.c_str()));
    EXPECT_EQ(ExpectedSHA256(r), c.want) << c.name;
  }
  // NewVerifier joins both sources: the digest from the etag and the length from Content-Length.
  http::Response r;
  r.Header.Add("Content-Length", "5");
  r.Header.Add("X-Linked-Etag", sum);
  Verifier v = NewVerifier(r);
  EXPECT_EQ(v.Want(), sum);
  EXPECT_EQ(v.Length(), 5);
}

// The key is what makes two spellings of a path share one hold. Cleaning works on the text alone:
// "./models/../x.bin" loses "." and then "models/..", leaving "x.bin", and a relative path stays
// relative. Lowering the case means paths that differ just in case exclude each other, even where
// the file system tells them apart.
TEST(InflightKey, CleansAndLowers) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/Models/Flux.GGUF", "/models/flux.gguf"},
      {"/models//a/./b/../flux.gguf", "/models/a/flux.gguf"},
      {"/models/sub/", "/models/sub"},
      {"models/x.bin", "models/x.bin"},
      {"./models/../x.bin", "x.bin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inflightKey(c.in), c.want) << c.in;
}

// A symbolic link is followed and judged by its target. An empty file counts as incomplete, so a
// zero-byte leftover doesn't block a later download.
TEST(AlreadyComplete, OnlyNonEmptyFiles) {
  testutil::TempDir dir;
  dir.Write("full.bin", "x");
  dir.Write("empty.bin", "");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "full.bin", dir / "link.bin");
  EXPECT_TRUE(AlreadyComplete((dir / "full.bin").string()));
  EXPECT_TRUE(AlreadyComplete((dir / "link.bin").string()));
  EXPECT_FALSE(AlreadyComplete((dir / "empty.bin").string()));
  EXPECT_FALSE(AlreadyComplete((dir / "folder").string()));
  EXPECT_FALSE(AlreadyComplete((dir / "missing.bin").string()));
}

// The temporary file has to lie in the destination's own folder, because rename cannot move a file
// across file systems. Two calls for one destination must yield two different files.
TEST(TempFile, ExclusiveBesideTheDestination) {
  testutil::TempDir dir;
  std::string dst = (dir / "model.gguf").string();
  auto a = TempFile(dst);
  auto b = TempFile(dst);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  EXPECT_NE(a->Path(), b->Path());
  for (const auto* f : {&*a, &*b}) {
    fs::path p(f->Path());
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_THAT(p.filename().string(), ::testing::MatchesRegex("model\\.gguf\\.[0-9]+\\.tmp"));
    EXPECT_EQ(fs::file_size(p), 0u);
    // Private to the owner while the content is incomplete; Finalize is expected to widen the mode
    // to 0644.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));
  }
  // The parent folder is not created on the way: a missing one is an error.
  auto missing = TempFile((dir / "nope" / "x.bin").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
}

// Renaming over an existing file swaps the content in one step, so a reader finds either the old
// or the new file.
TEST(Finalize, ReplacesTheDestination) {
  testutil::TempDir dir;
  auto tmp = dir.Write("m.bin.1.tmp", "new");
  auto dst = dir.Write("m.bin", "old");
  ASSERT_TRUE(Finalize(tmp.string(), dst.string()));
  EXPECT_EQ(testutil::ReadAll(dst), "new");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms(0644));

  // A folder in the way is no passing lock: no retries.
  auto tmp2 = dir.Write("d.bin.2.tmp", "x");
  // Writing a file below d.bin turns d.bin into a folder, and a plain file cannot be renamed onto
  // a folder.
  dir.Write("d.bin/inside", "y");
  auto start = std::chrono::steady_clock::now();
  auto st = Finalize(tmp2.string(), (dir / "d.bin").string());
  ASSERT_FALSE(st);
  // The first retry pause lasts 200 ms, so staying below that shows that no pause was taken.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_THAT(st.error().message(), HasSubstr("d.bin laesst sich nicht an seinen Platz legen: rename "));
  EXPECT_TRUE(fs::exists(tmp2));  // left for the caller
}

// finalizeWith takes the rename and the pause as callables, which lets the errno sequence be
// scripted.
TEST(Finalize, RetriesWhileTheDestinationIsHeld) {
  struct {
    const char* name;
    std::vector<int> errs;  // errno of each attempt; 0 = success
    bool ok;
    // Failed attempt n is followed by a pause of n times 200 ms, including the sixth and last. The
    // pauses are recorded, not slept: the "held throughout" row would otherwise take 4.2 seconds.
    // EXDEV is not retried and so has no pause.
    std::vector<int> pausesMs;
  } cases[] = {
      {"held throughout", {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY, EBUSY}, false, {200, 400, 600, 800, 1000, 1200}},
      {"freed on the third try", {EACCES, EEXIST, 0}, true, {200, 400}},
      {"other error", {EXDEV}, false, {}},
      {"at once", {0}, true, {}},
  };
  for (const auto& c : cases) {
    // Counts the rename calls. errs.at throws if an attempt is made beyond the scripted ones, and
    // the comparison with errs.size() below catches attempts that were left out.
    size_t attempt = 0;
    std::vector<int> pauses;
    auto st = finalizeWith(
        "/m/x.gguf.1.tmp", "/m/x.gguf", [&](const std::string&, const std::string&) { return c.errs.at(attempt++); },
        [&](std::chrono::milliseconds d) {
          pauses.push_back(static_cast<int>(d.count()));
          // True tells finalizeWith that the pause ran its full length and it may try again; false
          // means a stop came in.
          return true;
        });
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(attempt, c.errs.size()) << c.name;
    EXPECT_EQ(pauses, c.pausesMs) << c.name;
    if (!c.ok) {
      EXPECT_THAT(st.error().message(),
                  ::testing::StartsWith("x.gguf laesst sich nicht an seinen Platz legen: rename /m/x.gguf.1.tmp "
                                        "/m/x.gguf: "));
      EXPECT_THAT(st.error().message(), HasSubstr("\n\nDie Datei ist noch von einem anderen Programm geoeffnet."));
    }
  }
}

// A stop during the pause has to surface as a Canceled error, not as the EBUSY that caused the
// pause, so that callers can tell giving up from failing.
TEST(Finalize, AStopEndsTheRetries) {
  testutil::TempDir dir;
  auto tmp = dir.Write("m.bin.1.tmp", "x");
  int attempts = 0;
  auto st = finalizeWith(
      tmp.string(), (dir / "m.bin").string(),
      [&](const std::string&, const std::string&) {
        attempts++;
        return EBUSY;
      },
      [](std::chrono::milliseconds) { return false; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(st.error().kind(), base::ErrorKind::Canceled);
  EXPECT_EQ(attempts, 1);

  // The real pause ends for the stop. A folder renamed onto a folder that
  // holds files fails with ENOTEMPTY, which is retried.
  dir.Write("staged.tmp/part", "x");
  dir.Write("held/inside", "y");
  std::stop_source stop;
  // The stop may arrive before Finalize starts or during one of its pauses; both must end the same
  // way. The stop source is declared first because the thread uses it by reference and is joined
  // before the source is destroyed.
  std::jthread stopper([&] { stop.request_stop(); });
  auto held = Finalize((dir / "staged.tmp").string(), (dir / "held").string(), stop.get_token());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "context canceled");
  // The staged content must survive a cancelled move; removing it is up to the caller.
  EXPECT_TRUE(fs::exists(dir / "staged.tmp/part"));
}

// Free space can be asked for a folder that does not exist yet, so the path is climbed until an
// existing folder is found. The path is cleaned first: "a/./x/../b/new" becomes "a/b/new" although
// x does not exist, and from there one step up reaches "a/b". A relative path with no existing
// part ends at ".".
TEST(FreeSpace, TheNearestExistingFolderCounts) {
  testutil::TempDir dir;
  fs::create_directories(dir / "a/b");
  dir.Write("file", "x");
  std::string d = dir.path().string();
  struct {
    std::string in, want;
  } cases[] = {
      {d + "/a/b", d + "/a/b"},
      {d + "/a/b/c/d", d + "/a/b"},
      {d + "//a/./x/../b/new/", d + "/a/b"},
      {d + "/file/sub", d},  // a file is no folder
      {"/", "/"},
      {"no-such-relative-folder/x", "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(existingParent(c.in), c.want) << c.in;

  auto free = FreeBytes(d + "/not/yet/made");
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
}

TEST(Acquire, BusyWhileHeld) {
  EXPECT_FALSE(Busy("/models/busy.gguf"));
  // An empty stop token can never be triggered, so this call would wait as long as it takes.
  // Success yields a callable that releases the hold.
  auto a = Acquire({}, "/models/busy.gguf");
  ASSERT_TRUE(a);
  EXPECT_TRUE(Busy("/models/busy.gguf"));
  // Busy looks up the same cleaned and lowered key as Acquire.
  EXPECT_TRUE(Busy("/models/./BUSY.gguf"));
  EXPECT_FALSE(Busy("/models/other.gguf"));
  (*a)();
  EXPECT_FALSE(Busy("/models/busy.gguf"));
}

TEST(Acquire, OneHolderPerDestination) {
  std::stop_source stopped;
  stopped.request_stop();
  // Turns Acquire into a try-lock. With a token that is already stopped, a free destination is
  // still granted, and is released again at once, while a held one returns the cancel error
  // instead of blocking.
  auto held = [&](const std::string& dst) {
    auto r = Acquire(stopped.get_token(), dst);
    if (r) (*r)();
    return !r;
  };

  auto a = Acquire({}, "/models/Flux.gguf");
  ASSERT_TRUE(a);
  EXPECT_TRUE(held("/models/Flux.gguf"));
  EXPECT_TRUE(held("/models//flux.GGUF"));  // another spelling of the same key
  EXPECT_FALSE(held("/models/other.gguf"));
  auto err = Acquire(stopped.get_token(), "/models/flux.gguf");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "context canceled");
  EXPECT_EQ(err.error().kind(), base::ErrorKind::Canceled);

  // A waiter gets the destination when the holder lets go.
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto b = Acquire({}, "/models/flux.gguf");
    // The flag serves both directions. Setting it tells the main thread that the hold has passed
    // over; the waiter then keeps the hold until the main thread clears the flag again.
    got = b.has_value();
    if (b) {
      testutil::WaitFor([&] { return !got.load(); });
      (*b)();
    }
  });
  (*a)();
  ASSERT_TRUE(testutil::WaitFor([&] { return got.load(); }));
  (*a)();  // a second release must not free the waiter's hold
  // Still held, now by the waiter: the repeated release just above belonged to a hold that had
  // already ended.
  EXPECT_TRUE(held("/models/flux.gguf"));
  got = false;
  // Joining first makes sure the waiter's release has run before the destination is probed again.
  waiter.join();
  EXPECT_FALSE(held("/models/flux.gguf"));
}

TEST(Pipeline, EveryConsumerSeesEveryPieceInOrder) {
  std::string want, a, b;
  {
    // Tiny slots, so every path of the hand-over runs.
    pipeline p({[&](std::string_view s) {
                  a.append(s);
                  return base::Status();
                },
                [&](std::string_view s) {
                  b.append(s);
                  return base::Status();
                }},
               7, 2);
    // Piece lengths vary from 1 to 19 bytes, so some are shorter and some longer than the 7 given
    // above. For example, i = 20 gives "20" followed by three times 'u', since 20 % 17 is 3 and
    // 'a' + 20 is 'u'.
    for (int i = 0; i < 300; i++) {
      std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 17), static_cast<char>('a' + i % 26));
      want += piece;
      ASSERT_TRUE(p.Write(piece));
    }
    // Write may return before the consumers have handled a piece. Finish has to come before the
    // comparison, which also waits for the pipeline's scope to end.
    ASSERT_TRUE(p.Finish());
  }
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

TEST(Pipeline, WriteErrorComesBack) {
  // On Linux, writes to this device fail with ENOSPC, which gives a real disk-full error without
  // filling a disk.
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  File full(fd, "/dev/full");
  int64_t hashed = 0;
  pipeline p({[&](std::string_view s) { return full.Write(s); },
              [&](std::string_view s) {
                hashed += static_cast<int64_t>(s.size());
                return base::Status();
              }},
             4096, 2);
  base::Status st;
  // The consumer's failure need not show in the Write that handed over the data; a later one may
  // return it. The loop therefore goes on until a status fails, and Finish is asked just in case
  // all 100 writes were accepted.
  for (int i = 0; i < 100 && st; i++)
    st = p.Write(std::string(4096, 'x'));
  if (st) st = p.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /dev/full: no space left on device");
  EXPECT_FALSE(p.Finish());  // the error stays
}

// The interval counts from the last report, and the reported number is the running total, not the
// size of one read.
TEST(ProgressReader, ReportsAtMostEvery250ms) {
  recorder rec;
  progress::TimePoint t{};
  progressReader pr;
  pr.reporter = &rec;
  pr.now = [&] { return t; };
  pr.Read(100);  // the first read always reports
  t += 100ms;
  pr.Read(100);
  t += 150ms;
  pr.Read(50);
  // Reads at 0, 100, 250 and 499 ms: the first reports 100, the second comes too early, the third
  // is exactly 250 ms after the first and reports 250, and the last falls 1 ms short.
  t += 249ms;
  pr.Read(1);
  EXPECT_THAT(rec.calls, ElementsAre("update 100", "update 250"));
  // A read that isn't reported still counts towards the total: 100 + 100 + 50 + 1.
  EXPECT_EQ(pr.written, 251);
}

// ---- whole downloads against the loopback server ----

class Download : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  httptest::Server srv;
  recorder rec;
  Options opts;

  // Both host names lead to the loopback server, so a redirect from one host to another can be
  // followed without real DNS.
  void SetUp() override { opts.Resolve = srv.Resolve({"hf.test", "cdn.test"}); }
  std::string dst(const std::string& name) const { return (dir / name).string(); }
  base::Status fetch(const std::string& name, const std::string& url, const std::string& token = "") {
    return EnsureModelWithProgress(dir.path().string(), name, url, token, rec, opts);
  }
};

TEST_F(Download, FollowsTheHostAndVerifies) {
  // The extra 17 bytes keep the size from being a multiple of the 256 KiB chunks, so the last
  // chunk is a short one.
  const int64_t size = 3 * 1024 * 1024 + 17;
  srv.Redirect("/repo/resolve/main/m.gguf", srv.URL("/lfs/m.gguf", "cdn.test"));
  httptest::Route redirect;
  redirect.Status = 302;
  // The digest is sent with the redirect and not with the body, so checking it depends on the
  // earlier response being kept.
  redirect.Headers = {{"Location", srv.URL("/lfs/m.gguf", "cdn.test")},
                      {"X-Linked-Etag", "\"" + httptest::PatternSha256(size) + "\""}};
  srv.Handle("/repo/resolve/main/m.gguf", redirect);
  httptest::Route body;
  body.Size = size;
  body.ChunkSize = 256 * 1024;
  srv.Handle("/lfs/m.gguf", body);
  // A leftover under the name without a number; the folder listing below expects a successful
  // download to clear it away.
  dir.Write("m.gguf.tmp", "legacy staging");

  auto st = fetch("m.gguf", srv.URL("/repo/resolve/main/m.gguf", "hf.test"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fs::file_size(dst("m.gguf")), static_cast<uintmax_t>(size));
  EXPECT_EQ(testutil::ReadAll(dst("m.gguf")), httptest::PatternBody(size));
  EXPECT_EQ(fs::status(dst("m.gguf")).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_THAT(entries(dir.path()), ElementsAre("m.gguf"));  // no temporary or staging file left
  ASSERT_GE(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls.front(), "start m.gguf " + std::to_string(size));
  EXPECT_EQ(rec.calls[1].rfind("update ", 0), 0u);
  EXPECT_EQ(rec.calls.back(), "done " + std::to_string(size));
}

// A failed body must take its temporary file with it, and "done" must not be reported, though
// "start" was.
TEST_F(Download, BadBodiesLeaveNothingBehind) {
  const int64_t size = 200000;
  struct {
    const char* name;
    httptest::Route route;
    std::string err;
  } cases[] = {
      {"wrong digest", {}, "bad.bin: Download beschaedigt: SHA-256 "},
      {"cut short", {}, "writing download: "},
      {"wrong digest, no length", {}, "bad.bin: Download beschaedigt: SHA-256 "},
  };
  cases[0].route.Size = size;
  cases[0].route.Headers = {{"X-Linked-Etag", std::string(64, 'e')}};
  cases[1].route.Size = size;
  // 400000 bytes are announced and 200000 sent, so the transfer itself fails; hence the "writing
  // download" prefix and not the verifier's own text.
  cases[1].route.AnnouncedLength = size * 2;
  cases[2].route.Size = size;
  // With no length to compare, the digest is what is left to reveal the bad body.
  cases[2].route.NoLength = true;
  cases[2].route.Headers = {{"X-Linked-Etag", std::string(64, 'e')}};
  for (auto& c : cases) {
    rec.calls.clear();
    srv.Handle("/bad.bin", c.route);
    auto st = fetch("bad.bin", srv.URL("/bad.bin"));
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.err)) << c.name;
    EXPECT_TRUE(entries(dir.path()).empty()) << c.name;
    EXPECT_TRUE(rec.has("start bad.bin")) << c.name;
    EXPECT_FALSE(rec.has("done")) << c.name;
  }
}

TEST_F(Download, UnknownLengthStillChecksTheDigest) {
  httptest::Route r;
  r.Size = 100000;
  r.NoLength = true;
  r.Headers = {{"X-Linked-Etag", httptest::PatternSha256(100000)}};
  srv.Handle("/f.bin", r);
  auto st = fetch("f.bin", srv.URL("/f.bin"));
  ASSERT_TRUE(st) << st.error().message();
  // An unknown length is reported as -1 at the start, while "done" carries the bytes actually
  // received.
  EXPECT_EQ(rec.calls.front(), "start f.bin -1");
  EXPECT_EQ(rec.calls.back(), "done 100000");
}

TEST_F(Download, EmptyDestinationIsFetchedAgain) {
  dir.Write("m.bin", "");
  srv.Handle("/m.bin", httptest::WithBody("weights"));
  ASSERT_TRUE(fetch("m.bin", srv.URL("/m.bin")));
  EXPECT_EQ(testutil::ReadAll(dst("m.bin")), "weights");
}

TEST_F(Download, PresentFileIsNotFetched) {
  testutil::LogCapture log;
  dir.Write("m.bin", "weights");
  // The second round has no URL at all. It must succeed too, which requires looking for the file
  // before complaining about a missing address.
  for (const std::string& url : {srv.URL("/m.bin"), std::string()}) {
    ASSERT_TRUE(fetch("m.bin", url));
  }
  EXPECT_EQ(srv.Requests().size(), 0u);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(log.Count("already present: " + dst("m.bin")), 2u);
}

TEST_F(Download, RefusalsBeforeAnyTransfer) {
  srv.Handle("/401", httptest::WithStatus(401, "no"));
  srv.Handle("/500", httptest::WithStatus(500, "boom"));
  struct {
    const char* name;
    std::string file;
    std::string url;
    std::string token;
    std::string err;
  } cases[] = {
      {"no address", "m.bin", "", "", "model file \"m.bin\" not found and no download URL configured"},
      // Plain http: a token is never sent, so it cannot be the wrong one.
      {"401 with token", "m.bin", srv.URL("/401"), "hf_abc",
       "HTTP 401 (Unauthorized): " + srv.URL("/401") +
           " verlangt einen Zugangs-Token, doch Tokens werden nur über https gesendet"},
      {"401 without token", "m.bin", srv.URL("/401"), "",
       "HTTP 401 (Unauthorized): " + srv.URL("/401") +
           " verlangt einen Zugangs-Token, doch Tokens werden nur über https gesendet"},
      {"other status", "m.bin", srv.URL("/500"), "", "unerwarteter HTTP-Status 500 für " + srv.URL("/500")},
      {"file scheme", "m.bin", "file:///etc/passwd", "", "building request: unsupported protocol scheme \"file\""},
      {"nobody listens", "m.bin", "http://127.0.0.1:1/m.bin", "", "HTTP GET http://127.0.0.1:1/m.bin: "},
  };
  for (const auto& c : cases) {
    rec.calls.clear();
    auto st = fetch(c.file, c.url, c.token);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.err)) << c.name;
    // The token must not leak into a message that may end up in a log or on screen.
    EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("hf_abc"))) << c.name;
    // The reporter is started once a response has been accepted, so a refusal leaves it without
    // any call and the folder without a temporary file.
    EXPECT_TRUE(rec.calls.empty()) << c.name;
    EXPECT_TRUE(entries(dir.path()).empty()) << c.name;
  }
}

TEST(StatusError, A401SaysWhetherTheTokenWasSent) {
  const std::string invalid =
      "HTTP 401 (Unauthorized): Der angegebene HF_TOKEN ist ungültig oder hat keine Berechtigung für dieses Modell";
  const std::string needed =
      "HTTP 401 (Unauthorized): Dieses Modell erfordert Zugriffsberechtigungen. Bitte trage deinen HuggingFace-Token "
      "in der .env-Datei ein (HF_TOKEN=hf_...)";
  // The text depends on the address that answered, not the one first asked. If that is plain http,
  // the token was withheld, so calling it invalid would mislead; the message names the http
  // address instead. A subdomain of the original host counts as having received the token.
  struct Case {
    const char* name;
    std::string url, answeredBy;
    bool token;
    std::string want;
  } cases[] = {
      {"sent over https", "https://hf.co/m", "https://hf.co/m", true, invalid},
      {"sent to a subdomain", "https://hf.co/m", "https://cdn.hf.co/m", true, invalid},
      {"none given", "https://hf.co/m", "https://hf.co/m", false, needed},
      {"redirected to http", "https://hf.co/m", "http://hf.co/m", true,
       "HTTP 401 (Unauthorized): http://hf.co/m verlangt einen Zugangs-Token, doch Tokens werden nur über https "
       "gesendet"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusError(401, c.url, c.answeredBy, c.token), c.want) << c.name;
  // The token advice belongs to 401; 403 gets the general text even with a token.
  EXPECT_EQ(statusError(403, "https://hf.co/m", "https://hf.co/m", true),
            "unerwarteter HTTP-Status 403 für https://hf.co/m");
}

TEST_F(Download, UnsafeNamesAreRefusedBeforeAnyRequest) {
  srv.Handle("/x", httptest::WithBody("x"));
  // "sub/../../escape.bin" starts out inside the folder but cleans to "../escape.bin", so checking
  // just the beginning of a name would let it through.
  for (const char* name : {"../escape.bin", "/etc/evil.bin", "sub/../../escape.bin", ""}) {
    auto st = fetch(name, srv.URL("/x"));
    ASSERT_FALSE(st) << name;
    EXPECT_THAT(st.error().message(), HasSubstr("unsafe file name")) << name;
  }
  EXPECT_EQ(srv.Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.bin"));
  // A relative name with folders inside the models folder is fine.
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(fetch("sub/x.bin", srv.URL("/x")));
  EXPECT_EQ(testutil::ReadAll(dir / "sub" / "x.bin"), "x");
}

TEST_F(Download, TokenNeverTravelsInTheClear) {
  srv.Handle("/m.bin", httptest::WithBody("w"));
  ASSERT_TRUE(fetch("m.bin", srv.URL("/m.bin", "hf.test"), "hf_secret"));
  // Over plain http the token is dropped silently: the download goes ahead, without the
  // Authorization header.
  EXPECT_FALSE(srv.Requests().at(0).Header.Has("Authorization"));
}

TEST_F(Download, StalledTransferEndsWithAClearError) {
  httptest::Route r;
  r.Size = 1 << 20;
  r.StallAfter = 100000;
  srv.Handle("/slow.bin", r);
  // Shortened so that the stall after 100000 bytes is noticed quickly; the duration reappears in
  // the error text.
  opts.LowSpeedTime = 300ms;
  auto st = fetch("slow.bin", srv.URL("/slow.bin"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "writing download: transfer stalled: less than 1024 bytes/s for 300ms");
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(Download, SameDestinationTwiceAtOnce) {
  testutil::LogCapture log;
  httptest::Route r;
  r.Size = 300000;
  // The stall keeps the first transfer open until ReleaseStalls, which gives the second call time
  // to run into the held destination.
  r.StallAfter = 1000;
  srv.Handle("/m.bin", r);
  recorder rec2;
  base::Status first, second;
  std::jthread a([&] { first = fetch("m.bin", srv.URL("/m.bin")); });
  // Waiting for the request makes sure that the first thread is the one holding the destination
  // before the second is started.
  ASSERT_TRUE(testutil::WaitFor([&] { return srv.Count("/m.bin") == 1; }));
  // While the transfer runs the destination is held.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(Acquire(stopped.get_token(), dst("m.bin")));
  std::jthread b(
      [&] { second = EnsureModelWithProgress(dir.path().string(), "m.bin", srv.URL("/m.bin"), "", rec2, opts); });
  srv.ReleaseStalls();
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // Whether the second call waited or came later, it must look for the file again once it has the
  // hold. It then finds the finished file, so there is one request and one "already present" line.
  EXPECT_EQ(srv.Count("/m.bin"), 1u);
  EXPECT_EQ(log.Count("already present: " + dst("m.bin")), 1u);
}

// A download killed half-way leaves nothing under the final name.
TEST_F(Download, KilledHalfWayLeavesTheDestinationUntouched) {
  const int64_t size = 8 << 20;
  httptest::Route r;
  r.Size = size;
  r.StallAfter = size / 2;
  r.Headers = {{"X-Linked-Etag", httptest::PatternSha256(size)}};
  srv.Handle("/m.bin", r);
  // Run once with no destination and once with an empty one, which must still be empty afterwards:
  // data goes to the temporary file, not into the destination.
  for (bool emptyBefore : {false, true}) {
    testutil::TempDir models;
    if (emptyBefore) models.Write("m.bin", "");
    std::string prog = VELK_FETCH_PROGRAM;
    std::string modelsDir = models.path().string(), name = "m.bin", url = srv.URL("/m.bin");
    // argv points into the strings declared above, so they must stay alive and unchanged until
    // posix_spawn has returned.
    char* argv[] = {prog.data(), modelsDir.data(), name.data(), url.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Descriptor 2 of the child goes to /dev/null, which keeps its progress lines out of the test
    // output.
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, and takes the program
    // path as it is, without a PATH search.
    int rc = posix_spawn(&pid, prog.c_str(), &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(rc, 0);
    // Wait until half the body sits in the temporary file.
    bool half = testutil::WaitFor([&] {
      for (const auto& e : fs::directory_iterator(models.path())) {
        if (e.path().extension() == ".tmp" && fs::file_size(e.path()) >= static_cast<uintmax_t>(size / 2)) return true;
      }
      return false;
    });
    // Kill and reap before asserting on the wait, so that a failure here leaves neither a running
    // child nor a zombie behind.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(half) << "the download never got half-way";
    // Confirms that the child was ended by the signal and had not exited by itself beforehand.
    EXPECT_TRUE(WIFSIGNALED(status));
    if (emptyBefore) {
      EXPECT_EQ(fs::file_size(models / "m.bin"), 0u);
    } else {
      EXPECT_FALSE(fs::exists(models / "m.bin"));
    }
    // The killed process's temporary file stays; nothing else is there.
    size_t temps = 0;
    for (const auto& e : fs::directory_iterator(models.path()))
      temps += e.path().extension() == ".tmp";
    EXPECT_EQ(temps, 1u);
  }
}

}  // namespace
}  // namespace downloader
