// For the tests of image and video jobs: a temporary install with an image
// and a video model and the fake engine, per-user folders inside the test's
// folder, and the real velksd-server run on that install.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace gui::jobtest {

using namespace std::chrono_literals;
using testutil::ScopedEnv;

// The system's PATH before a test replaces it.
inline const std::string& SystemPath() {
  static const std::string p = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  return p;
}

inline constexpr const char* kImageModel = "img-model";
inline constexpr const char* kVideoModel = "vid-model";

// Install: config with the two models (all files present), bin/sd-server
// (the fake) and every per-user folder below the test's folder. The install
// is writable, so it is its own data folder: output goes to root/output.
struct Install {
  testutil::TempDir tmp;
  fs::path root = tmp / "install";
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (tmp / "cache").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  ScopedEnv path{"PATH", testutil::FakesDir().string() + ":" + SystemPath()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()};
  ScopedEnv tmpdir{"TMPDIR", (tmp / "tmp").string()};
  ScopedEnv pf{"ProgramFiles", std::nullopt};
  ScopedEnv ff{"SD_FFMPEG_PATH", std::nullopt};
  ScopedEnv key{"VELKSD_API_KEY", std::nullopt};

  Install() {
    fs::create_directories(root / "bin");
    fs::create_directories(tmp / "tmp");
    fs::copy_file(testutil::FakesDir() / "sd-server", root / "bin" / "sd-server");
    fs::create_directories(root / "config");
    fs::copy_file(testutil::SourceDir() / "config" / "profiles.json", root / "config" / "profiles.json");
    tmp.Write("install/models/img.gguf", "FAKE-IMAGE-MODEL");
    tmp.Write("install/models/vid.gguf", "FAKE-VIDEO-MODEL");
    tmp.Write("install/config/models.json",
              R"({"models":[)"
              R"({"id":"img-model","name":"Bild Modell","file_name":"img.gguf","size_gb":0.1,"enabled":true,)"
              R"("edit":true,"default_args":["--steps","4"]},)"
              R"({"id":"vid-model","name":"Video Modell","file_name":"vid.gguf","size_gb":0.1,"enabled":true,)"
              R"("video":{"fps":8,"max_seconds":2}}]})");
    tmp.Write(
        "install/config/settings.json",
        R"({"output_dir":"output","models_dir":"models","sd_binary_path":"bin/sd-cli","active_profile":"cpu-only"})");
  }
  fs::path output() const { return root / "output"; }
  // UserSettings writes the per-user settings file.
  void UserSettings(const base::Json& j) const { tmp.Write("install/settings.json", j.dump()); }
};

// Server runs velksd-server start for a model of the install on a free port
// until it goes; Ready waits for its answer on /v1/models.
class Server {
 public:
  Server(const Install& in, const std::string& model, std::vector<std::string> extraEnv = {}) {
    reserved_ = platform::ReservePort().value();
    port_ = reserved_.port();
    platform::SpawnOptions o;
    o.argv = {(testutil::BinDir() / "velksd-server").string(),
              "start",
              "-m",
              model,
              "-models-dir",
              (in.root / "models").string(),
              "-output-dir",
              in.output().string(),
              "-p",
              std::to_string(port_),
              "-bind",
              "localhost"};
    std::vector<std::string> env;
    for (const std::string& kv : platform::Environ()) {
      if (!base::StartsWith(kv, "FAKE_") && !base::StartsWith(kv, "VELKSD_")) env.push_back(kv);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    o.env = env;
    o.dir = in.root;
    log_ = in.tmp / "velksd-server.log";
    o.out = platform::Stdio::ToFile(log_, true);
    o.err = platform::Stdio::SameAsStdout();
    auto p = platform::Spawn(o);
    if (p) proc_ = std::move(*p);
  }
  ~Server() {
    if (!proc_) return;
    // The server stops its engine on SIGTERM.
    (void)proc_->Signal(SIGTERM);
    if (!proc_->WaitFor(10s)) (void)proc_->Kill();
  }
  bool Ready() const {
    return proc_ && testutil::WaitFor([&] {
             http::Request r;
             r.URL = URL() + "/v1/models";
             r.Timeout = 2s;
             auto resp = http::Do(r);
             return resp && resp->Status == 200;
           });
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return testutil::ReadAll(log_); }

 private:
  platform::PortReservation reserved_;  // until the server has bound it
  int port_ = 0;
  fs::path log_;
  std::unique_ptr<platform::Process> proc_;
};

// Files gives the names of the files in a folder (not below it), sorted.
inline std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace gui::jobtest
