/*
 * Checks the panel's per-model tuning: the defaults that profile and model arguments give, the
 * saved entries, and the save that may unload an engine. The tests write settings, profiles and
 * tuning.json into the fixture's folder and then call app_, which picks up the changed files, so
 * one test can walk through several states. A fake HTTP server is enough where only the exchange
 * matters; the last test runs the real velksd-server with a fake engine behind it.
 */
#include <signal.h>

#include <thread>

#include "app_fixture_test.h"
#include "base/strings.h"
#include "bridge/methods.h"
#include "http/client.h"
#include "http/testserver/testserver.h"
#include "platform/ports.h"
#include "platform/process.h"

namespace gui {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The order is VAE, text encoder, VAE tiling, offload. All four are plain strings, so the compiler
// does not notice two that are swapped.
config::Tuning tuning(std::string vae, std::string te, std::string tiling, std::string offload) {
  config::Tuning t;
  t.VAE = std::move(vae);
  t.TextEncoder = std::move(te);
  t.VAETiling = std::move(tiling);
  t.Offload = std::move(offload);
  return t;
}

class TuningTest : public PanelTest {
 protected:
  // Writes a settings.json that holds the port and nothing else, so no test that uses it has an
  // active profile set there. SaveTuning probes this port.
  void useServerPort(int port) {
    tmp_.Write("install/settings.json", R"({"server_port":)" + std::to_string(port) + "}");
  }
};

// The arguments of the profile and those of the model are put together before they are read, so
// the wanted value mixes both: offload comes from cuda-6gb, tiling from the model's --vae-tiling.
// A cpu backend then sets VAE and text encoder, whatever the arguments say.
TEST_F(TuningTest, DefaultsFollowTheActiveProfileAndTheModel) {
  struct Case {
    std::string name;
    std::string settings;  // the per-user settings.json
    config::Tuning want;   // for default_args "--vae-tiling"
  };
  for (const Case& c : std::vector<Case>{
           {"a cuda profile that offloads", R"({"active_profile":"cuda-6gb"})", tuning("gpu", "gpu", "on", "on")},
           {"a cpu profile puts VAE and text encoder on the processor", R"({"active_profile":"cpu-only"})",
            tuning("cpu", "cpu", "on", "off")},
           {"no active profile", R"({"active_profile":""})", tuning("gpu", "gpu", "on", "off")},
           {"an unknown profile", R"({"active_profile":"gone"})", tuning("gpu", "gpu", "on", "off")},
       }) {
    SCOPED_TRACE(c.name);
    tmp_.Write("install/settings.json", c.settings);
    EXPECT_EQ(app_.tuningInfo().DefaultFor({"--vae-tiling"}), c.want);
  }
  // Profiles the core refuses give no defaults either.
  tmp_.Write("install/settings.json", R"({"active_profile":"cuda-6gb"})");
  // With this file in place the active cuda-6gb no longer turns offload on, and the model adds no
  // arguments, so all four fields show the plain defaults.
  tmp_.Write("install/profiles.json", R"({"profiles":[{"id":"bad","backend":"CUDA","max_model_size_gb":1}]})");
  EXPECT_EQ(app_.tuningInfo().DefaultFor({}), tuning("gpu", "gpu", "off", "off"));
  // The user's profiles go again, so that the settings are what fails in the next check.
  fs::remove(userProfiles_);
  // Unreadable settings likewise.
  fs::remove(install_ / "config/settings.json");
  // The model's own arguments count even without a profile: --offload-to-cpu alone turns offload
  // on.
  EXPECT_EQ(app_.tuningInfo().DefaultFor({"--offload-to-cpu"}), tuning("gpu", "gpu", "off", "on"));
}

TEST_F(TuningTest, SavedEntriesAndADamagedFile) {
  tmp_.Write("install/tuning.json", R"({"test-model":{"vae":"cpu"}})");
  // Set up before the first read, so the single warning counted at the end covers both reads.
  testutil::LogCapture log;
  TuningInfo info = app_.tuningInfo();
  EXPECT_EQ(info.Saved("test-model"), tuning("cpu", "", "", ""));
  EXPECT_EQ(info.Saved("tiled"), config::Tuning{});
  // Neither a readable file nor a model without an entry is worth a warning.
  EXPECT_TRUE(log.Lines().empty());

  // The value is matched by case, and one refused value makes the whole file unreadable: no entry
  // is kept from it.
  tmp_.Write("install/tuning.json", R"({"test-model":{"vae":"CPU"}})");
  info = app_.tuningInfo();
  EXPECT_TRUE(info.saved.empty());
  EXPECT_EQ(log.Count(" WARN tuning unreadable, defaults apply err=\"" + tuning_.string() +
                      ": test-model: --vae-on-cpu: unbekannter Wert \\\"CPU\\\"\""),
            1u)
      << base::Join(log.Lines(), "");
}

// The management server as SaveTuning meets it: which model it runs, its
// engine state and its answer to an unload.
TEST_F(TuningTest, SaveUnloadsOnlyALoadedEngineOfThatModel) {
  struct Case {
    std::string name;
    std::string model;  // what /v1/models lists first; empty: no server
    int modelsStatus = 200;
    std::string state;  // of /velksd/status
    int unloadStatus = 200;
    // What SaveTuning returns: false when the unload was asked for and did not succeed.
    bool want;
    // Whether the unload address must be called, which is also true where the call is then
    // refused.
    bool unloads;
  };
  // The first four rows end at an early return of SaveTuning, the others reach the unload. The 503
  // row still names test-model in its body, so only the status can hold the unload back. A loading
  // engine is unloaded too, because the code compares with "unloaded" alone.
  for (const Case& c : std::vector<Case>{
           {"no server answers", "", 200, "", 200, true, false},
           {"the server runs another model", "tiled", 200, "loaded", 200, true, false},
           {"the server answers with an error", "test-model", 503, "loaded", 200, true, false},
           {"this model, its engine unloaded", "test-model", 200, "unloaded", 200, true, false},
           {"this model loaded and idle", "test-model", 200, "loaded", 200, true, true},
           {"this model while it loads", "test-model", 200, "loading", 200, true, true},
           {"this model busy: the unload is refused", "test-model", 200, "loaded", 409, false, true},
       }) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so the count of unload calls starts at zero.
    httptest::Server fake;
    fake.Handle("/v1/models", httptest::WithStatus(c.modelsStatus, R"({"data":[{"id":")" + c.model + R"("}]})"));
    fake.Handle("/velksd/status", httptest::WithBody(R"({"state":")" + c.state + R"("})"));
    fake.Handle("/velksd/unload", httptest::WithStatus(c.unloadStatus, R"({"error":{"type":"busy"}})"));
    platform::PortReservation closed = platform::ReservePort().value();  // nothing listens there
    // The fake runs in the first row as well, but the settings point to the closed port.
    useServerPort(c.model.empty() ? closed.port() : fake.Port());
    auto got = app_.SaveTuning("test-model", tuning("cpu", "", "on", ""));
    // A refused unload is no error: the entry is already saved, so the result is false rather than
    // a failure.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(fake.Count("/velksd/unload"), c.unloads ? 1u : 0u);
    // The same in every row, since the file is written before the server is asked. Only the fields
    // that were set appear.
    EXPECT_EQ(read(tuning_), "{\n  \"test-model\": {\n    \"vae\": \"cpu\",\n    \"vae_tiling\": \"on\"\n  }\n}\n");
  }
}

// The model lookup comes first, then the check of the values, and only then the probe of the
// server. The fake on the configured port would record a request made too early.
TEST_F(TuningTest, RefusedSavesWriteNothingAndAskNoServer) {
  httptest::Server fake;
  useServerPort(fake.Port());
  struct Case {
    std::string id;
    config::Tuning t;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", tuning("cpu", "", "", ""), "Modell \"nope\" nicht in models.json"},
           {"test-model", tuning("CPU", "", "", ""), "--vae-on-cpu: unbekannter Wert \"CPU\""},
       }) {
    SCOPED_TRACE(c.id);
    // Goes through the bridge by method name with JSON arguments, so the decoding of the tuning is
    // covered as well.
    bridge::Dispatch call = bridge::AppDispatch(app_);
    auto got = call("SaveTuning", base::Json::array({c.id, ToJSON(c.t)}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_FALSE(fs::exists(tuning_));
  }
  // A damaged file must be mended first.
  tmp_.Write("install/tuning.json", "{");
  auto damaged = app_.SaveTuning("test-model", tuning("cpu", "", "", ""));
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message(), HasSubstr(tuning_.string() + ": invalid JSON"));
  // The broken text must stay: a save that started over from nothing would wipe the entries of
  // other models.
  EXPECT_EQ(read(tuning_), "{");
  // Has to stand before the saves below, which succeed and therefore do probe the port.
  EXPECT_TRUE(fake.Requests().empty());
  // Resetting every field of the only entry leaves an empty object.
  fs::remove(tuning_);
  ASSERT_TRUE(app_.SaveTuning("test-model", tuning("cpu", "", "", "")));
  ASSERT_TRUE(app_.SaveTuning("test-model", config::Tuning{}));
  EXPECT_EQ(read(tuning_), "{}\n");
}

// velksd-server with the fake engine, started from the test's install (the
// panel's install is its working folder, as the server control starts it).
class RealServer {
 public:
  // Returns without waiting for the server to be ready; WaitOut is for that. A failed spawn is
  // reported as a test failure and leaves proc_ empty, which the destructor checks.
  RealServer(const fs::path& install, const fs::path& tmp, int port, const std::vector<std::string>& extraEnv)
      : out_(tmp / "server.out"), err_(tmp / "server.err") {
    platform::SpawnOptions o;
    o.argv = {(testutil::BinDir() / "velksd-server").string(), "start", "-m", "test-model", "-p", std::to_string(port)};
    // Home, cache and config point into the test's folder, which keeps the server away from those
    // of the user running the test.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (tmp / "home").string(),
                                     "XDG_CACHE_HOME=" + (tmp / "cache").string(),
                                     "XDG_CONFIG_HOME=" + (tmp / "config").string()};
    o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
    o.dir = install;
    o.out = platform::Stdio::ToFile(out_, false);
    o.err = platform::Stdio::ToFile(err_, false);
    auto p = platform::Spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc_ = std::move(*p);
  }
  ~RealServer() {
    if (!proc_) return;
    // The server stops its engine on a termination signal.
    (void)proc_->Signal(SIGTERM);
    // Ten seconds for an orderly stop, then a kill; Wait collects the process in both cases.
    if (!proc_->WaitFor(10s)) (void)proc_->Kill();
    proc_->Wait();
  }
  bool WaitOut(const std::string& text) {
    return testutil::WaitFor([&] { return Output().find(text) != std::string::npos; });
  }
  // Reads both files anew at each call and puts standard output first, so the order between the
  // two streams is lost.
  std::string Output() const { return testutil::ReadAll(out_) + testutil::ReadAll(err_); }

 private:
  fs::path out_, err_;
  std::unique_ptr<platform::Process> proc_;
};

// Takes one server through idle, unloaded and busy. Each block starts from the state the one
// before it left, so they cannot be reordered.
TEST_F(TuningTest, AgainstTheRealServerIdleUnloadsBusyStays) {
  fs::create_directories(install_ / "bin");
  fs::copy_file(testutil::FakesDir() / "sd-server", install_ / "bin/sd-server");
  tmp_.Write("install/models/test.gguf", "FAKE-IMAGE-MODEL");
  tmp_.Write("install/config/profiles.json", read(testutil::SourceDir() / "config/profiles.json"));
  platform::PortReservation held = platform::ReservePort().value();
  int port = held.port();
  // The access key as the server control passes it: from the settings.
  Settings s = *app_.GetSettings();
  s.ServerPort = port;
  s.ServerAPIKey = "api-KEY-not-shown";
  s.HFToken = "hf_TOKEN_not_shown";
  // Saved before the server starts: the panel takes port and key from the settings, and the server
  // is given the key read back from them, so both sides agree.
  ASSERT_TRUE(app_.SaveSettings(s));
  // Destruction runs in reverse order, so a client declared after the server would be joined while
  // its request is still held.
  std::jthread client;  // declared first: it ends once the server has gone
  RealServer server(install_, tmp_.path(), port,
                    {"VELKSD_API_KEY=" + app_.GetSettings()->ServerAPIKey, "FAKE_SD_DELAY_MS=30000"});
  ASSERT_TRUE(server.WaitOut("velksd-server management layer active")) << server.Output();
  ASSERT_EQ(app_.GetEngineStatus().State, "loaded");

  // Loaded and idle: unloaded, the change applies at the next load.
  auto idle = app_.SaveTuning("test-model", tuning("cpu", "", "", ""));
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_TRUE(*idle);
  // Polled, so the check does not depend on how soon the reported state follows the unload.
  EXPECT_TRUE(testutil::WaitFor([&] { return app_.GetEngineStatus().State == "unloaded"; }));
  // Unloaded: nothing to do.
  EXPECT_TRUE(*app_.SaveTuning("test-model", tuning("gpu", "", "", "")));
  EXPECT_EQ(app_.GetEngineStatus().State, "unloaded");

  // A request loads the engine again and holds it for a while.
  client = std::jthread([port] {
    http::Request r;
    r.Method = "POST";
    r.URL = "http://127.0.0.1:" + std::to_string(port) + "/sdapi/v1/txt2img";
    r.Body = R"({"prompt":"slow","width":64,"height":64})";
    r.Header.Set("Content-Type", "application/json");
    // Longer than the fake engine's delay of 30 seconds, so the request does not time out on its
    // own first.
    r.Timeout = 60s;
    (void)http::Do(r);  // ends when the server goes
  });
  // Both conditions are needed: a loaded engine without an active request would accept the unload.
  ASSERT_TRUE(testutil::WaitFor([&] {
    EngineStatus e = app_.GetEngineStatus();
    return e.State == "loaded" && e.Active == 1;
  }));
  auto busy = app_.SaveTuning("test-model", tuning("cpu", "cpu", "", ""));
  ASSERT_TRUE(busy) << busy.error().message();
  // The save itself worked, as the file below shows; false only says that the engine keeps running
  // with the old values.
  EXPECT_FALSE(*busy);
  EXPECT_EQ(app_.GetEngineStatus().State, "loaded");
  EXPECT_EQ(read(tuning_), "{\n  \"test-model\": {\n    \"vae\": \"cpu\",\n    \"text_encoder\": \"cpu\"\n  }\n}\n");

  // No secret in the files the panel and the server write, nor on the
  // server's console.
  std::string written = read(userSettings_) + server.Output();
  // Takes in whatever the server left in its cache folder, so the search for secrets covers those
  // files too.
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "cache"))
    if (e.is_regular_file()) written += read(e.path());
  for (const char* secret : {"api-KEY-not-shown", "hf_TOKEN_not_shown"})
    EXPECT_THAT(written, testing::Not(HasSubstr(secret))) << secret;
}

}  // namespace
}  // namespace gui
