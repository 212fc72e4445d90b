// Times velksd-server beside a direct call of the (fake) engine, in one run:
//   1. POST /sdapi/v1/txt2img with a 1024x1024 PNG answer at zero delay,
//      straight to the engine and through the pass-through (marking
//      included), interleaved; p50 and p99 of both and the added latency.
//   2. GET /velksd/status p99 while 8 slow generations are in flight.
//   3. The server's resident memory when idle.
//   4. 1,000 idle kept-alive connections held open: the server's RSS and a
//      status call's p99 meanwhile.
//   5. The peak memory of one large request beside its body: a 200 MB edit
//      upload and a generation with a 150 MB base64 source image.
// Targets: under 5 ms added at p50; status p99 under 10 ms; RSS under 15 MB;
// peak memory under 4x the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/client.h"
#include "imageio/image.h"
#include "platform/ports.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A throwaway install tree under the temp directory, named by scenario and pid so that scenarios
// and parallel runs stay apart. Declare it before the server that runs from it: destruction goes
// in reverse, so the process is gone before its files are deleted.
struct install {
  fs::path root;
  explicit install(const std::string& name, bool edit = false) {
    root = fs::temp_directory_path() / ("velk-bench-server-" + name + "-" + std::to_string(getpid()));
    // Clears what an earlier process with the same pid may have left; copy_file below throws if
    // its target already exists.
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "models");
    fs::create_directories(root / "config");
    fs::copy_file(fs::path(VELK_BINARY_DIR) / "fakes" / "sd-server", root / "bin" / "sd-server");
    fs::copy_file(fs::path(VELK_SOURCE_DIR) / "config" / "profiles.json", root / "config" / "profiles.json");
    (void)base::WriteFileAtomic(root / "models" / "bench.gguf", "FAKE-IMAGE-MODEL");
    (void)base::WriteFileAtomic(
        root / "config" / "models.json",
        std::string(R"({"models":[{"id":"bench","name":"Bench","file_name":"bench.gguf","enabled":true)") +
            (edit ? R"(,"edit":true)" : "") + "}]}");
    (void)base::WriteFileAtomic(root / "config" / "settings.json",
                                R"({"models_dir":"models","sd_binary_path":"bin/sd-cli","active_profile":"cpu-only"})");
  }
  // Uses the error_code overload so that a failed removal does not throw out of the destructor.
  ~install() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Runs one velksd-server process for the life of the object. Members initialise in declaration
// order and port reads held, so held must stay above it.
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
    // Gives the server a cache directory inside the install; engine.url is read back from there
    // once the server answers.
    env.push_back("XDG_CACHE_HOME=" + (in.root / "cache").string());
    for (const auto& e : extraEnv)
      env.push_back(e);
    o.env = env;
    o.dir = in.root;
    o.out = platform::Stdio::Null();
    o.err = platform::Stdio::Null();
    proc = std::move(platform::Spawn(o).value());
    fs::path url = in.root / "cache" / "VelkSd" / "engine.url";
    // Polls until the status route answers 200, pausing 10 ms after each miss: about 30 s in all
    // if every try fails at once, longer if tries run into the 1 s timeout. Running out is not
    // reported here; an unreadable engine.url leaves engineURL empty, which main's first scenario
    // tests for.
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
    // Waits for the exit so that the install can be removed afterwards with no process still using
    // it.
    proc->Wait();
  }
  // Reads one number from /proc/<pid>/status. The field name includes its colon; atol skips the
  // blanks after it and stops at the unit, so "VmRSS:   12345 kB" gives 12345. An unreadable file
  // or an absent field gives -1.
  long statusKB(const char* field) const {
    auto st = base::ReadFile("/proc/" + std::to_string(proc->Pid()) + "/status");
    if (!st) return -1;
    size_t at = st->find(field);
    return at == std::string::npos ? -1 : std::atol(st->c_str() + at + std::strlen(field));
  }
  long rssKB() const { return statusKB("VmRSS:"); }
  // VmHWM is the kernel's high-water mark of resident memory, so reading it after a request still
  // shows a peak reached while the request ran.
  long peakKB() const { return statusKB("VmHWM:"); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest-rank percentile on a sorted copy; v must hold at least one value. With 200 samples and p
// = 0.99, 0.99 * 199 + 0.5 = 197.51 truncates to index 197, the third largest.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// statusP99 times n status calls, 2 ms apart.
std::vector<double> statusTimes(const server& s, int n) {
  std::vector<double> st;
  for (int i = 0; i < n; i++) {
    http::Request r;
    r.URL = s.url("/velksd/status");
    r.Timeout = 10s;
    auto t0 = Clock::now();
    auto resp = http::Do(r);
    st.push_back(ms(Clock::now() - t0));
    if (!resp || resp->Status != 200) {
      std::fprintf(stderr, "status failed\n");
      std::exit(1);
    }
    // Sleeps outside the timed span, so the pause spaces the calls without counting in them.
    std::this_thread::sleep_for(2ms);
  }
  return st;
}

// idleConnection asks once for the status and then keeps the connection.
int idleConnection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed.
  std::string q = "GET /velksd/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (write(fd, q.data(), q.size()) != static_cast<ssize_t>(q.size())) return -1;
  std::string got;
  char buf[4096];
  // Takes "}\n" as the end of the status answer instead of parsing a length. Searching all of got
  // finds the pair even when two reads split it.
  while (got.find("}\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    got.append(buf, static_cast<size_t>(n));
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// sourcePNG: a small picture followed by padding up to the size, as a large
// upload looks to the server (it reads the header only).
std::string sourcePNG(size_t size) {
  imageio::Image img;
  img.width = img.height = 64;
  img.channels = 3;
  img.pixels = imageio::Pixels(img.Stride() * 64);
  std::fill_n(img.pixels.data(), img.pixels.size(), uint8_t{90});
  std::string png = imageio::EncodePNG(img).value();
  // Zero bytes after the encoded PNG bring it to the exact size. The size must exceed the encoded
  // length, or resize would cut the picture itself.
  png.resize(size, '\0');
  return png;
}

void peakOf(const char* what, const install& in, const std::function<http::Request(const server&)>& make) {
  // Starts a new server for each measurement: the high-water mark does not fall again by itself,
  // so a shared process would carry one request's peak into the next.
  server s(in, {});
  long before = s.peakKB();
  http::Request r = make(s);
  double body = static_cast<double>(r.Body.size());
  r.Timeout = 300s;
  auto resp = http::Do(r);
  if (!resp || resp->Status != 200) {
    std::fprintf(stderr, "%s failed: %s\n", what,
                 resp ? resp->Body.substr(0, 300).c_str() : resp.error().message().c_str());
    std::exit(1);
  }
  // The kernel's kB are 1024 bytes, while the printout divides by 1e6. A 200 MB body with a 600 MB
  // peak and 10 MB idle prints 3.00x the body and 2.95x above idle.
  double peak = static_cast<double>(s.peakKB()) * 1024.0, idle = static_cast<double>(before) * 1024.0;
  std::printf("%s: body %.0f MB, peak RSS %.0f MB (%.2fx the body; %.2fx above the idle server)\n", what, body / 1e6,
              peak / 1e6, peak / body, (peak - idle) / body);
}

double timedPost(const std::string& url, const std::string& body, size_t* bytes) {
  http::Request r;
  r.Method = "POST";
  r.URL = url;
  // Copies the body before the clock starts, keeping that copy out of the measured time.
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
    // Read before any generation is sent, so it shows the server as it is just after start.
    long idleKB = s.rssKB();
    std::string direct = s.engineURL + "/sdapi/v1/txt2img";
    std::string proxied = "http://127.0.0.1:" + std::to_string(s.port) + "/sdapi/v1/txt2img";
    size_t bytes = 0;
    // Ten untimed pairs warm up both paths; the last one leaves the proxied answer's size in bytes
    // for the report.
    for (int i = 0; i < 10; i++) {
      timedPost(direct, body, nullptr);
      timedPost(proxied, body, &bytes);
    }
    std::vector<double> d, p;
    // Alternates the two paths so that a drift in the machine's load falls on both alike.
    for (int i = 0; i < rounds; i++) {
      d.push_back(timedPost(direct, body, nullptr));
      p.push_back(timedPost(proxied, body, nullptr));
    }
    long afterKB = s.rssKB();
    std::printf("pass-through /sdapi/v1/txt2img, 1024x1024 PNG answer (%zu bytes of JSON), %d rounds\n", bytes, rounds);
    std::printf("  direct to engine   p50 %7.2f ms   p99 %7.2f ms\n", pct(d, 0.5), pct(d, 0.99));
    std::printf("  through the server p50 %7.2f ms   p99 %7.2f ms\n", pct(p, 0.5), pct(p, 0.99));
    // The difference of the two percentiles, not a percentile of per-round differences: a p50 of
    // 12 ms against 9 ms shows as 3 ms added.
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
    // Declared after s, stop and inFlight, so the jthreads are joined before anything they refer
    // to is destroyed.
    std::vector<std::jthread> load;
    for (int i = 0; i < 8; i++) {
      load.emplace_back([&] {
        // stop is looked at between requests only, so joining a worker waits for its current
        // request to return.
        while (!stop) {
          http::Request r;
          r.Method = "POST";
          r.URL = gen;
          r.Body = body;
          r.Header.Set("Content-Type", "application/json");
          r.Timeout = 120s;
          // Counts workers inside http::Do. It dips briefly between two requests of a worker.
          inFlight++;
          (void)http::Do(r);
          inFlight--;
        }
      });
    }
    while (inFlight < 8)
      std::this_thread::sleep_for(5ms);
    // The counter rises before the request is sent; this pause gives the last ones time to reach
    // the server.
    std::this_thread::sleep_for(200ms);
    std::vector<double> st = statusTimes(s, 500);
    // Sampled before stop is set, so the figure printed describes the load at the end of the
    // timing.
    int busy = inFlight.load();
    stop = true;
    std::printf(
        "/velksd/status with %d slow generations in flight: p50 %.2f ms  p99 %.2f ms  max %.2f ms "
        "(target: p99 under 10 ms)\n",
        busy, pct(st, 0.5), pct(st, 0.99), pct(st, 1.0));
    // The generations end with the server.
  }

  {
    install in("idle");
    server s(in, {});
    long before = s.rssKB();
    std::vector<int> fds;
    for (int i = 0; i < 1000; i++) {
      int fd = idleConnection(s.port);
      if (fd < 0) {
        std::fprintf(stderr, "idle connection %d failed\n", i);
        return 1;
      }
      fds.push_back(fd);
    }
    // Measured while all 1000 descriptors are still open; they are closed only after the status
    // calls.
    long held = s.rssKB();
    std::vector<double> st = statusTimes(s, 500);
    std::printf(
        "1000 idle kept-alive connections: RSS %.1f MB (%.1f MB before), /velksd/status p50 %.2f ms  p99 %.2f ms\n",
        static_cast<double>(held) / 1024.0, static_cast<double>(before) / 1024.0, pct(st, 0.5), pct(st, 0.99));
    for (int fd : fds)
      close(fd);
  }

  {
    // Adds "edit":true to the model's entry. Both runs share this install, one after the other.
    install in("memory", true);
    peakOf("edit upload (multipart)", in, [](const server& s) {
      http::Request r;
      r.Method = "POST";
      r.URL = s.url("/v1/images/edits");
      std::string b = "velkBenchBoundary";
      r.Header.Set("Content-Type", "multipart/form-data; boundary=" + b);
      // Each part opens with "--" and the boundary, and the last delimiter ends in a further "--".
      // The CRLF before a delimiter belongs to it, not to the image bytes.
      r.Body =
          "--" + b + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nmake it blue\r\n--" + b +
          "\r\nContent-Disposition: form-data; name=\"size\"\r\n\r\n1024x1024\r\n--" + b +
          "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" +
          sourcePNG(200'000'000) + "\r\n--" + b + "--\r\n";
      return r;
    });
    peakOf("generation with a base64 source image", in, [](const server& s) {
      http::Request r;
      r.Method = "POST";
      r.URL = s.url("/v1/images/generations");
      r.Header.Set("Content-Type", "application/json");
      // Base64 turns 3 bytes into 4 characters, so 112,500,000 bytes become 150,000,000 without
      // padding.
      r.Body = R"({"prompt":"make it blue","size":"1024x1024","images":[")" +
               base::Base64Encode(sourcePNG(112'500'000)) + "\"]}";
      return r;
    });
  }
  return 0;
}
