// The automatic start (profile choice through detection, model choice, busy
// test, start) and the close guard, against the fake velksd-server and the
// fake nvidia-smi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "server_testing.h"

namespace gui {
namespace {

using namespace servertest;
using testing::ElementsAre;
using testing::HasSubstr;
using testutil::ScopedEnv;

class AutoStart : public ServerFixture {
 protected:
  // catalogue writes models.json with the models (id, enabled) and the
  // files of those marked downloaded.
  struct Row {
    std::string id;
    bool enabled;
    bool downloaded;
  };
  void catalogue(const std::vector<Row>& rows) {
    base::Json models = base::Json::array();
    for (const Row& r : rows) {
      models.push_back({{"id", r.id}, {"name", r.id}, {"file_name", r.id + ".gguf"}, {"enabled", r.enabled}});
      // The cases of a test share one install, so a file left by an earlier case would make a
      // model look downloaded.
      fs::remove(in_.root / "models" / (r.id + ".gguf"));
      if (r.downloaded) in_.tmp.Write("install/models/" + r.id + ".gguf", "FAKE-IMAGE-MODEL");
    }
    in_.tmp.Write("install/config/models.json", base::WriteJSON(base::Json{{"models", models}}));
  }
};

TEST_F(AutoStart, ModelChoice) {
  // An empty activeModel or preferred means that none is set. The rows keep their order in
  // models.json, which decides between models that satisfy the same rule.
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::string activeModel;
    std::string preferred;
    std::string want;
  } cases[] = {
      {"the preferred model when downloaded", {{"a", true, true}, {"b", true, true}}, "a", "b", "b"},
      {"a preferred model not downloaded gives way", {{"a", true, true}, {"b", true, false}}, "", "b", "a"},
      {"the active model even behind another downloaded and enabled one",
       {{"a", true, true}, {"b", true, true}},
       "b",
       "",
       "b"},
      {"else the first downloaded and enabled",
       {{"a", false, true}, {"b", true, false}, {"c", true, true}, {"d", true, true}},
       "b",
       "",
       "c"},
      {"else the first downloaded, even disabled", {{"a", true, false}, {"b", false, true}}, "", "", "b"},
      {"nothing downloaded", {{"a", true, false}}, "a", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalogue(c.rows);
    // Written for every case, also with an empty id, so the active model of the case before does
    // not carry over.
    in_.writeUserSettings(base::WriteJSON(base::Json{{"active_model", c.activeModel}}));
    EXPECT_EQ(app_.pickStartModel(c.preferred), c.want);
  }
  testutil::LogCapture log;
  // A broken catalogue gives no model and one warning, not a failure the caller has to handle.
  in_.tmp.Write("install/config/models.json", "{broken");
  EXPECT_EQ(app_.pickStartModel(""), "");
  EXPECT_EQ(log.Count(" WARN model list unreadable err="), 1u);
}

TEST_F(AutoStart, ProfileChoiceThroughDetection) {
  // The fake nvidia-smi's 24 GiB card gives cuda-24gb; without it the
  // machine is CPU only.
  struct Case {
    std::string name;
    std::string stored;
    bool gpu;
    bool onlyCudaProfiles;
    std::string returned;
    std::string after;
  } cases[] = {
      {"nothing stored", "", true, false, "cuda-24gb", "cuda-24gb"},
      {"the CPU fallback gives way to a GPU", "cpu-only", true, false, "cuda-24gb", "cuda-24gb"},
      {"an existing profile stays", "cuda-8gb", true, false, "", "cuda-8gb"},
      {"an existing profile stays whatever is found", "vulkan-8gb", false, false, "", "vulkan-8gb"},
      {"the detected one is stored already", "cpu-only", false, false, "", "cpu-only"},
      {"a profile that is gone is replaced", "gone", true, false, "cuda-24gb", "cuda-24gb"},
      {"a profile that is gone stays when nothing is found", "gone", false, true, "", "gone"},
  };
  // Kept because one case and the broken file further down overwrite it.
  std::string shippedProfiles = testutil::ReadAll(in_.root / "config/profiles.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH alone decides whether a graphics card is found. The variable is set for one round of
    // the loop only.
    ScopedEnv path("PATH", c.gpu ? testutil::FakesDir().string() : (in_.tmp / "empty").string());
    // Without a CPU profile in the list, a machine without a card matches nothing, which is how
    // detection comes back empty.
    if (c.onlyCudaProfiles) {
      auto all = base::ParseJSON(shippedProfiles);
      base::Json cuda = base::Json::array();
      for (const auto& p : (*all)["profiles"])
        if (p["backend"] == "cuda") cuda.push_back(p);
      in_.tmp.Write("install/config/profiles.json", base::WriteJSON(base::Json{{"profiles", cuda}}));
    } else {
      in_.tmp.Write("install/config/profiles.json", shippedProfiles);
    }
    in_.writeUserSettings(base::WriteJSON(base::Json{{"active_profile", c.stored}}));
    EXPECT_EQ(app_.ensureProfile(), c.returned);
    // The file is checked as well as the return value: an empty return must go with an unchanged
    // profile.
    EXPECT_EQ(in_.userSettings()["active_profile"], c.after);
  }

  testutil::LogCapture log;
  // Unreadable profiles end the choice before detection runs.
  in_.tmp.Write("install/config/profiles.json", "[");
  EXPECT_EQ(app_.ensureProfile(), "");
  EXPECT_EQ(log.Count(" WARN profiles unreadable err="), 1u);

  in_.tmp.Write("install/config/profiles.json", shippedProfiles);
  fs::remove(in_.root / "settings.json");
  fs::create_directories(in_.root / "settings.json");  // no file can be written there
  // The card is needed here, since only a detected profile that differs from the stored one leads
  // to a write that can fail.
  ScopedEnv path("PATH", testutil::FakesDir().string());
  EXPECT_EQ(app_.ensureProfile(), "");
  EXPECT_EQ(log.Count(" WARN could not persist detected profile err="), 1u);
}

TEST_F(AutoStart, StartsWithTheStoredChoice) {
  // Profile, model, port and binding all differ from an empty configuration, so each can be traced
  // to the command line or the log.
  in_.writeUserSettings(base::WriteJSON(base::Json{
      {"active_profile", "cuda-8gb"}, {"active_model", "m1"}, {"server_port", port_}, {"server_bind_all", true}}));
  testutil::LogCapture log;
  {
    // Not listening, so the second start below passes the busy test.
    ScopedEnv never("FAKE_VELKSD_NEVER_READY", "1");
    app_.autoStartWith("");
  }
  base::Json rec = waitStart(1);
  auto argv = rec["argv"].get<std::vector<std::string>>();
  // The first eight arguments are skipped; from index 8 on come the values taken from the
  // settings, with server_bind_all true turning into 0.0.0.0.
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 8, argv.end()),
              ElementsAre("-profile", "cuda-8gb", "-p", std::to_string(port_), "-bind", "0.0.0.0"));
  EXPECT_EQ(log.Count(" INFO autostart model=m1 profile=cuda-8gb"), 1u);
  // cuda-8gb is a known profile, so ensureProfile keeps it and has nothing to announce.
  EXPECT_EQ(log.Count("profile selected"), 0u);

  // A second automatic start meets the first run.
  app_.autoStartWith("");
  // The refusal comes from StartServer: the fake does not answer on its port, so the busy test
  // lets the second start through.
  EXPECT_EQ(log.Count(" WARN autostart failed err=\"Server laeuft bereits (PID "), 1u) << base::Join(log.Lines(), "");
  ASSERT_TRUE(app_.StopServer().has_value());

  // After a download: that model, while no own run is in progress.
  in_.tmp.Write("install/models/m2-vae.safetensors", "vae");
  app_.autoStartIfIdle("m2");
  rec = waitStart(2);
  EXPECT_EQ(rec["argv"][3], "m2");
  // Returns before any start is tried, so both the number of starts and the number of logged
  // failures stay as they were.
  app_.autoStartIfIdle("m1");
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(log.Count("autostart failed"), 1u);
}

// The three parts build on each other: the model written in the second is still there in the
// third, which therefore gets past the model choice.
TEST_F(AutoStart, SkipsAndTheirLogLines) {
  testutil::LogCapture log;
  // A CPU-only machine: the detected profile is stored and said.
  ScopedEnv path("PATH", (in_.tmp / "empty").string());
  // Enabled but without its file, so no rule of the model choice accepts it.
  catalogue({{"a", true, false}});
  app_.autoStartWith("");
  EXPECT_EQ(log.Count(" INFO profile selected id=cpu-only"), 1u);
  EXPECT_EQ(log.Count(" INFO autostart skipped: no model downloaded"), 1u);
  EXPECT_EQ(sink_.Count("server:needsModel"), 1u);

  // Some server answers on the stored port.
  catalogue({{"a", true, true}});
  in_.writeUserSettings(base::WriteJSON(base::Json{{"active_profile", "cpu-only"}, {"server_port", port_}}));
  auto other = foreignServer(in_, "other", port_);
  ASSERT_TRUE(other && answers(port_));
  // Drops the server:needsModel event of the first part, so the check below sees only what this
  // run sends.
  sink_.Clear();
  // Taken once the foreign server is up, so its own start cannot be mistaken for one by the App.
  size_t before = starts();
  app_.autoStartWith("");
  EXPECT_EQ(log.Count(" INFO autostart skipped: a server already answers port=" + std::to_string(port_)), 1u);
  EXPECT_TRUE(sink_.Events().empty());
  EXPECT_EQ(starts(), before);

  // The shipped settings do not read.
  in_.tmp.Write("install/config/settings.json", "{");
  // ensureProfile gives up silently on unreadable settings and the model choice does without them,
  // so the one warning comes from autoStartWith's own read.
  app_.autoStartWith("");
  EXPECT_EQ(log.Count(" WARN autostart: settings unreadable err="), 1u);
  EXPECT_EQ(starts(), before);
}

// The start is not awaited by ServiceStartup's caller; the test waits for the recorded start and
// then for readiness before it shuts the panel down.
TEST_F(AutoStart, RunsInTheBackgroundAtStartupAndTheServerEndsWithThePanel) {
  in_.writeUserSettings(base::WriteJSON(base::Json{{"active_profile", "cpu-only"}, {"server_port", port_}}));
  ASSERT_TRUE(app_.ServiceStartup().has_value());
  base::Json rec = waitStart(1);
  // Noted while the server runs, because the process has to be looked up after the shutdown.
  int pid = rec["pid"].get<int>();
  ASSERT_TRUE(testutil::WaitFor([&] { return app_.ServerStatus().ready; }));
  ASSERT_TRUE(app_.ServiceShutdown().has_value());
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(in_.pidFile()));
}

// The close guard with the window's close counted.
class CloseGuard : public AutoStart {
 protected:
  // The callback only counts. It does not ask the guard as a real window would, so tests call
  // closing_ themselves.
  void SetUp() override {
    AutoStart::SetUp();
    closing_ = app_.installCloseGuard([this] { closed_++; });
  }
  // The empty profile id leaves the choice of profile to StartServer.
  void startOwn() {
    ASSERT_TRUE(app_.StartServer({"m1", "", port_, false}).has_value());
    waitStart(1);
  }
  // Gives the payloads in the order sent, one for each close that was held.
  std::vector<std::string> confirmPayloads() {
    std::vector<std::string> out;
    for (const auto& e : sink_.Events())
      if (e.name == "app:confirmClose") out.push_back(base::WriteJSON(*e.payload));
    return out;
  }
  // nextRunClosesAtOnce starts a fresh App's server and tells whether
  // closing its window goes through at once.
  bool nextRunClosesAtOnce() {
    // The new App shares the install but not the memory of the first one: a stored "do not ask
    // again" still counts, a single confirmed close does not.
    auto next = newApp(sink_, in_);
    auto closing = next->installCloseGuard([] {});
    // Without a running own server the guard would let every close through and the result would
    // say nothing.
    EXPECT_TRUE(next->StartServer({"m1", "", port_, false}).has_value());
    bool through = closing();
    EXPECT_TRUE(next->StopServer().has_value());
    return through;
  }

  std::function<bool()> closing_;
  int closed_ = 0;
};

// Local time in the form that the request log lines of the test begin with.
std::string logTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Follows one window from an idle close through held ones to the confirmed close, then checks that
// the confirmation ends with that run.
TEST_F(CloseGuard, HeldWhileTheOwnServerRunsWithRecentRemoteClients) {
  EXPECT_TRUE(closing_());  // nothing runs
  startOwn();
  EXPECT_FALSE(closing_());
  auto now = std::chrono::system_clock::now();
  in_.tmp.Write("cache/VelkSd/logs/requests.log", "# Zeit | Client | ...\n" + logTime(now - std::chrono::hours(2)) +
                                                      " | 192.168.1.99 | alt\n" + logTime(now) + " | lokal | x\n" +
                                                      logTime(now) + " | 192.168.1.20 | x\n" + logTime(now) +
                                                      " | laptop | x\n" + logTime(now) + " | 192.168.1.20 | x\n");
  EXPECT_FALSE(closing_());
  // The first held close came before the log was written, hence null.
  EXPECT_THAT(confirmPayloads(),
              ElementsAre(R"({"remoteClients":null})", R"({"remoteClients":["192.168.1.20","laptop"]})"));
  EXPECT_EQ(closed_, 0);

  // Quit asks the guard like any close; the page's answer lets it through.
  app_.Quit();
  // Quit only calls the window's close function, so the count rises to 1 without allowing
  // anything.
  EXPECT_EQ(closed_, 1);
  app_.ConfirmClose(false);
  EXPECT_EQ(closed_, 2);
  // The own server is still running, so only the confirmation can let this close through.
  EXPECT_TRUE(closing_());
  // Answering without "do not ask again" leaves nothing in the settings.
  EXPECT_FALSE(in_.userSettings().contains("skip_close_confirm"));

  // The next run uses the same port and install, so the first server has to end before it.
  ASSERT_TRUE(app_.StopServer().has_value());

  // The next run of the panel asks again.
  EXPECT_FALSE(nextRunClosesAtOnce());
}

TEST_F(CloseGuard, DoNotAskAgainHoldsForLaterRuns) {
  startOwn();
  // Works without a held close before it: the setting is stored and the window closed directly.
  app_.ConfirmClose(true);
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(in_.userSettings()["skip_close_confirm"], true);
  ASSERT_TRUE(app_.StopServer().has_value());

  // The new App has no confirmation of its own, so this result rests on the stored setting.
  EXPECT_TRUE(nextRunClosesAtOnce());
}

TEST_F(CloseGuard, UnreadableSettingsAsk) {
  startOwn();
  // Broken only after the start, so the own server is running and the guard gets as far as reading
  // the settings.
  in_.tmp.Write("install/config/settings.json", "{");
  EXPECT_FALSE(closing_());
  EXPECT_EQ(confirmPayloads().size(), 1u);
}

// The guard looks at the App's own server, not at whether something answers on the port.
TEST_F(CloseGuard, AForeignServerNeverHoldsTheWindow) {
  auto other = foreignServer(in_, "other", port_);
  ASSERT_TRUE(other && answers(port_));
  EXPECT_TRUE(closing_());
  EXPECT_TRUE(confirmPayloads().empty());
  // Closing the panel leaves it running.
  ASSERT_TRUE(app_.ServiceShutdown().has_value());
  // No exit result yet means that the process is still running; the next check shows that it also
  // still answers.
  EXPECT_FALSE(other->TryWait().has_value());
  EXPECT_TRUE(app_.proxyModel(port_).OK);
}

}  // namespace
}  // namespace gui
