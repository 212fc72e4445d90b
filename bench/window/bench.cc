// Times the control panel's window on a private X server, in one run:
//   1. from the program's start to the page's first paint on the screen: the
//      first grab of the screen that shows anything of the page, over several
//      starts;
//   2. the memory of the idle window: the PSS of the program and its WebKit
//      processes, from /proc/<pid>/smaps_rollup;
//   3. the bridge's round trip from the page to the App and back through the
//      window's message handler (Version, and ListModels of the shipped
//      catalogue), timed in the page; the page is driven through
//      WebKitWebDriver;
// beside WebKitGTK's own MiniBrowser showing a one-line page (the web view
// alone, without our page, bridge or App).
// Targets: first paint under 1 s; idle memory under 200 MB; round trip p50
// under 2 ms.
//
// The program runs from bin/ of a temporary install with the shipped config/
// and the usage terms accepted: the window a returning user opens.
//
// Run: build-bench/bin/velk_bench_window [-rounds N] [-idle 5s] [-program P] [-calls N]
// The program defaults to velksd-gui with the real page.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"
#include "platform/process.h"
#include "window/testing/webdriver.h"
#include "window/testing/xvfb.h"
#include "xgrab.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace xtest = gui::window::xtest;

namespace {

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// descendants gives pid and every process below it.
std::vector<int> withDescendants(int pid) {
  std::map<int, int> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      long long p = 0;
      if (!base::ParseInt64(e->d_name, p)) continue;
      auto stat = base::ReadFile(fs::path("/proc") / e->d_name / "stat");
      if (!stat) continue;
      size_t close = stat->rfind(')');
      if (close == std::string::npos) continue;
      auto fields = base::Fields(stat->substr(close + 1));
      long long pp = 0;
      if (fields.size() > 1 && base::ParseInt64(fields[1], pp)) parent[static_cast<int>(p)] = static_cast<int>(pp);
    }
    closedir(d);
  }
  std::vector<int> out = {pid};
  for (size_t i = 0; i < out.size(); i++) {
    for (const auto& [child, pp] : parent) {
      if (pp == out[i]) out.push_back(child);
    }
  }
  return out;
}

struct memory {
  double totalMB = 0;
  double privateMB = 0;  // pages no other process maps: what other WebKit processes on the machine cannot share down
  double softGLMB = 0;   // of the total: Mesa's software GL (libLLVM), which Xvfb brings
  std::vector<std::pair<std::string, double>> parts;  // program name, MB
};

// softGL sums the PSS of the process's libLLVM mappings, in MB.
double softGL(int pid) {
  auto smaps = base::ReadFile(fs::path("/proc") / std::to_string(pid) / "smaps");
  if (!smaps) return 0;
  bool llvm = false;
  long long kb = 0;
  for (const std::string& line : base::Split(*smaps, "\n")) {
    auto f = base::Fields(line);
    if (f.empty()) continue;
    if (f[0].find('-') != std::string::npos && f[0].find(':') == std::string::npos) {
      llvm = f.size() >= 6 && f[5].find("libLLVM") != std::string::npos;
    } else if (llvm && f[0] == "Pss:" && f.size() >= 2) {
      long long k = 0;
      if (base::ParseInt64(f[1], k)) kb += k;
    }
  }
  return static_cast<double>(kb) / 1024.0;
}

memory pss(int pid) {
  memory m;
  for (int p : withDescendants(pid)) {
    auto rollup = base::ReadFile(fs::path("/proc") / std::to_string(p) / "smaps_rollup");
    auto comm = base::ReadFile(fs::path("/proc") / std::to_string(p) / "comm");
    if (!rollup) continue;
    for (const std::string& line : base::Split(*rollup, "\n")) {
      if (base::StartsWith(line, "Private_Clean:") || base::StartsWith(line, "Private_Dirty:")) {
        auto f = base::Fields(line);
        long long kb = 0;
        if (f.size() >= 2 && base::ParseInt64(f[1], kb)) m.privateMB += static_cast<double>(kb) / 1024.0;
        continue;
      }
      if (!base::StartsWith(line, "Pss:")) continue;
      auto f = base::Fields(line);
      long long kb = 0;
      if (f.size() >= 2 && base::ParseInt64(f[1], kb)) {
        double mb = static_cast<double>(kb) / 1024.0;
        m.totalMB += mb;
        m.softGLMB += softGL(p);
        m.parts.emplace_back(comm ? std::string(base::TrimSpace(*comm)) : "?", mb);
      }
    }
  }
  return m;
}

struct startRound {
  double firstPaintMs = -1;
  memory idle;
  double closeMs = -1;
};

startRound measure(const std::vector<std::string>& argv, const fs::path& dir, base::Duration idle) {
  startRound r;
  xgrab::Screen scr(std::getenv("DISPLAY"));
  if (!scr.Ok()) return r;
  platform::SpawnOptions o;
  o.argv = argv;
  o.dir = dir;
  o.out = platform::Stdio::Null();
  o.err = platform::Stdio::Null();
  auto start = Clock::now();
  auto p = platform::Spawn(o);
  if (!p) {
    std::fprintf(stderr, "start %s: %s\n", argv[0].c_str(), p.error().message().c_str());
    return r;
  }
  while (Clock::now() - start < 60s) {
    if (scr.ContentPixels() > 200) {
      r.firstPaintMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    if ((*p)->TryWait()) break;
  }
  std::this_thread::sleep_for(idle);
  r.idle = pss((*p)->Pid());
  auto closing = Clock::now();
  (void)(*p)->Signal(SIGTERM);
  if ((*p)->WaitFor(30s)) r.closeMs = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
  // The screen must be empty again before the next start is timed.
  while (scr.ContentPixels() > 200 && Clock::now() - closing < 30s)
    std::this_thread::sleep_for(10ms);
  return r;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// roundTrips times `calls` calls of each method from the page, one after the
// other, after a warm-up; in milliseconds.
void roundTrips(const fs::path& program, const fs::path& tmp, long long calls) {
  setenv("VELKSD_GUI_AUTOMATION", "1", 1);
  auto driver = xtest::WebDriver::Start(tmp / "webdriver.log");
  unsetenv("VELKSD_GUI_AUTOMATION");
  if (!driver) {
    std::printf("bridge round trip: %s\n", driver.error().message().c_str());
    return;
  }
  xtest::WebDriver& wd = **driver;
  if (auto st = wd.NewSession(program.string()); !st) {
    std::printf("bridge round trip: %s\n", st.error().message().c_str());
    return;
  }
  auto res = wd.ScriptAsync(R"(
    const [calls, done] = arguments;
    (async () => {
      const b = window.velksdBridge;
      const out = {};
      for (const m of ["Version", "ListModels"]) {
        for (let i = 0; i < 50; i++) await b.call(m, []);
        const t = [];
        for (let i = 0; i < calls; i++) {
          const s = performance.now();
          await b.call(m, []);
          t.push(performance.now() - s);
        }
        out[m] = t;
      }
      out.rows = (await b.call("ListModels", [])).length;
      let tick = Infinity;
      for (let i = 0, a = performance.now(); i < 1e5; i++) {
        const b = performance.now();
        if (b > a) { tick = Math.min(tick, b - a); a = b; }
      }
      out.tick = tick;
      done(out);
    })().catch((e) => done({ error: String(e) }));
  )",
                            base::Json::array({calls}));
  wd.EndSession();
  if (!res || res->contains("error")) {
    std::printf("bridge round trip: %s\n", res ? (*res)["error"].dump().c_str() : res.error().message().c_str());
    return;
  }
  std::printf("bridge round trip through the window (%lld calls each, timer step %.3f ms)\n", calls,
              (*res)["tick"].get<double>());
  for (const char* m : {"Version", "ListModels"}) {
    std::vector<double> t = (*res)[m].get<std::vector<double>>();
    double mean = 0;
    for (double d : t)
      mean += d / static_cast<double>(t.size());
    std::string rows =
        std::string(m) == "ListModels" ? " (" + std::to_string((*res)["rows"].get<int>()) + " models)" : "";
    // The page's clock may step by whole milliseconds: then each call reads
    // the steps its time spans, and only the mean of many is exact.
    std::printf("  %-10s mean %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms%s\n", m, mean, quantile(t, 0.5),
                quantile(t, 0.99), *std::max_element(t.begin(), t.end()), rows.c_str());
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* name, const std::vector<startRound>& rounds) {
  std::vector<double> paint, mem, priv, close;
  std::string each;
  for (const startRound& r : rounds) {
    if (r.firstPaintMs >= 0) paint.push_back(r.firstPaintMs);
    mem.push_back(r.idle.totalMB);
    priv.push_back(r.idle.privateMB);
    each += (each.empty() ? "" : ", ") + std::to_string(static_cast<int>(r.idle.totalMB + 0.5));
    if (r.closeMs >= 0) close.push_back(r.closeMs);
  }
  std::printf("%s (%zu starts)\n", name, rounds.size());
  if (!paint.empty()) {
    std::printf("  first paint: best %.0f ms, median %.0f ms, worst %.0f ms\n",
                *std::min_element(paint.begin(), paint.end()), median(paint),
                *std::max_element(paint.begin(), paint.end()));
  } else {
    std::printf("  first paint: never seen\n");
  }
  std::printf("  idle memory (PSS): median %.1f MB (each start: %s)\n", median(mem), each.c_str());
  // PSS falls while other WebKit processes on the machine share its libraries;
  // the private pages do not, so they compare runs on a busy machine.
  std::printf("    private (not shared with any process): median %.1f MB\n", median(priv));
  if (!rounds.empty()) {
    std::printf("    of which software GL (libLLVM) %.1f MB\n", rounds.back().idle.softGLMB);
    for (const auto& [comm, mb] : rounds.back().idle.parts)
      std::printf("    %-20s %6.1f MB\n", comm.c_str(), mb);
  }
  if (!close.empty()) std::printf("  SIGTERM to exit: median %.0f ms\n", median(close));
}

}  // namespace

int main(int argc, char** argv) {
  long long rounds = 0;
  base::Duration idle;
  std::string program;
  long long calls = 0;
  base::FlagSet flags("velk_bench_window");
  flags.Int("rounds", &rounds, 7, "starts to time");
  flags.DurationFlag("idle", &idle, base::Duration(5s), "wait after the first paint before memory is read");
  flags.String("program", &program, VELK_GUI_PROGRAM, "the window program to start");
  flags.Int("calls", &calls, 1000, "bridge calls to time per method");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::Help:
      return 0;
    case base::FlagSet::Outcome::Error:
      return 2;
    case base::FlagSet::Outcome::Ok:
      break;
  }

  std::string why;
  auto xvfb = xtest::Xvfb::Start(why);
  if (!xvfb) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  fs::path tmp = fs::temp_directory_path() / ("velk-bench-window-" + std::to_string(getpid()));
  fs::create_directories(tmp / "install/bin");
  fs::copy(fs::path(VELK_SOURCE_DIR) / "config", tmp / "install/config", fs::copy_options::recursive);
  (void)base::WriteFileAtomic(tmp / "install/settings.json", "{\"terms_accepted\": 1}");
  fs::path installed = tmp / "install/bin" / fs::path(program).filename();
  fs::copy_file(program, installed);
  (void)base::WriteFileAtomic(tmp / "page.html",
                              "<!doctype html><body style=\"background:#111115;color:#fff;font:28px sans-serif\">"
                              "VELK SD Control Panel</body>");
  setenv("DISPLAY", xvfb->Display().c_str(), 1);
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  xtest::WebKitUnderXvfb();
  auto bus = xtest::SessionBus::Start();

  std::vector<startRound> ours;
  for (long long i = 0; i < rounds; i++)
    ours.push_back(measure({installed.string()}, tmp / "install", idle));
  report(fs::path(program).filename().c_str(), ours);
  if (calls > 0) roundTrips(installed, tmp, calls);

  if (base::Exists(kMiniBrowser)) {
    std::vector<startRound> mini;
    for (long long i = 0; i < std::min<long long>(rounds, 3); i++)
      mini.push_back(measure({kMiniBrowser, "file://" + (tmp / "page.html").string()}, tmp, idle));
    // Its toolbar paints before the page: only its memory compares.
    std::printf("MiniBrowser, one-line page (%zu starts)\n", mini.size());
    std::vector<double> mem;
    for (const startRound& r : mini)
      mem.push_back(r.idle.totalMB);
    std::printf("  idle memory (PSS): median %.1f MB\n", median(mem));
    if (!mini.empty()) std::printf("    of which software GL (libLLVM) %.1f MB\n", mini.back().idle.softGLMB);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
