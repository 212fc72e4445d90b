// Test support for the server control: a temporary install with the fake
// velksd-server (or the real one) in bin, the per-user folders inside the
// test's folder, the fake's record read back, and waits on events and
// processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "app.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/ports.h"
#include "platform/probes.h"
#include "platform/prockill.h"
#include "testutil/testutil.h"

namespace gui::servertest {

using namespace std::chrono_literals;

// An install with two catalogue models: "m1" complete, "m2" without its VAE.
inline constexpr const char* kCatalogue =
    R"({"models":[)"
    R"({"id":"m1","name":"Model One","file_name":"m1.gguf","size_gb":0.1,"enabled":true,"default_args":["--steps","4"]},)"
    R"({"id":"m2","name":"Model Two","file_name":"m2.gguf","vae_file":"m2-vae.safetensors","size_gb":0.1,)"
    R"("enabled":true}]})";

// fastOptions: the waits of the server control cut down for tests.
inline ServerOptions fastOptions() {
  ServerOptions o;
  o.stopWait = 8s;
  o.stopGrace = 5s;
  o.drain = 100ms;
  o.pidPoll = 5ms;
  o.gonePoll = 5ms;
  o.goneWait = 200ms;
  o.goneWaitElevated = 200ms;
  o.elevatedLimit = 20s;
  return o;
}

// lifecycle gives the lines of the "lifecycle" channel, in order.
inline std::vector<std::string> lines(const bridge::RecordingSink& sink, const std::string& channel) {
  std::vector<std::string> out;
  for (const auto& e : sink.Events()) {
    if (e.name == "server:log" && e.payload && (*e.payload)["channel"] == channel) {
      out.push_back((*e.payload)["line"].get<std::string>());
    }
  }
  return out;
}

inline bool hasLine(const bridge::RecordingSink& sink, const std::string& channel, const std::string& line) {
  auto all = lines(sink, channel);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// records reads the fake's record file, one JSON object a line.
inline std::vector<base::Json> records(const fs::path& file) {
  std::vector<base::Json> out;
  for (const std::string& line : base::Split(testutil::ReadAll(file), "\n")) {
    if (line.empty()) continue;
    if (auto j = base::ParseJSON(line)) out.push_back(*j);
  }
  return out;
}

inline std::vector<base::Json> recordsOf(const fs::path& file, const std::string& event) {
  std::vector<base::Json> out;
  for (const base::Json& r : records(file)) {
    if (r["event"] == event) out.push_back(r);
  }
  return out;
}

// gone waits until the process has ended.
inline bool gone(int pid) {
  return testutil::WaitFor([&] { return !platform::ProcessAlive(pid); }, 20s);
}

// ownOf lists this user's processes that run the program file.
inline std::vector<int> running(const fs::path& program) {
  std::vector<int> out;
  std::error_code ec;
  fs::path want = fs::weakly_canonical(program, ec);
  for (const platform::ProcessEntry& p : platform::OwnProcesses()) {
    if (p.exe == want) out.push_back(p.pid);
  }
  return out;
}

// reservePort keeps a port from other tests until the server binds it.
inline platform::PortReservation reservePort() {
  auto p = platform::ReservePort();
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : platform::PortReservation();
}

// linkOrCopy puts the program at to: a hard link, so its processes show
// the install's path, else a copy.
inline void linkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// Install is a temporary install folder whose bin holds a velksd-server
// (the fake unless another program is given), with HOME, XDG_CACHE_HOME and
// XDG_CONFIG_HOME inside the test's folder and the fakes first on PATH.
class Install {
 public:
  explicit Install(const fs::path& server = testutil::FakesDir() / "velksd-server") {
    tmp.Write("install/config/models.json", kCatalogue);
    tmp.Write("install/config/settings.json",
              R"({"output_dir":"output","models_dir":"models","sd_binary_path":"bin/sd-cli","active_profile":"",)"
              R"("default_mode":"server","server_url":""})");
    fs::copy_file(testutil::SourceDir() / "config" / "profiles.json", root / "config" / "profiles.json");
    fs::create_directories(root / "bin");
    linkOrCopy(server, root / "bin" / "velksd-server");
    tmp.Write("install/models/m1.gguf", "FAKE-IMAGE-MODEL");
    tmp.Write("install/models/m2.gguf", "FAKE-IMAGE-MODEL");
  }
  ~Install() {
    // Whatever a test left running of its own programs.
    for (const base::Json& g : recordsOf(record, "grandchild"))
      (void)platform::KillProcess(g["pid"].get<int>());
    for (const fs::path& p : {root / "bin" / "velksd-server"}) {
      for (int pid : running(p))
        (void)platform::KillProcessTree(pid);
    }
  }

  fs::path pidFile() const { return tmp / "cache/VelkSd/.velksd-server.pid"; }
  fs::path logsDir() const { return tmp / "cache/VelkSd/logs"; }

  // The user settings file of the install (its own data folder).
  base::Json userSettings() const {
    auto j = base::ParseJSON(testutil::ReadAll(root / "settings.json"));
    return j ? *j : base::Json();
  }
  void writeUserSettings(const std::string& json) const { tmp.Write("install/settings.json", json); }

  testutil::TempDir tmp;
  fs::path root = tmp / "install";
  fs::path record = tmp / "record";
  testutil::ScopedEnv home{"HOME", (tmp / "home").string()};
  testutil::ScopedEnv cache{"XDG_CACHE_HOME", (tmp / "cache").string()};
  testutil::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  testutil::ScopedEnv path{"PATH", testutil::FakesDir().string() + ":/usr/bin:/bin"};
  testutil::ScopedEnv rec{"FAKE_VELKSD_RECORD", record.string()};
  testutil::ScopedEnv ff{"SD_FFMPEG_PATH", std::nullopt};
  testutil::ScopedEnv key{"VELKSD_API_KEY", std::nullopt};
  testutil::ScopedEnv pf{"ProgramFiles", std::nullopt};
};

// newApp gives an App on the install with the folders resolved and the
// fast options.
inline std::unique_ptr<App> newApp(bridge::RecordingSink& sink, const Install& in) {
  auto app = std::make_unique<App>(&sink, in.root);
  app->resolveFolders();
  app->setServerOptions(fastOptions());
  return app;
}

// foreignServer starts the install's velksd-server beside the panel, as a
// user would from a console: the panel did not start it and it writes no
// PID file.
inline std::unique_ptr<platform::Process> foreignServer(const Install& in, const std::string& model, int port) {
  platform::SpawnOptions so;
  so.argv = {(in.root / "bin/velksd-server").string(), "start", "-m", model, "-p", std::to_string(port)};
  so.env = platform::WithEnv(platform::Environ(), "FAKE_VELKSD_NO_PID_FILE", "1");
  so.out = platform::Stdio::Null();
  so.err = platform::Stdio::Null();
  auto p = platform::Spawn(so);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// ServerFixture holds an App on a fresh install and a free port for its server.
class ServerFixture : public testing::Test {
 protected:
  explicit ServerFixture(const fs::path& server = testutil::FakesDir() / "velksd-server") : in_(server) {}

  size_t starts() { return recordsOf(in_.record, "start").size(); }
  // waitStart waits for the n-th start of the fake and gives its record.
  base::Json waitStart(size_t n) {
    EXPECT_TRUE(testutil::WaitFor([&] { return starts() >= n; }));
    auto all = recordsOf(in_.record, "start");
    return all.empty() ? base::Json() : all.back();
  }
  bool waitReady() {
    return testutil::WaitFor([&] { return app_.ServerStatus().ready; });
  }
  bool answers(int port) {
    return testutil::WaitFor([&] { return app_.proxyModel(port).OK; });
  }

  Install in_;
  platform::PortReservation reserved_ = reservePort();
  int port_ = reserved_.port();
  bridge::RecordingSink sink_;
  std::unique_ptr<App> appPtr_ = newApp(sink_, in_);
  App& app_ = *appPtr_;
};

}  // namespace gui::servertest
