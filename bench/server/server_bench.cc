// Times velksd-server beside a direct call of the (fake) engine, in one run:
//   1. POST /sdapi/v1/txt2img with a 1024x1024 PNG answer at zero delay,
//      straight to the engine and through the pass-through (marking
//      included), interleaved; p50 and p99 of both and the added latency.
//   2. GET /velksd/status p99 while 8 slow generations are in flight.
//   3. The server's resident memory when idle.
// Targets: under 5 ms added at p50; status p99 under 10 ms; RSS under 15 MB.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/ports.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct install {
  fs::path root;
  explicit install(const std::string& name) {
    root = fs::temp_directory_path() / ("velk-bench-server-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "models");
    fs::create_directories(root / "config");
    fs::copy_file(fs::path(VELK_BINARY_DIR) / "fakes" / "sd-server", root / "bin" / "sd-server");
    fs::copy_file(fs::path(VELK_SOURCE_DIR) / "config" / "profiles.json", root / "config" / "profiles.json");
    (void)base::WriteFileAtomic(root / "models" / "bench.gguf", "FAKE-IMAGE-MODEL");
    (void)base::WriteFileAtomic(
        root / "config" / "models.json",
        R"({"models":[{"id":"bench","name":"Bench","file_name":"bench.gguf","enabled":true}]})");
    (void)base::WriteFileAtomic(root / "config" / "settings.json",
                                R"({"models_dir":"models","sd_binary_path":"bin/sd-cli","active_profile":"cpu-only"})");
  }
  ~install() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct server {
  platform::PortReservation held = platform::ReservePort().value();
  std::unique_ptr<platform::Process> proc;
  int port = held.port();
  std::string engineURL;
  server(const install& in, const std::vector<std::string>& extraEnv) {
    platform::SpawnOptions o;
    o.argv = {(fs::path(VELK_BINARY_DIR) / "bin" / "velksd-server").string(),
              "start",
              "-m",
              "bench",
              "-p",
              std::to_string(port),
              "-keep-alive",
              "-1"};
    std::vector<std::string> env = platform::Environ();
    env.push_back("XDG_CACHE_HOME=" + (in.root / "cache").string());
    for (const auto& e : extraEnv)
      env.push_back(e);
    o.env = env;
    o.dir = in.root;
    o.out = platform::Stdio::Null();
    o.err = platform::Stdio::Null();
    proc = std::move(platform::Spawn(o).value());
    fs::path url = in.root / "cache" / "VelkSd" / "engine.url";
    for (int i = 0; i < 3000; i++) {
      http::Request r;
      r.URL = "http://127.0.0.1:" + std::to_string(port) + "/velksd/status";
      r.Timeout = 1s;
      auto resp = http::Do(r);
      if (resp && resp->Status == 200) break;
      std::this_thread::sleep_for(10ms);
    }
    auto text = base::ReadFile(url);
    engineURL = text ? std::string(base::TrimSpace(*text)) : "";
  }
  ~server() {
    (void)proc->Signal(SIGTERM);
    proc->Wait();
  }
  long rssKB() const {
    auto st = base::ReadFile("/proc/" + std::to_string(proc->Pid()) + "/status");
    if (!st) return -1;
    size_t at = st->find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(st->c_str() + at + 6);
  }
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double timedPost(const std::string& url, const std::string& body, size_t* bytes) {
  http::Request r;
  r.Method = "POST";
  r.URL = url;
  r.Body = body;
  r.Header.Set("Content-Type", "application/json");
  auto t0 = Clock::now();
  auto resp = http::Do(r);
  double d = ms(Clock::now() - t0);
  if (!resp || resp->Status != 200) {
    std::fprintf(stderr, "request to %s failed\n", url.c_str());
    std::exit(1);
  }
  if (bytes != nullptr) *bytes = resp->Body.size();
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string body = R"({"prompt":"bench","width":1024,"height":1024,"steps":1,"seed":7})";

  {
    install in("latency");
    server s(in, {});
    if (s.engineURL.empty()) {
      std::fprintf(stderr, "server did not come up\n");
      return 1;
    }
    long idleKB = s.rssKB();
    std::string direct = s.engineURL + "/sdapi/v1/txt2img";
    std::string proxied = "http://127.0.0.1:" + std::to_string(s.port) + "/sdapi/v1/txt2img";
    size_t bytes = 0;
    for (int i = 0; i < 10; i++) {
      timedPost(direct, body, nullptr);
      timedPost(proxied, body, &bytes);
    }
    std::vector<double> d, p;
    for (int i = 0; i < rounds; i++) {
      d.push_back(timedPost(direct, body, nullptr));
      p.push_back(timedPost(proxied, body, nullptr));
    }
    long afterKB = s.rssKB();
    std::printf("pass-through /sdapi/v1/txt2img, 1024x1024 PNG answer (%zu bytes of JSON), %d rounds\n", bytes, rounds);
    std::printf("  direct to engine   p50 %7.2f ms   p99 %7.2f ms\n", pct(d, 0.5), pct(d, 0.99));
    std::printf("  through the server p50 %7.2f ms   p99 %7.2f ms\n", pct(p, 0.5), pct(p, 0.99));
    std::printf("  added              p50 %7.2f ms   p99 %7.2f ms   (target: p50 under 5 ms)\n",
                pct(p, 0.5) - pct(d, 0.5), pct(p, 0.99) - pct(d, 0.99));
    std::printf("idle server RSS: %.1f MB after start, %.1f MB after the runs (target: under 15 MB)\n",
                static_cast<double>(idleKB) / 1024.0, static_cast<double>(afterKB) / 1024.0);
  }

  {
    install in("status");
    server s(in, {"FAKE_SD_DELAY_MS=4000"});
    std::string gen = "http://127.0.0.1:" + std::to_string(s.port) + "/sdapi/v1/txt2img";
    std::atomic<bool> stop{false};
    std::atomic<int> inFlight{0};
    std::vector<std::jthread> load;
    for (int i = 0; i < 8; i++) {
      load.emplace_back([&] {
        while (!stop) {
          http::Request r;
          r.Method = "POST";
          r.URL = gen;
          r.Body = body;
          r.Header.Set("Content-Type", "application/json");
          r.Timeout = 120s;
          inFlight++;
          (void)http::Do(r);
          inFlight--;
        }
      });
    }
    while (inFlight < 8)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    std::vector<double> st;
    std::string status = "http://127.0.0.1:" + std::to_string(s.port) + "/velksd/status";
    for (int i = 0; i < 500; i++) {
      http::Request r;
      r.URL = status;
      r.Timeout = 10s;
      auto t0 = Clock::now();
      auto resp = http::Do(r);
      st.push_back(ms(Clock::now() - t0));
      if (!resp || resp->Status != 200) {
        std::fprintf(stderr, "status failed\n");
        return 1;
      }
      std::this_thread::sleep_for(2ms);
    }
    int busy = inFlight.load();
    stop = true;
    std::printf(
        "/velksd/status with %d slow generations in flight: p50 %.2f ms  p99 %.2f ms  max %.2f ms "
        "(target: p99 under 10 ms)\n",
        busy, pct(st, 0.5), pct(st, 0.99), pct(st, 1.0));
    // The generations end with the server.
  }
  return 0;
}
