// The server control against the fake velksd-server of tests/fakes: the
// start's command line and environment, its refusals, the output readers and
// the engine log follower, the exit notes, the stop with PID files and
// grandchildren, the status with foreign servers, and the emergency stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "http/client.h"
#include "server_testing.h"

namespace gui {
namespace {

using namespace servertest;
using testing::ElementsAre;
using testing::HasSubstr;
using testutil::ScopedEnv;

class ServerControl : public ServerFixture {
 protected:
  StartServerReq req(const std::string& model = "m1") { return {model, "", port_, false}; }

  // start starts the server and waits for the fake's start record.
  base::Json start(const StartServerReq& r) {
    size_t before = starts();
    auto st = app_.StartServer(r);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return waitStart(before + 1);
  }
  bool waitLine(const std::string& channel, const std::string& line) {
    return testutil::WaitFor([&] { return hasLine(sink_, channel, line); });
  }
};

TEST_F(ServerControl, CommandLineWorkingFolderAndEnvironment) {
  struct Case {
    std::string name;
    std::string profile;
    bool bindAll;
    std::string userSettings;
    bool ffmpeg;
    std::vector<std::string> wantTail;  // after -output-dir and its folder
    std::string wantKey;                // "" : no VELKSD_API_KEY
  };
  std::string p = std::to_string(port_);
  std::vector<Case> cases = {
      {"no profile, blank keep-alive, local only",
       "",
       false,
       R"({"server_keep_alive":"   "})",
       true,
       {"-p", p, "-bind", "localhost"},
       ""},
      {"profile, keep-alive, key and all interfaces, no ffmpeg",
       "cuda-8gb",
       true,
       R"({"server_keep_alive":" 5m ","server_api_key":"  geheim  "})",
       false,
       {"-profile", "cuda-8gb", "-p", p, "-bind", "0.0.0.0", "-keep-alive", "5m"},
       "geheim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_.writeUserSettings(c.userSettings);
    sink_.Clear();
    testutil::LogCapture log;
    // An inherited key is replaced, never doubled.
    ScopedEnv inherited("VELKSD_API_KEY", "geerbt");
    ScopedEnv path("PATH", c.ffmpeg ? testutil::FakesDir().string() : (in_.tmp / "empty").string());
    base::Json rec = start({"m1", c.profile, port_, c.bindAll});
    std::vector<std::string> want = {(in_.root / "bin/velksd-server").string(),
                                     "start",
                                     "-m",
                                     "m1",
                                     "-models-dir",
                                     (in_.root / "models").string(),
                                     "-output-dir",
                                     (in_.root / "output").string()};
    want.insert(want.end(), c.wantTail.begin(), c.wantTail.end());
    EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(rec["cwd"], in_.root.string());
    std::vector<std::string> keys, ffmpeg;
    for (const std::string& e : rec["environ"].get<std::vector<std::string>>()) {
      if (base::StartsWith(e, "VELKSD_API_KEY=")) keys.push_back(e);
      if (base::StartsWith(e, "SD_FFMPEG_PATH=")) ffmpeg.push_back(e);
    }
    EXPECT_THAT(keys, ElementsAre("VELKSD_API_KEY=" + (c.wantKey.empty() ? "geerbt" : c.wantKey)));
    if (c.ffmpeg) {
      EXPECT_THAT(ffmpeg, ElementsAre("SD_FFMPEG_PATH=" + (testutil::FakesDir() / "ffmpeg").string()));
      EXPECT_EQ(app_.mutedModel(), "");
    } else {
      EXPECT_TRUE(ffmpeg.empty());
      EXPECT_EQ(app_.mutedModel(), "m1");
    }
    // The start is remembered for the next automatic start.
    base::Json s = in_.userSettings();
    EXPECT_EQ(s["active_model"], "m1");
    EXPECT_EQ(s["active_profile"], c.profile);
    EXPECT_EQ(s["server_port"], port_);
    EXPECT_EQ(s["server_bind_all"], c.bindAll);
    ASSERT_TRUE(app_.StopServer().has_value());
    // The key reaches the server alone: not the settings file (where an older
    // panel kept it in clear), the panel's log or the page's events.
    if (!c.wantKey.empty()) {
      std::string shown = testutil::ReadAll(in_.root / "settings.json") + base::Join(log.Lines(), "\n");
      for (const auto& e : sink_.Events())
        if (e.payload) shown += base::WriteJSON(*e.payload);
      EXPECT_THAT(shown, testing::Not(HasSubstr(c.wantKey)));
      EXPECT_THAT(shown, HasSubstr("server started"));
    }
  }
}

TEST_F(ServerControl, PortZeroPassesNoPortAndProbesTheDefault) {
  if (app_.proxyModel(18081).OK) GTEST_SKIP() << "another server answers on 18081 on this machine";
  // The fake would take 18081: it never listens here.
  ScopedEnv never("FAKE_VELKSD_NEVER_READY", "1");
  base::Json rec = start({"m1", "", 0, false});
  auto argv = rec["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-p"), argv.end());
  EXPECT_FALSE(in_.userSettings().contains("server_port"));
  gui::ServerStatus s = app_.ServerStatus();
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.port, 0);
}

TEST_F(ServerControl, RefusalsInTheOrderOfTheirTests) {
  start(req());
  int pid = app_.ServerStatus().pid;
  auto again = app_.StartServer(req("m2"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Server laeuft bereits (PID " + std::to_string(pid) + ") -- erst stoppen");
  ASSERT_TRUE(app_.StopServer().has_value());

  // A server the panel did not start, on the port of the last start.
  auto foreign = foreignServer(in_, "foreign-model", port_);
  ASSERT_TRUE(foreign && answers(port_));

  size_t starts = recordsOf(in_.record, "start").size();
  size_t events = sink_.Events().size();
  struct Case {
    StartServerReq req;
    std::string want;
  } cases[] = {
      {{"", "", port_, false}, "Modell-ID fehlt"},
      {{"nope", "", port_, false}, "Modell \"nope\" nicht in models.json"},
      {{"m2", "", port_, false},
       "m2 ist nicht vollstaendig geladen -- es fehlt noch: m2-vae.safetensors\n\n"
       "Im Reiter \"Modelle\" herunterladen, dann erneut starten."},
      {{"m1", "", port_, false},
       "Auf Port " + std::to_string(port_) + " antwortet bereits ein Server -- erst beenden (Notbremse)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = app_.StartServer(c.req);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The foreign server shows as such, with its model, and is left alone.
  gui::ServerStatus s = app_.ServerStatus();
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.ready);
  EXPECT_TRUE(s.foreign);
  EXPECT_EQ(s.modelId, "foreign-model");
  EXPECT_EQ(s.pid, 0);
  (void)foreign->Kill();
  foreign->Wait();

  fs::remove(in_.root / "bin/velksd-server");
  auto st = app_.StartServer(req());
  ASSERT_FALSE(st.has_value());
  fs::path program = in_.root / "bin/velksd-server";
  EXPECT_EQ(st.error().message(), "start " + program.string() + ": no such file or directory");

  EXPECT_EQ(recordsOf(in_.record, "start").size(), starts);
  EXPECT_EQ(sink_.Events().size(), events);
  EXPECT_FALSE(app_.ServerStatus().running);
}

TEST_F(ServerControl, OutputLinesAndOnlyTheServersOwnEngineLog) {
  fs::path logs = in_.logsDir();
  fs::path engineLog = logs / "sd-server.log";
  // The server's own line, with blanks after the path; a "log: " line on
  // standard error and a second one on standard output name other files.
  ScopedEnv own("FAKE_VELKSD_LOG_PATH", engineLog.string() + "  ");
  ScopedEnv errLines("FAKE_VELKSD_STDERR_LINES", "log: " + (logs / "from-stderr.log").string());
  ScopedEnv outLines("FAKE_VELKSD_STDOUT_LINES", "log: " + (logs / "second.log").string() + ";Hallo\r");
  start(req());
  ASSERT_TRUE(waitReady());
  EXPECT_TRUE(waitLine("stdout", "log: " + engineLog.string() + "  "));
  EXPECT_TRUE(waitLine("stdout", "Hallo"));  // the carriage return before the line feed is dropped
  EXPECT_TRUE(waitLine("stderr", "log: " + (logs / "from-stderr.log").string()));
  in_.tmp.Write("cache/VelkSd/logs/from-stderr.log", "FREMD stderr\n");
  in_.tmp.Write("cache/VelkSd/logs/second.log", "FREMD stdout\n");

  // What a generation writes to the engine log: finished lines, then the bar
  // redrawn in place without its line feed.
  http::Request post;
  post.Method = "POST";
  post.URL = "http://127.0.0.1:" + std::to_string(port_) + "/fake/engine-log";
  post.Body = "[INFO ] stable-diffusion.cpp:212 - loading model\n  |=====>     | 3/20 - 1.25it/s\n";
  ASSERT_TRUE(http::Do(post).has_value());
  EXPECT_TRUE(waitLine("sd", "  |=====>     | 3/20 - 1.25it/s"));
  EXPECT_TRUE(hasLine(sink_, "sd", "[INFO ] stable-diffusion.cpp:212 - loading model"));
  post.Body = "\r  |======>    | 4/20 - 2.40it/s\r  |=======>   | 5/20 - 2.50it/s";
  ASSERT_TRUE(http::Do(post).has_value());
  auto progress = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink_.Events())
      if (e.name == "engine:progress") out.push_back(base::WriteJSON(*e.payload));
    return out;
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return progress().size() >= 2; })) << base::Join(progress(), "\n") << "\n"
                                                                         << base::Join(lines(sink_, "sd"), "\n");
  EXPECT_THAT(progress(), testing::IsSupersetOf({R"({"kind":"sampling","step":3,"steps":20,"speed":"1.25it/s"})",
                                                 R"({"kind":"sampling","step":5,"steps":20,"speed":"2.50it/s"})"}));
  for (const std::string& l : lines(sink_, "sd"))
    EXPECT_THAT(l, testing::Not(HasSubstr("FREMD")));
  ASSERT_TRUE(app_.StopServer().has_value());
}

TEST_F(ServerControl, OverLongLineIsCutAndTheServerLivesOn) {
  ScopedEnv longLine("FAKE_VELKSD_LONG_LINE", std::to_string(3 << 19));  // 1.5 MiB
  start(req());
  ASSERT_TRUE(waitLine("stdout", "after the long line"));
  auto out = lines(sink_, "stdout");
  auto cut = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l[0] == 'x'; });
  ASSERT_NE(cut, out.end());
  EXPECT_EQ(cut->size(), size_t{1} << 20);
  // Still reading, so the server never met a closed pipe.
  ASSERT_TRUE(waitReady());
  EXPECT_TRUE(app_.ServerStatus().running);
  ASSERT_TRUE(app_.StopServer().has_value());
}

TEST_F(ServerControl, ExitNotes) {
  struct Case {
    std::string name;
    std::optional<std::string> exitStatus;
    std::string note;
  } cases[] = {
      {"clean exit", "0", "server exited cleanly"},
      {"failure", "3", "server exited: exit status 3"},
      {"killed by the stop", std::nullopt, "server gestoppt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.Clear();
    ScopedEnv exitKnob("FAKE_VELKSD_EXIT", c.exitStatus);
    ScopedEnv ignore("FAKE_VELKSD_IGNORE_TERM", "1");  // the stop does not ask
    start(req());
    if (!c.exitStatus) {
      ASSERT_TRUE(waitReady());
      ASSERT_TRUE(app_.StopServer().has_value());
    }
    ASSERT_TRUE(waitLine("lifecycle", c.note));
    EXPECT_THAT(lines(sink_, "lifecycle"), ElementsAre(c.note));
    // The last output comes before the note, the status event after it.
    auto events = sink_.Events();
    auto note = std::find_if(events.begin(), events.end(), [](const auto& e) {
      return e.name == "server:log" && (*e.payload)["channel"] == "lifecycle";
    });
    auto lastOut = std::find_if(events.rbegin(), events.rend(), [](const auto& e) {
      return e.name == "server:log" && (*e.payload)["channel"] != "lifecycle";
    });
    ASSERT_NE(lastOut, events.rend());
    EXPECT_LT(events.rend() - lastOut - 1, note - events.begin());
    EXPECT_TRUE(std::any_of(note, events.end(), [](const auto& e) { return e.name == "server:status"; }));
    ASSERT_TRUE(testutil::WaitFor([&] { return !app_.ServerStatus().running; }));
    // The last request stays for the page.
    EXPECT_EQ(app_.ServerStatus().modelId, "m1");
    EXPECT_EQ(app_.ServerStatus().port, port_);
  }
}

TEST_F(ServerControl, AStopAfterTheServerEndedOnItsOwnKeepsItsExitNote) {
  // The grandchild keeps the readers draining after the exit is collected.
  ScopedEnv grandchild("FAKE_VELKSD_GRANDCHILD", "orphan");
  ScopedEnv exitKnob("FAKE_VELKSD_EXIT", "3");
  ServerOptions o = fastOptions();
  o.drain = 2s;
  app_.setServerOptions(o);
  start(req());
  ASSERT_TRUE(testutil::WaitFor([&] { return !app_.ServerStatus().running; }));
  ASSERT_TRUE(app_.StopServer().has_value());
  ASSERT_TRUE(waitLine("lifecycle", "server exited: exit status 3"));
  EXPECT_THAT(lines(sink_, "lifecycle"), ElementsAre("server exited: exit status 3"));
}

TEST_F(ServerControl, EngineCallsGoToThePortOfTheLastStart) {
  in_.writeUserSettings(R"({"server_port":1})");  // a start's port comes first
  ScopedEnv busy("FAKE_VELKSD_UNLOAD_BUSY", "1");
  start(req());
  ASSERT_TRUE(waitReady());
  EXPECT_EQ(app_.serverPort(), port_);
  EngineStatus e = app_.GetEngineStatus();
  EXPECT_EQ(e.State, "loaded");
  EXPECT_EQ(e.PID, 4242);
  auto st = app_.UnloadModel();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(entladen nicht moeglich: {"error":{"message":"es laeuft gerade ein Auftrag","type":"busy"}})");
  ASSERT_TRUE(app_.StopServer().has_value());
  // The port stays the last start's after the stop.
  EXPECT_EQ(app_.lastStartPort(), port_);
  EXPECT_EQ(app_.GetEngineStatus().State, "");
}

TEST_F(ServerControl, StopWithNothingStartedDoesNothing) {
  in_.tmp.Write("cache/VelkSd/.velksd-server.pid", "123");
  ASSERT_TRUE(app_.StopServer().has_value());
  EXPECT_TRUE(sink_.Events().empty());
  EXPECT_EQ(testutil::ReadAll(in_.pidFile()), "123");
}

TEST_F(ServerControl, StopEndsTheTreeAndOnlyAServerNamedInThePIDFile) {
  ScopedEnv grandchild("FAKE_VELKSD_GRANDCHILD", "1");
  ScopedEnv ignore("FAKE_VELKSD_IGNORE_TERM", "1");
  base::Json rec = start(req());
  int child = rec["pid"].get<int>();
  ASSERT_TRUE(testutil::WaitFor([&] { return !recordsOf(in_.record, "grandchild").empty(); }));
  int grand = recordsOf(in_.record, "grandchild")[0]["pid"].get<int>();
  ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(in_.pidFile()); }));
  ASSERT_TRUE(app_.StopServer().has_value());
  EXPECT_TRUE(gone(child));
  EXPECT_TRUE(gone(grand));  // in a session of its own, found through its parent
  EXPECT_FALSE(fs::exists(in_.pidFile()));
  EXPECT_FALSE(app_.ServerStatus().running);
  EXPECT_EQ(sink_.Count("server:status"), 3u);  // started, exited, stopped

  // The PID file names another process: a server is ended with its tree, any
  // other program is left alone.
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool killed;
  } cases[] = {
      {"another velksd-server", {(in_.root / "bin/velksd-server").string(), "start", "-m", "x", "-p", "0"}, true},
      {"an unrelated program", {"/bin/sleep", "60"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SpawnOptions so;
    so.argv = c.argv;
    so.out = platform::Stdio::Null();
    so.err = platform::Stdio::Null();
    std::unique_ptr<platform::Process> other;
    {
      ScopedEnv noPID("FAKE_VELKSD_NO_PID_FILE", "1");
      ScopedEnv noGrand("FAKE_VELKSD_GRANDCHILD", std::nullopt);
      auto p = platform::Spawn(so);
      ASSERT_TRUE(p.has_value());
      other = std::move(*p);
    }
    ScopedEnv noGrand("FAKE_VELKSD_GRANDCHILD", std::nullopt);
    start(req());
    ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(in_.pidFile()); }));
    in_.tmp.Write("cache/VelkSd/.velksd-server.pid", std::to_string(other->Pid()));
    ASSERT_TRUE(app_.StopServer().has_value());
    EXPECT_EQ(other->WaitFor(c.killed ? 20s : 50ms).has_value(), c.killed);
    EXPECT_FALSE(fs::exists(in_.pidFile()));
  }
}

TEST_F(ServerControl, AGrandchildHoldingTheOutputNeverKeepsARunAlive) {
  // It outlives the server and no tree holds it.
  ScopedEnv grandchild("FAKE_VELKSD_GRANDCHILD", "orphan");
  {
    ScopedEnv exitKnob("FAKE_VELKSD_EXIT", "0");
    start(req());
    ASSERT_TRUE(waitLine("lifecycle", "server exited cleanly"));
    EXPECT_FALSE(app_.ServerStatus().running);
  }

  // The stop's waits are bounded: once they pass, the state is cleared and
  // a new start is possible while the old run's readers still drain.
  ServerOptions o = fastOptions();
  o.stopWait = 20ms;
  o.stopGrace = 20ms;
  o.drain = 1s;
  app_.setServerOptions(o);
  sink_.Clear();
  base::Json first = start(req());
  ASSERT_TRUE(waitReady());
  ASSERT_TRUE(app_.StopServer().has_value());
  EXPECT_TRUE(hasLine(
      sink_, "lifecycle",
      "server did not end after the stop (PID " + std::to_string(first["pid"].get<int>()) + "); state cleared"));
  EXPECT_FALSE(app_.ServerStatus().running);
  base::Json second = start(req());
  // The first run's watcher reports its end and leaves the second alone.
  ASSERT_TRUE(waitLine("lifecycle", "server gestoppt"));
  ASSERT_TRUE(waitReady());
  gui::ServerStatus s = app_.ServerStatus();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, second["pid"].get<int>());
  sink_.Clear();
  o.stopWait = 8s;
  app_.setServerOptions(o);
  ASSERT_TRUE(app_.StopServer().has_value());
  EXPECT_THAT(lines(sink_, "lifecycle"), ElementsAre("server gestoppt"));
}

}  // namespace
}  // namespace gui
