// What the whole-program tests of velksd-server share: a temporary install
// with the fake engine and one model, the environment a run gets, the
// output a running server writes, and calls of its HTTP API.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace servertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Occurrences counts where what stands in s, without overlaps.
inline size_t Occurrences(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
    n++;
  return n;
}

// A temporary install: config, bin/sd-server (the fake), a model file and a
// per-user cache folder of its own.
struct Install {
  testutil::TempDir dir;
  fs::path root = dir.path();
  fs::path cache = root / "cache";
  fs::path program = testutil::BinDir() / "velksd-server";  // what run and the tests' servers start

  explicit Install(const std::string& serverURL = "") {
    fs::create_directories(root / "bin");
    fs::create_directories(cache);
    fs::copy_file(testutil::FakesDir() / "sd-server", root / "bin" / "sd-server");
    fs::create_directories(root / "config");
    fs::copy_file(testutil::SourceDir() / "config" / "profiles.json", root / "config" / "profiles.json");
    dir.Write("models/test.gguf", "FAKE-IMAGE-MODEL");
    dir.Write("config/models.json",
              R"({"models":[{"id":"test-model","name":"Test Model","file_name":"test.gguf","size_gb":0.1,)"
              R"("enabled":true,"default_args":["--steps","4"]}]})");
    dir.Write("config/settings.json", R"({"output_dir":"output","models_dir":"models","sd_binary_path":"bin/sd-cli",)"
                                      R"("active_profile":"cpu-only","server_url":")" +
                                          serverURL + R"("})");
  }
  fs::path handOff() const { return cache / "VelkSd"; }
  fs::path pidFile() const { return handOff() / ".velksd-server.pid"; }
  fs::path enginePIDFile() const { return handOff() / ".velksd-engine.pid"; }
  fs::path urlFile() const { return handOff() / "engine.url"; }
  fs::path requestLog() const { return handOff() / "logs" / "requests.log"; }
  bool anyHandOffFile() const { return fs::exists(pidFile()) || fs::exists(enginePIDFile()) || fs::exists(urlFile()); }

  // env: ours without the variables that steer the server and the fakes,
  // the install's cache folder, then extra.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e;
    for (const std::string& kv : platform::Environ()) {
      if (base::StartsWith(kv, "VELKSD_") || base::StartsWith(kv, "FAKE_") || base::StartsWith(kv, "XDG_CACHE_HOME=")) {
        continue;
      }
      e.push_back(kv);
    }
    e.push_back("XDG_CACHE_HOME=" + cache.string());
    for (const std::string& kv : extra)
      e.push_back(kv);
    return e;
  }

  // run runs a command to its end and gives both streams as one.
  platform::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) const {
    platform::RunOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env(extra);
    o.dir = root;
    o.err = platform::Stdio::SameAsStdout();
    o.limit = 30s;
    auto r = platform::RunCaptured(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : platform::RunResult{};
  }

  // start starts a command that keeps running, with both streams on pipes.
  std::unique_ptr<platform::Process> start(const std::vector<std::string>& args,
                                           const std::vector<std::string>& extra = {}) const {
    platform::SpawnOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env(extra);
    o.dir = root;
    o.out = platform::Stdio::Pipe();
    o.err = platform::Stdio::Pipe();
    auto p = platform::Spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
  }
};

// Output collects what a child writes to a pipe, on a thread of its own,
// and lets a test wait for a text. Several pipes may feed one Output.
class Output {
 public:
  void follow(platform::Fd fd) {
    readers_.emplace_back([this, fd = std::move(fd)]() mutable { pump(std::move(fd)); });
  }
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  // wait waits until the text holds want n times.
  bool wait(const std::string& want, size_t n = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return Occurrences(text_, want) >= n; });
  }
  // stop waits for the readers, which end when the child's end closes its
  // pipes.
  void stop() { readers_.clear(); }

 private:
  void pump(platform::Fd fd) {
    char buf[65536];
    while (true) {
      ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lk(mu_);
      text_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<std::jthread> readers_;  // last: joined before the text goes
};

// Call sends one request to the API on 127.0.0.1; a failed call gives an
// empty response (status 0).
inline http::Response Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                           std::chrono::milliseconds timeout = 20s) {
  http::Request r;
  r.Method = method;
  r.URL = "http://127.0.0.1:" + std::to_string(port) + path;
  r.Body = body;
  if (!body.empty()) r.Header.Set("Content-Type", "application/json");
  r.Timeout = timeout;
  auto resp = http::Do(r);
  return resp ? *resp : http::Response{};
}

}  // namespace servertest
