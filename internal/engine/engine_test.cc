/*
 * Runs the engine against a fake sd-server program and checks its loads, shared use, unloads,
 * crashes and hand-off files from the outside. The fixture gives a test its own folder and
 * environment, a clock moved by hand and captured console text, and options() ties these into the
 * Options of an Engine. A test then drives Acquire and Release, often with WatchIdle or further
 * callers on other threads, and polls with WaitFor because the end of a child is taken in on
 * another thread. Afterwards settled() tells whether a child or file is left, and records() what
 * the children saw. The callbacks in Options point back into the fixture, so an Engine must not
 * outlive it.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/internal.h"
#include "http/client.h"
#include "platform/ports.h"
#include "platform/probes.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::WaitFor;

// Console collects what the engine prints.
class Console {
 public:
  // The returned function keeps a pointer to this Console, which must therefore outlive the engine
  // that prints through it. The lock is needed because the engine prints from several threads
  // while the test reads.
  ConsoleWriter writer() {
    return [this](std::string_view t) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += t;
    };
  }
  // Returns a copy made under the lock; a reference would be read after the lock is gone, while
  // the engine may still be appending.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Takes the lock through text(), so it must not be called with mu_ held: the mutex is not
  // recursive.
  bool has(std::string_view needle) { return text().find(needle) != std::string::npos; }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// FakeClock stands still until the test moves it; calls counts the readings,
// so a test can wait until the idle watcher has looked at a new time.
struct FakeClock {
  // Fixed for the life of the clock. Only the atomic offset moves, so the test thread can advance
  // the time while the watcher thread reads it.
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<long long> offset{0};
  std::atomic<long long> calls{0};

  Clock clock() {
    return [this] {
      // Counted before the offset is loaded. A reading that is counted after an advance therefore
      // sees the new time; the other way round, an old time could still be counted as a new
      // reading.
      calls++;
      return base + std::chrono::nanoseconds(offset.load());
    };
  }
  // The bare count is added here and read back as nanoseconds in clock(), so this relies on
  // base::Duration counting nanoseconds.
  void advance(base::Duration d) { offset += d.count(); }
  // waitReadings waits until the clock has been read n more times.
  bool waitReadings(long long n) {
    // The target is relative to the count at the call, so readings made before it do not help.
    // Readings by Status count as well as those of the watcher, so a test should not poll Status
    // while it waits here.
    long long want = calls.load() + n;
    return WaitFor([&] { return calls.load() >= want; });
  }
};

using AcquireResult = std::optional<base::Result<Acquired>>;

// The command line the fake understands. The port goes in as given, which lets a test pass another
// one than the engine chose and so hide the child from the readiness probe.
std::vector<std::string> argsFor(const fs::path& model, int port) {
  return {"-m", model.string(), "--listen-port", std::to_string(port)};
}

// reserve holds a port for a child that must listen where the readiness
// probe never looks; the engine's own pick never lands on a reserved port.
platform::PortReservation reserve() {
  return platform::ReservePort().value();
}

int portOf(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Members are built in the order they stand and torn down in reverse: dir comes first because the
// variables and paths below are made from it, and goes last, after the environment is restored. An
// Engine local to a test body is destroyed before any of them.
class EngineTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // Moves the per-user cache folder into the test's own, so the hand-off files and the log of a
  // real server on this machine are neither read nor replaced.
  testutil::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
  // No ffmpeg is found unless a test places one.
  testutil::ScopedEnv path{"PATH", (dir / "nobin").string()};
  // An empty optional leaves the variable unset. This and the knobs below are cleared so that
  // values from the calling shell cannot change how the fake behaves.
  testutil::ScopedEnv ffmpeg{"SD_FFMPEG_PATH", std::nullopt};
  // The fake children inherit this path and write one JSON line per event to it; records() reads
  // them back.
  testutil::ScopedEnv record{"FAKE_SD_RECORD", (dir / "record.jsonl").string()};
  testutil::ScopedEnv delay{"FAKE_SD_READY_DELAY_MS", std::nullopt};
  testutil::ScopedEnv never{"FAKE_SD_NEVER_READY", std::nullopt};
  testutil::ScopedEnv exitAtStart{"FAKE_SD_EXIT_AT_START", std::nullopt};
  testutil::ScopedEnv errorStatus{"FAKE_SD_ERROR_STATUS", std::nullopt};
  fs::path model = dir.Write("models/model.gguf", "weights");
  fs::path logPath = dir / "cache/VelkSd/logs/sd-server.log";
  Console out, err;
  FakeClock clock;

  // Guards pids: the started hook runs on whatever thread is loading, while the test thread reads
  // the list.
  std::mutex pidMu;
  std::vector<int> pids;

  // Each call gives a fresh set that a test may change before it builds its Engine. The polls are
  // short to keep tests fast, while the readiness limit is long enough for a slow machine.
  Options options() {
    Options o;
    o.bin = (testutil::FakesDir() / "sd-server").string();
    o.args = [m = model](int port) { return argsFor(m, port); };
    o.logPath = logPath.string();
    // The PID file is written before the PID joins the list, so a PID seen through started()
    // already has had its file written.
    o.started = [this](int pid) {
      WriteEnginePID(pid);
      std::lock_guard<std::mutex> lock(pidMu);
      pids.push_back(pid);
    };
    o.keepAlive = 5min;
    o.timings.readyLimit = 20s;
    o.timings.readyPoll = 10ms;
    o.timings.readyRequestLimit = 1s;
    // The idle clock and Status follow the fake time. The readiness limit still runs in real time,
    // which is why tests that let it run out shorten it.
    o.now = clock.clock();
    o.out = out.writer();
    o.err = err.writer();
    return o;
  }

  std::vector<int> started() {
    std::lock_guard<std::mutex> lock(pidMu);
    return pids;
  }

  // settled: no child of ours is alive and no hand-off file is left.
  bool settled() {
    for (int pid : started()) {
      if (platform::ProcessAlive(pid)) return false;
    }
    return !base::Exists(EnginePIDPath()) && !base::Exists(EngineURLPath());
  }

  std::vector<base::Json> records() {
    std::vector<base::Json> out;
    // Splitting at line ends leaves an empty last piece, which is skipped. A line that does not
    // parse is skipped too, so reading while a child is still writing does no harm.
    for (const std::string& line : base::Split(testutil::ReadAll(dir / "record.jsonl"), "\n")) {
      if (line.empty()) continue;
      auto j = base::ParseJSON(line);
      if (j) out.push_back(*j);
    }
    return out;
  }

  // Gives the first start event of that PID, or JSON null when there is none, so callers check
  // is_object() before they look into it.
  base::Json startRecord(int pid) {
    for (const base::Json& r : records()) {
      if (r["event"] == "start" && r["pid"] == pid) return r;
    }
    return nullptr;
  }
};

TEST_F(EngineTest, TwoAcquiresWhileUnloadedLoadOnce) {
  // Holds the load open for 300 ms, long enough for the second caller to arrive while the first is
  // still loading.
  testutil::ScopedEnv slow("FAKE_SD_READY_DELAY_MS", "300");
  Engine e(options());
  AcquireResult first, second;
  std::jthread a([&] { first.emplace(e.Acquire({})); });
  // The second thread may start only once the load is under way. That fixes which caller does the
  // loading, and so which one reports a load time: the second merely waits and must report 0.
  ASSERT_TRUE(WaitFor([&] { return e.Status().State == "loading"; }));
  std::jthread b([&] { second.emplace(e.Acquire({})); });
  // The optionals are written on the two threads, so both must be joined before either is read.
  a.join();
  b.join();

  ASSERT_TRUE(first->has_value()) << first->error().message();
  ASSERT_TRUE(second->has_value()) << second->error().message();
  EXPECT_EQ((*first)->url, (*second)->url);
  EXPECT_GT((*first)->loadTime.count(), 0);
  EXPECT_EQ((*second)->loadTime.count(), 0);
  ASSERT_EQ(started().size(), 1u);
  int pid = started()[0];

  EngineStatus s = e.Status();
  EXPECT_EQ(s.State, "loaded");
  EXPECT_EQ(s.Active, 2);
  EXPECT_EQ(s.PID, pid);
  EXPECT_EQ((*first)->url, "http://localhost:" + std::to_string(portOf((*first)->url)));
  EXPECT_EQ(ReadEngineURL(), (*first)->url);
  EXPECT_EQ(ReadEnginePID(), pid);

  // The dots of the readiness wait sit between the two console lines.
  std::string text = out.text();
  std::string head = "Modell wird geladen (sd-server PID " + std::to_string(pid) + ", Port " +
                     std::to_string(portOf((*first)->url)) + ") ...\n";
  ASSERT_TRUE(base::StartsWith(text, head)) << text;
  // Cuts out what stands between the two lines. The search cannot stop in the first line, because
  // that one reads "Modell wird geladen" and not "Modell geladen".
  std::string dots = text.substr(head.size(), text.find("Modell geladen") - head.size());
  EXPECT_FALSE(dots.empty());
  EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos) << dots;
  EXPECT_TRUE(base::EndsWith(text, "Modell geladen -- Engine bereit\n")) << text;

  e.Release({}, false);
  e.Release({}, false);
  EXPECT_EQ(e.Status().Active, 0);
  EXPECT_EQ(e.Status().State, "loaded");
}

TEST_F(EngineTest, WaitersOfAFailedLoadAllGetItsError) {
  // Held in an optional so that the knob can be undone in the middle of the test, while the engine
  // lives on.
  std::optional<testutil::ScopedEnv> neverReady;
  neverReady.emplace("FAKE_SD_NEVER_READY", "1");
  Options o = options();
  // Short enough to wait for, yet long enough for the other two callers to join the load. One
  // arriving after the failure would start a load of its own and spoil the count of one child.
  o.timings.readyLimit = 1s;
  Engine e(o);

  std::vector<AcquireResult> results(3);
  std::vector<std::jthread> callers;
  callers.emplace_back([&] { results[0].emplace(e.Acquire({})); });
  ASSERT_TRUE(WaitFor([&] { return e.Status().State == "loading"; }));
  callers.emplace_back([&] { results[1].emplace(e.Acquire({})); });
  callers.emplace_back([&] { results[2].emplace(e.Acquire({})); });
  for (auto& c : callers)
    c.join();

  std::string want = "Engine wurde nicht bereit: timeout after 1s (siehe " + logPath.string() + ")";
  for (auto& r : results) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), want);
  }
  EXPECT_EQ(started().size(), 1u);
  EngineStatus s = e.Status();
  EXPECT_EQ(s.State, "unloaded");
  EXPECT_EQ(s.LastErr, want);
  EXPECT_EQ(s.PID, 0);
  EXPECT_TRUE(WaitFor([&] { return settled(); }));

  // The next Acquire tries afresh, and the start of that load clears the error.
  neverReady.reset();
  // The second child takes its environment at its own start, so clearing the knob just before is
  // enough for it to become ready.
  auto again = e.Acquire({});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(started().size(), 2u);
  EXPECT_EQ(e.Status().LastErr, "");
  e.Release({}, false);
}

TEST_F(EngineTest, LoadFailuresLeaveNothingBehind) {
  // A plain file where a folder would be needed: making "blocker/logs" below it fails with "not a
  // directory".
  dir.Write("blocker", "");
  // One way for a load to fail. An empty knob sets no variable and an empty setup changes no
  // option; an empty inLog skips the look into the log.
  struct Case {
    std::string name;
    std::string knob, value;  // environment of the fake
    std::function<void(Options&)> setup;
    std::string want;   // {log} stands for the log path
    std::string inLog;  // a line the child wrote to the log
  };
  const fs::path missing = dir / "missing/sd-server";
  const fs::path blockedLog = dir / "blocker/logs/sd-server.log";
  std::vector<Case> cases = {
      {"child exits at once", "FAKE_SD_EXIT_AT_START", "1", nullptr,
       "Engine wurde nicht bereit: die Engine hat sich beendet, bevor sie bereit war (exit status 1) (siehe {log})",
       "new_sd_ctx_t failed"},
      {"child never listens", "FAKE_SD_NEVER_READY", "1", [](Options& o) { o.timings.readyLimit = 200ms; },
       "Engine wurde nicht bereit: timeout after 200ms (siehe {log})", ""},
      {"unknown flag", "", "",
       [this](Options& o) {
         o.args = [m = model](int port) {
           auto a = argsFor(m, port);
           a.push_back("--tokenizer");
           a.push_back("tok.json");
           return a;
         };
       },
       "Engine wurde nicht bereit: die Engine hat sich beendet, bevor sie bereit war (exit status 1) (siehe {log})",
       "unknown argument: --tokenizer"},
      {"program missing", "", "", [&](Options& o) { o.bin = missing.string(); },
       "starting sd-server: exec " + missing.string() + ": no such file or directory", ""},
      {"log folder cannot be made", "", "", [&](Options& o) { o.logPath = blockedLog.string(); },
       "opening log file " + blockedLog.string() + ": mkdir " + (dir / "blocker/logs").string() + ": not a directory",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testutil::ScopedEnv> knob;
    if (!c.knob.empty()) knob.emplace(c.knob, c.value);
    Options o = options();
    if (c.setup) c.setup(o);
    std::string want = c.want;
    // The log path is filled in after setup has run, so a row that moves the log is matched
    // against its own path. The 5 is the length of "{log}"; rows without the mark stay as they
    // are.
    if (auto at = want.find("{log}"); at != std::string::npos) want.replace(at, 5, o.logPath);
    {
      // The inner scope destroys the engine, and with it its waiter threads, before the PID list
      // is emptied for the next row.
      Engine e(o);
      auto r = e.Acquire({});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), want);
      EngineStatus s = e.Status();
      EXPECT_EQ(s.State, "unloaded");
      EXPECT_EQ(s.LastErr, want);
      EXPECT_EQ(s.Active, 0);
      EXPECT_TRUE(WaitFor([&] { return settled(); }));
      if (!c.inLog.empty()) {
        EXPECT_NE(testutil::ReadAll(o.logPath).find(c.inLog), std::string::npos);
      }
    }
    // Without this, settled() in the next row would also look at the children of this one.
    std::lock_guard<std::mutex> lock(pidMu);
    pids.clear();
  }
}

// The token is stopped before the call, so the outcome does not hang on timing. The empty PID list
// shows that the token was looked at before a child was started, not afterwards.
TEST_F(EngineTest, ACancelledCallerStartsNoLoad) {
  Engine e(options());
  std::stop_source stop;
  stop.request_stop();
  auto r = e.Acquire(stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Canceled));
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(e.Status().State, "unloaded");
}

// Each row loads, releases with its keep time, moves the fake clock and looks at what the watcher
// did. The default is 5 minutes, so 299 s leaves 1 s and 300 s unloads: reaching the limit is
// enough. After 9.5 s of a keep time of 10 s the half second left is reported as 0, yet the model
// stays loaded.
TEST_F(EngineTest, KeepTimesDecideTheUnload) {
  struct Case {
    std::string name;
    base::Duration keep;
    bool given;
    base::Duration advance;  // fake time that passes after the Release
    bool unloads;
    std::string keepText;
    long long unloadIn;  // when it stays loaded
    std::string line;    // the unload line, when it unloads
  };
  std::vector<Case> cases = {
      {"keep 0 unloads at once", 0s, true, 0s, true, "0", -1, "Modell wird entladen (keep_alive 0)\n"},
      {"no keep given: the default", 0s, false, 299s, false, "5m0s", 1, ""},
      {"default runs out", 0s, false, 300s, true, "5m0s", -1, "Modell wird entladen (5m0s ohne Auftrag)\n"},
      {"keep -1 never unloads", -1s, true, 1000h, false, "-1", -1, ""},
      {"positive keep not yet over", 10s, true, 9500ms, false, "10s", 0, ""},
      {"positive keep over", 10s, true, 10s, true, "10s", -1, "Modell wird entladen (10s ohne Auftrag)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The console is shared by the rows, so an unload line of an earlier one would satisfy or
    // break the checks here. The fake clock is not set back; only the time since the Release
    // counts.
    out.clear();
    Engine e(options());
    // Declared after the engine on purpose: the thread is stopped and joined first at the end of
    // the scope, so WatchIdle never runs on a destroyed engine.
    std::jthread watcher([&](std::stop_token st) { e.WatchIdle(st, 1ms); });
    auto a = e.Acquire({});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    e.Release(c.keep, c.given);
    // Moved only after the Release, because idle time begins there; time that passes while the use
    // is held would not count.
    clock.advance(c.advance);
    if (c.unloads) {
      EXPECT_TRUE(WaitFor([&] { return e.Status().State == "unloaded"; }));
      EXPECT_TRUE(out.has(c.line)) << out.text();
      EXPECT_TRUE(WaitFor([&] { return settled(); }));
      EXPECT_EQ(err.text(), "");
    } else {
      // Nothing is expected to happen, so the test waits until the watcher has looked at the new
      // time several times. Checking at once would pass even if the model were about to be
      // unloaded.
      ASSERT_TRUE(clock.waitReadings(5));
      EngineStatus s = e.Status();
      EXPECT_EQ(s.State, "loaded");
      EXPECT_EQ(s.UnloadIn, c.unloadIn);
      EXPECT_FALSE(out.has("entladen")) << out.text();
    }
    // The keep time last set stays visible after the unload, so this holds for both outcomes.
    EXPECT_EQ(e.Status().KeepAlive, c.keepText);
  }
}

// A keep time of 0 unloads only when no use is left. The keep time belongs to the latest Release
// and not to the model, so the second Release replaces the 0 by the default before it could take
// effect.
TEST_F(EngineTest, KeepZeroWhileAnotherRequestRunsKeepsTheModel) {
  Engine e(options());
  std::jthread watcher([&](std::stop_token st) { e.WatchIdle(st, 1ms); });
  ASSERT_TRUE(e.Acquire({}).has_value());
  auto second = e.Acquire({});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->loadTime.count(), 0);

  e.Release(0s, true);
  // Gives the watcher several chances to unload wrongly while one use is still held.
  ASSERT_TRUE(clock.waitReadings(5));
  EngineStatus s = e.Status();
  EXPECT_EQ(s.State, "loaded");
  EXPECT_EQ(s.Active, 1);
  EXPECT_EQ(s.KeepAlive, "0");
  EXPECT_EQ(s.UnloadIn, -1);

  // The last Release gives no keep time: the default holds again.
  e.Release({}, false);
  s = e.Status();
  EXPECT_EQ(s.State, "loaded");
  EXPECT_EQ(s.Active, 0);
  EXPECT_EQ(s.KeepAlive, "5m0s");
  EXPECT_EQ(s.UnloadIn, 300);
  EXPECT_FALSE(out.has("entladen"));
  // A Release too many never makes active negative.
  e.Release({}, false);
  EXPECT_EQ(e.Status().Active, 0);
}

TEST_F(EngineTest, StatusCountsDownTheIdleTime) {
  Engine e(options());
  auto unloaded = ToJSON(e.Status());
  // Compared as text, so the order of the keys is checked as well. last_err and pid are absent
  // because they are empty and 0.
  EXPECT_EQ(base::WriteJSON(unloaded), R"({"state":"unloaded","keep_alive":"5m0s","unload_in":-1,"active":0})");

  ASSERT_TRUE(e.Acquire({}).has_value());
  EXPECT_EQ(e.Status().UnloadIn, -1) << "a request holds the engine";
  e.Release({}, false);
  int pid = started().at(0);
  // The "%d" is a plain mark that each step replaces by its number; no printf is involved.
  std::string loaded =
      R"({"state":"loaded","keep_alive":"5m0s","unload_in":%d,"active":0,"pid":)" + std::to_string(pid) + "}";
  struct Step {
    base::Duration advance;
    long long unloadIn;
  };
  // The advances add up. After 1.5 s there are 298.5 s left, shown as 298; after 299.5 s half a
  // second is left, shown as 0; an hour later the value stays 0 and does not go negative. No
  // watcher runs here, so the model stays loaded past its time.
  for (Step st : std::vector<Step>{{0s, 300}, {1500ms, 298}, {298s, 0}, {1h, 0}}) {
    clock.advance(st.advance);
    std::string want = loaded;
    want.replace(want.find("%d"), 2, std::to_string(st.unloadIn));
    EXPECT_EQ(base::WriteJSON(ToJSON(e.Status())), want);
  }
}

TEST_F(EngineTest, UnloadOnRequest) {
  Engine e(options());
  // Nothing loaded: success, nothing changes.
  EXPECT_TRUE(e.Unload().has_value());
  EXPECT_TRUE(started().empty());

  ASSERT_TRUE(e.Acquire({}).has_value());
  auto busy = e.Unload();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "es laeuft gerade ein Auftrag");
  EXPECT_EQ(e.Status().State, "loaded");

  e.Release({}, false);
  ASSERT_TRUE(e.Unload().has_value());
  // Read once into a variable: the child may end between two calls of Status, and the two
  // comparisons would then see different states. Unload can return before the child is gone, hence
  // the two accepted answers.
  std::string state = e.Status().State;
  EXPECT_TRUE(state == "unloading" || state == "unloaded") << state;
  EXPECT_TRUE(WaitFor([&] { return e.Status().State == "unloaded"; }));
  EXPECT_TRUE(out.has("Modell wird entladen (auf Anforderung)\n"));
  EXPECT_TRUE(WaitFor([&] { return settled(); }));
  EXPECT_EQ(err.text(), "") << "an unload is no crash";
}

TEST_F(EngineTest, UnloadDuringALoadChangesNothing) {
  testutil::ScopedEnv slow("FAKE_SD_READY_DELAY_MS", "300");
  Engine e(options());
  AcquireResult r;
  std::jthread a([&] { r.emplace(e.Acquire({})); });
  ASSERT_TRUE(WaitFor([&] { return e.Status().State == "loading"; }));
  // Success here does not mean that the model is gone. The load goes on, and the caller that waits
  // for it still gets its engine.
  EXPECT_TRUE(e.Unload().has_value());
  a.join();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(e.Status().State, "loaded");
  e.Release({}, false);
}

TEST_F(EngineTest, AChildKilledFromOutsideIsNoticedAndReloaded) {
  Engine e(options());
  auto a = e.Acquire({});
  ASSERT_TRUE(a.has_value());
  int pid = started().at(0);
  ASSERT_EQ(ReadEnginePID(), pid);
  ASSERT_EQ(ReadEngineURL(), a->url);

  // Killed behind the engine's back. No Acquire follows before the check, so the engine must
  // notice the end by itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return e.Status().State == "unloaded"; }));
  // Compared without waiting: the test counts on the line being printed by the time Status says
  // "unloaded".
  EXPECT_EQ(err.text(),
            "sd-server hat sich unerwartet beendet (signal: killed) -- der naechste Auftrag startet ihn "
            "neu. Siehe " +
                logPath.string() + "\n");
  EXPECT_TRUE(WaitFor([&] { return settled(); }));
  EngineStatus s = e.Status();
  EXPECT_EQ(s.LastErr, "") << "a crash is reported by its line only";
  // Uses are counted apart from the child. The holder must still call Release after a crash, or
  // the count would stay above 0 and later unloads would be refused.
  EXPECT_EQ(s.Active, 1) << "the request still holds its use";
  e.Release({}, false);
  EXPECT_EQ(e.Status().Active, 0);

  auto again = e.Acquire({});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_EQ(started().size(), 2u);
  EXPECT_NE(started()[1], pid);
  EXPECT_GT(again->loadTime.count(), 0);
  EXPECT_EQ(portOf(again->url), portOf(a->url)) << "a reload prefers the port of the last load";
  e.Release({}, false);
}

TEST_F(EngineTest, AStoppedLoadFailsAndTheNextCrashIsStillReported) {
  Options o = options();
  std::atomic<int> calls{0};
  // The first child listens where the readiness probe never looks.
  platform::PortReservation elsewhere = reserve();
  // The first call puts the child on the other port, so its load hangs until it is stopped; later
  // calls use the engine's own port. The counter and the reservation are captured by reference and
  // therefore declared before the engine.
  o.args = [&, m = model](int port) { return argsFor(m, calls++ == 0 ? elsewhere.port() : port); };
  Engine e(o);
  AcquireResult r;
  std::jthread a([&] { r.emplace(e.Acquire({})); });
  // Waits for the PID and not for the state "loading", which could show before there is a child
  // for Stop to end.
  ASSERT_TRUE(WaitFor([&] { return e.Status().PID != 0; }));
  e.Stop();
  a.join();
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message(),
            "Engine wurde nicht bereit: die Engine hat sich beendet, bevor sie bereit war "
            "(signal: killed) (siehe " +
                logPath.string() + ")");
  EXPECT_TRUE(WaitFor([&] { return settled(); }));
  EXPECT_FALSE(err.has("unerwartet")) << "the server itself ended that child";

  ASSERT_TRUE(e.Acquire({}).has_value());
  // The second child dies without Stop. This checks that the mark of a wanted end belonged to the
  // first child alone and does not silence a real crash of the next.
  int pid = started().at(1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return err.has("sd-server hat sich unerwartet beendet (signal: killed)"); }));
  e.Release({}, false);
}

// Stop takes the same way out as a crash, the death of the child, but must leave the error console
// empty. Without a child it does nothing.
TEST_F(EngineTest, StopEndsALoadedChildWithoutACrashLine) {
  Engine e(options());
  e.Stop();  // no child: nothing happens
  EXPECT_EQ(e.Status().State, "unloaded");
  ASSERT_TRUE(e.Acquire({}).has_value());
  e.Release({}, false);
  e.Stop();
  EXPECT_TRUE(WaitFor([&] { return e.Status().State == "unloaded"; }));
  EXPECT_TRUE(WaitFor([&] { return settled(); }));
  EXPECT_EQ(err.text(), "");
}

TEST_F(EngineTest, AnOldChildsEndAfterANewLoadChangesNothing) {
  // The first child never becomes ready and is killed. The start hook of the
  // second child (run under the engine lock) waits until the first one is
  // reaped, so the first child's end reaches the engine while the second
  // loads, whenever the engine had not taken it in before the second start.
  // Both orders must leave the new child alone; a few rounds make sure the
  // late order is among them.
  bool lateEndSeen = false;
  // Ends as soon as the late order has been met, at the latest after five rounds. The checks
  // inside apply to both orders, so an early round is not wasted.
  for (int round = 0; round < 5 && !lateEndSeen; round++) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> lock(pidMu);
      // The hook tells the first child from the second by whether this list is empty, so it must
      // start each round empty.
      pids.clear();
    }
    err.clear();
    Options o = options();
    // One limit for both children: the first must run out of it, the second
    // must come up within it on a loaded machine (sanitizer builds start slowly).
    o.timings.readyLimit = 2s;
    std::atomic<int> calls{0};
    platform::PortReservation elsewhere = reserve();
    o.args = [&, m = model](int port) { return argsFor(m, calls++ == 0 ? elsewhere.port() : port); };
    o.started = [&](int pid) {
      // started() takes and frees pidMu by itself. The lock further down must come after it, or
      // the hook would wait for itself.
      std::vector<int> before = started();
      if (!before.empty()) {
        int old = before[0];
        // The first child's end not yet taken in: its PID file is still there.
        lateEndSeen = lateEndSeen || ReadEnginePID() == old;
        // A reaped child no longer answers kill(pid, 0).
        EXPECT_TRUE(WaitFor([&] { return ::kill(old, 0) != 0; }));
      }
      // Written only after the old PID has been looked up in the same file; written earlier, it
      // would hide whether the first child's end was still outstanding.
      WriteEnginePID(pid);
      std::lock_guard<std::mutex> lock(pidMu);
      pids.push_back(pid);
    };
    Engine e(o);
    auto first = e.Acquire({});
    ASSERT_FALSE(first.has_value());
    auto second = e.Acquire({});
    ASSERT_TRUE(second.has_value()) << second.error().message();

    int pid = started().at(1);
    // If the late end of the first child were taken for the second's, it would reset the state,
    // remove the PID or address file or print a crash line. The request below shows that the new
    // child also still answers.
    EngineStatus s = e.Status();
    EXPECT_EQ(s.State, "loaded");
    EXPECT_EQ(s.PID, pid);
    EXPECT_EQ(s.LastErr, "");
    EXPECT_EQ(ReadEnginePID(), pid);
    EXPECT_EQ(ReadEngineURL(), second->url);
    EXPECT_EQ(err.text(), "");
    http::Request req;
    req.URL = second->url + "/sdapi/v1/samplers";
    auto res = http::Do(req);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Status, 200);
    e.Release({}, false);
  }
  // Fails when no round produced the late order, since the test would then have proved nothing
  // about it.
  EXPECT_TRUE(lateEndSeen);
}

TEST_F(EngineTest, TheChildGetsTheUsableFFmpeg) {
  // SD_FFMPEG_PATH names nothing usable: the child inherits it unchanged.
  // Once a usable ffmpeg lies in the per-user folder, its path replaces the
  // inherited entry (one entry, never a second one behind it).
  const std::string inherited = (dir / "nothing-here/ffmpeg").string();
  testutil::ScopedEnv env("SD_FFMPEG_PATH", inherited);
  fs::path userFFmpeg = dir / "cache/VelkSd/ffmpeg/ffmpeg";
  struct Case {
    std::string name;
    bool place;
    std::string want;
  };
  // The order of the rows matters: the ffmpeg placed by the second stays in the folder, so the row
  // without one must run first.
  for (const Case& c : std::vector<Case>{{"none usable", false, inherited}, {"found", true, userFFmpeg.string()}}) {
    SCOPED_TRACE(c.name);
    if (c.place) {
      fs::create_directories(userFFmpeg.parent_path());
      fs::copy_file(testutil::FakesDir() / "ffmpeg", userFFmpeg);
    }
    // A fresh engine per row forces a new child. A child already loaded would be shared and would
    // keep the environment it was started with.
    Engine e(options());
    ASSERT_TRUE(e.Acquire({}).has_value());
    e.Release({}, false);
    // The list grows over both rows, so the last PID is the child of this row.
    base::Json rec = startRecord(started().back());
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec["env"]["SD_FFMPEG_PATH"], c.want);
  }
}

TEST_F(EngineTest, TheChildRunsInItsOwnGroupWithoutOurDescriptors) {
  // A socket without close-on-exec, as an accepted client connection of the
  // HTTP server may be: the child must not hold it open.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct stat own {};
  ASSERT_EQ(::fstat(sock, &own), 0);
  Engine e(options());
  ASSERT_TRUE(e.Acquire({}).has_value());
  int pid = started().at(0);
  // The child leads a process group of its own, so a Ctrl-C in the terminal, which goes to the
  // foreground group, does not reach it.
  EXPECT_EQ(::getpgid(pid), pid);
  // Linux shows an open socket under /proc as a link such as "socket:[4711]" with its inode
  // number. Comparing that and not the descriptor number finds the socket even where the number is
  // in use for something else.
  std::string ours = "socket:[" + std::to_string(own.st_ino) + "]";
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor may be closed between listing and reading. The error code then gives an empty
    // path, which matches nothing, and no exception.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), ours) << fd.path();
  }
  e.Release({}, false);
  ::close(sock);
}

TEST_F(EngineTest, LogIsTruncatedAtTheFirstStartAndAppendedLater) {
  dir.Write("cache/VelkSd/logs/sd-server.log", "from an earlier run\n");
  Engine e(options());
  ASSERT_TRUE(e.Acquire({}).has_value());
  e.Release({}, false);
  std::string once = testutil::ReadAll(logPath);
  EXPECT_EQ(once.find("from an earlier run"), std::string::npos);
  EXPECT_NE(once.find("listening on"), std::string::npos);
  ASSERT_TRUE(e.Unload().has_value());
  ASSERT_TRUE(WaitFor([&] { return e.Status().State == "unloaded"; }));
  ASSERT_TRUE(e.Acquire({}).has_value());
  e.Release({}, false);
  std::string twice = testutil::ReadAll(logPath);
  // The later log must begin with the whole earlier one, which proves appending. Truncation
  // belongs to the first start of an Engine, not to each load.
  EXPECT_TRUE(base::StartsWith(twice, once));
  EXPECT_GT(twice.size(), once.size());
  struct stat st {};
  ASSERT_EQ(::stat(logPath.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(EngineTest, WarmHookRunsAfterReadinessBeforeLoaded) {
  Options o = options();
  // The hook needs the engine, but the engine is built from options that already hold the hook.
  // The pointer is filled in after construction, before the first Acquire can call it.
  Engine* engine = nullptr;
  std::vector<std::string> warmed;
  std::string stateDuringWarm;
  o.warm = [&](const std::string& url) -> base::Status {
    warmed.push_back(url);
    // Status takes the engine's lock, so this call would hang if the hook were run with the lock
    // held.
    stateDuringWarm = engine->Status().State;  // the lock is not held here
    return base::Error("warm-up failed");
  };
  Engine e(o);
  engine = &e;
  auto a = e.Acquire({});
  ASSERT_TRUE(a.has_value()) << "a failed warm-up does not fail the load";
  EXPECT_EQ(warmed, std::vector<std::string>{a->url});
  EXPECT_EQ(stateDuringWarm, "loading");
  e.Release({}, false);
}

TEST_F(EngineTest, StopAfterReadinessFailsTheLoad) {
  // Stop while the load is past readiness (here: in the warm-up) must not
  // leave a loaded engine behind whose child is being killed.
  Options o = options();
  Engine* engine = nullptr;
  o.warm = [&](const std::string&) -> base::Status {
    // Called from the loading thread itself, after the probe has succeeded. The load must look
    // once more at its child after the warm-up, and its error differs from that of a failed
    // readiness wait.
    engine->Stop();
    return base::Ok();
  };
  Engine e(o);
  engine = &e;
  auto a = e.Acquire({});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "Engine hat sich beim Laden beendet (siehe " + logPath.string() + ")");
  EXPECT_EQ(e.Status().State, "unloaded");
  EXPECT_TRUE(WaitFor([&] { return settled(); }));
  EXPECT_FALSE(err.has("unerwartet"));
}

TEST_F(EngineTest, Warmup) {
  Engine e(options());
  auto a = e.Acquire({});
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(Warmup(a->url).has_value());
  bool seen = false;
  for (const base::Json& r : records()) {
    // The record file also holds start events and other requests, so only the warm-up's own are
    // checked. The seen flag keeps the test from passing when there is none.
    if (r["event"] != "request" || r["path"] != "/sdapi/v1/txt2img") continue;
    seen = true;
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["content_type"], "application/json");
    EXPECT_EQ(r["body"], R"({"prompt":"warmup","width":64,"height":64,"steps":1,"batch_size":1,"seed":0})");
    // 76 is the length of the compact text above, without spaces; changing any field of the body
    // changes both lines.
    EXPECT_EQ(r["body_len"], 76);
  }
  EXPECT_TRUE(seen);
  e.Release({}, false);

  platform::PortReservation nobody = reserve();
  // The port is reserved but no engine answers on it, so the request itself fails and there is no
  // status to report.
  auto refused = Warmup("http://127.0.0.1:" + std::to_string(nobody.port()));
  EXPECT_FALSE(refused.has_value());
}

TEST_F(EngineTest, WarmupReportsAnErrorStatus) {
  testutil::ScopedEnv failing("FAKE_SD_ERROR_STATUS", "500");
  Engine e(options());
  auto a = e.Acquire({});
  ASSERT_TRUE(a.has_value());
  // The child is loaded in spite of the failing status; the error comes from Warmup's own request,
  // which passes the number on.
  auto w = Warmup(a->url);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "server returned 500");
  e.Release({}, false);
}

// countChildren counts our child processes named sd-server, reaped or not.
int countChildren() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (!base::IsAllDigits(name)) continue;
    std::string stat = testutil::ReadAll(entry.path() / "stat");
    // The line reads "812 (sd-server) S 500 ...". The name may itself hold spaces or brackets, so
    // it is taken from the first "(" to the last ")".
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    // Starts two characters after the bracket, past the blank: rest[0] is the process state "S"
    // and rest[1] the parent PID "500". A dead child not yet reaped still has this entry and is
    // counted.
    std::vector<std::string> rest = base::Split(stat.substr(close + 2), " ");
    if (rest.size() > 1 && comm == "sd-server" && std::stoi(rest[1]) == ::getpid()) n++;
  }
  return n;
}

TEST_F(EngineTest, AcquireReleaseRace) {
  // Requests with random gaps and a keep time of 0 or a few milliseconds
  // make the idle expiry, the keep-0 unload and new admissions meet.
  Options o = options();
  // Empty means the steady clock: here keep times must run out by themselves while requests
  // arrive.
  o.now = {};
  o.keepAlive = 2ms;
  o.timings.readyPoll = 2ms;
  std::atomic<int> mostChildren{0};
  o.started = [&](int pid) {
    // Counted at each start. An earlier child that is still running, or dead but not reaped, would
    // make this 2.
    int n = countChildren();
    if (n > mostChildren) mostChildren = n;
    std::lock_guard<std::mutex> lock(pidMu);
    pids.push_back(pid);
  };
  Engine e(o);
  std::jthread watcher([&](std::stop_token st) { e.WatchIdle(st, 1ms); });

  std::atomic<bool> running{true};
  std::atomic<int> badStatus{0};
  // Samples the engine all the while. A negative count or a loaded engine without a PID must not
  // be seen even for a moment.
  std::jthread monitor([&] {
    while (running) {
      EngineStatus s = e.Status();
      if (s.Active < 0 || (s.State == "loaded" && s.PID == 0)) badStatus++;
      std::this_thread::yield();
    }
  });

  constexpr int kWorkers = 2;
  constexpr int kIterations = 500;
  const base::Duration bound = 30s;
  struct Sent {
    std::string id;
    long long pid;
  };
  // One list per worker, here and for the failures, so each thread writes to its own slot and
  // needs no lock.
  std::vector<std::vector<Sent>> sent(kWorkers);
  std::vector<std::string> failures[kWorkers];
  std::atomic<long long> slowest{0};
  {
    // Leaving this block joins the workers, so their lists are complete before they are read
    // below.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; w++) {
      workers.emplace_back([&, w] {
        // Fixed seeds, 1 and 7920, give each worker the same series of gaps and choices in every
        // run; only the thread timing varies.
        std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
        // Long gaps between requests and short holds leave the engine idle
        // often, so expiry and admission meet many times.
        std::uniform_int_distribution<int> gap(0, 3000);
        std::uniform_int_distribution<int> hold(0, 200);
        std::uniform_int_distribution<int> choice(0, 9);
        for (int i = 0; i < kIterations; i++) {
          // Jitter to vary the interleavings; nothing waits on it.
          std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
          auto t0 = std::chrono::steady_clock::now();
          auto a = e.Acquire({});
          long long took = (std::chrono::steady_clock::now() - t0).count();
          if (took > slowest) slowest = took;
          if (!a) {
            failures[w].push_back("acquire: " + a.error().message());
            // A failed Acquire holds no use, so the Release below must be skipped.
            continue;
          }
          // While this use is held the child cannot change.
          long long pid = e.Status().PID;
          std::string id = std::to_string(w) + "-" + std::to_string(i);
          // The id travels in the body and comes back in the fake's record together with the PID
          // that served it. Any HTTP status will do; only a request without an answer counts as a
          // failure.
          http::Request req;
          req.Method = "POST";
          req.URL = a->url + "/race";
          req.Body = id;
          req.Timeout = 10s;
          auto res = http::Do(req);
          if (!res) {
            failures[w].push_back("request " + id + ": " + res.error().message());
          } else {
            sent[w].push_back({id, pid});
          }
          std::this_thread::sleep_for(std::chrono::microseconds(hold(rng)));
          // Of ten values, 0 to 3 release with keep 0, 4 to 7 with 0 to 2000 microseconds, and 8
          // and 9 with the default of 2 ms. The keep times thus lie close to the gaps of up to 3
          // ms, where expiry and admission meet.
          int c = choice(rng);
          if (c < 4) {
            e.Release(0s, true);
          } else if (c < 8) {
            e.Release(std::chrono::microseconds(hold(rng) * 10), true);
          } else {
            e.Release({}, false);
          }
        }
      });
    }
  }
  // Both helpers loop until told to end, so each needs its signal before its join.
  running = false;
  monitor.join();
  watcher.request_stop();
  watcher.join();

  for (int w = 0; w < kWorkers; w++) {
    for (const std::string& f : failures[w])
      ADD_FAILURE() << f;
  }
  EXPECT_EQ(badStatus, 0);
  EXPECT_LE(mostChildren, 1) << "two engine processes at once";
  EXPECT_LT(slowest, bound.count());
  EXPECT_EQ(e.Status().Active, 0);

  // Maps each id to the PID that recorded it. An id served by another process than the one seen
  // while the use was held means that the engine was exchanged under a running request.
  std::map<std::string, long long> seen;
  for (const base::Json& r : records()) {
    if (r["event"] == "request" && r["path"] == "/race") seen[r["body"].get<std::string>()] = r["pid"];
  }
  size_t total = 0;
  for (int w = 0; w < kWorkers; w++) {
    for (const Sent& s : sent[w]) {
      total++;
      auto it = seen.find(s.id);
      if (it == seen.end()) {
        ADD_FAILURE() << "request " << s.id << " reached no engine";
      } else if (it->second != s.pid) {
        ADD_FAILURE() << "request " << s.id << " reached PID " << it->second << " instead of " << s.pid;
      }
    }
  }
  // 2 workers times 500 rounds: all 1000 requests must have got an answer.
  EXPECT_EQ(total, static_cast<size_t>(kWorkers * kIterations));
  // With a single load no unload would have met an admission, and the checks above would say
  // little.
  EXPECT_GT(started().size(), 1u) << "the race never unloaded";
  RecordProperty("loads", static_cast<int>(started().size()));
}

// The last row casts a number outside the enumeration and expects "unloaded" as the fallback.
TEST(EngineState, Names) {
  struct Case {
    State s;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{State::unloaded, "unloaded"},
                                         {State::loading, "loading"},
                                         {State::loaded, "loaded"},
                                         {State::unloading, "unloading"},
                                         {static_cast<State>(7), "unloaded"}}) {
    EXPECT_EQ(String(c.s), c.want);
  }
}

TEST(KeepAlive, Parse) {
  struct Case {
    std::string text;
    bool given;
    base::Duration want;
  };
  // Blank or null text is accepted but counts as not given. A bare number means seconds, also with
  // a fraction, so "1.5" is 1500 ms. All negative inputs become -1 s whatever their size, so "-5m"
  // and "-0.5" compare equal to "-1".
  std::vector<Case> cases = {
      {"", false, 0s},        {"null", false, 0s}, {"\"null\"", false, 0s},  {"  ", false, 0s},
      {"300", true, 300s},    {"5m", true, 5min},  {"\"10m\"", true, 10min}, {" 90s ", true, 90s},
      {"1.5", true, 1500ms},  {"0", true, 0s},     {"0s", true, 0s},         {"1h30m", true, 90min},
      {"250ms", true, 250ms}, {"-1", true, -1s},   {"-5m", true, -1s},       {"-0.5", true, -1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = ParseKeepAlive(c.text);
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(k->given, c.given);
    if (c.given) {
      EXPECT_EQ(k->value, c.want);
    }
  }
  for (const std::string bad : {"soon", "5x", "\"later\"", "1e", "--5"}) {
    SCOPED_TRACE(bad);
    auto k = ParseKeepAlive(bad);
    ASSERT_FALSE(k.has_value());
    std::string trimmed = bad;
    // The error names the text without its JSON quotes, so the quoted "later" must appear in the
    // message with one pair of quotes and not two.
    std::erase(trimmed, '"');
    EXPECT_EQ(k.error().message(), "keep_alive \"" + trimmed + "\": erwartet z. B. \"5m\", 300, 0 oder -1");
  }
}

// Negative values of any size print as "-1". From a minute on the smaller units are kept even when
// zero, as in "5m0s" and "2h0m0s"; below a second the unit changes to milliseconds.
TEST(KeepAlive, Format) {
  struct Case {
    base::Duration d;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{-1s, "-1"},
                                         {-5min, "-1"},
                                         {0s, "0"},
                                         {5min, "5m0s"},
                                         {90s, "1m30s"},
                                         {2h, "2h0m0s"},
                                         {1500ms, "1.5s"},
                                         {250ms, "250ms"}}) {
    EXPECT_EQ(FormatKeep(c.d), c.want);
  }
}

}  // namespace
}  // namespace engine
