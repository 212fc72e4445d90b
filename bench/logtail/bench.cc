// Times how long the engine log follower takes to return once its stop is
// raised: the control panel raises it when the server process has exited and
// waits for the follower before it reports the exit.
//
//   velk_bench_logtail [--benchmark_...]
//
// Each iteration starts a follower (default poll interval, 300 ms) on a log
// with a few hundred lines, waits until it has delivered them, lets it wait
// for more for a random part of the poll interval, then raises stop and
// times the return (the final read included). A second case keeps a writer
// appending progress bars and lines while the stop comes. Counters: p50_ms,
// p99_ms, max_ms of the stop latency; the target is under 50 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logtail/logtail.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void append(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

std::string engineLines(int n) {
  std::string out;
  for (int i = 0; i < n; i++)
    out += "[INFO ] stable-diffusion.cpp:2850 - generating image: 1/1 - seed " + std::to_string(i) + "\n";
  return out;
}

std::string bar(int step, int steps) {
  int c = step * 50 / steps;
  std::string cells;
  for (int i = 0; i < 50; i++)
    cells += i < c ? '=' : (i == c ? '>' : ' ');
  return "\r  |" + cells + "| " + std::to_string(step) + "/" + std::to_string(steps) + " - 4.37it/s\x1b[K" +
         (step == steps ? "\n" : "");
}

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}

// timeStop raises the follower's stop and gives the milliseconds until it
// has returned.
double timeStop(std::jthread& follower) {
  auto t0 = Clock::now();
  follower.request_stop();
  follower.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_StopWhileIdle(benchmark::State& state) {
  testutil::TempDir dir;
  fs::path log = dir / "sd-server.log";
  const int lines = 300;
  dir.Write("sd-server.log", engineLines(lines));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(logtail::PollInterval.count()));
  std::vector<double> latencies;
  for (auto _ : state) {
    std::atomic<int> seen{0};
    logtail::FollowOptions opt;
    opt.line = [&](const std::string&) { seen++; };
    std::jthread follower([&](std::stop_token stop) { (void)logtail::Follow(log, stop, opt); });
    while (seen < lines)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    double ms = timeStop(follower);
    latencies.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  report(state, latencies);
}

void BM_StopWhileWriting(benchmark::State& state) {
  testutil::TempDir dir;
  fs::path log = dir / "sd-server.log";
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(logtail::PollInterval.count()));
  std::vector<double> latencies;
  for (auto _ : state) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    append(fd, engineLines(50));
    std::atomic<int> seen{0};
    logtail::FollowOptions opt;
    opt.line = [&](const std::string&) { seen++; };
    std::jthread follower([&](std::stop_token stop) { (void)logtail::Follow(log, stop, opt); });
    std::jthread writer([&](std::stop_token stop) {
      for (int run = 0; !stop.stop_requested(); run++) {
        for (int step = 1; step <= 20 && !stop.stop_requested(); step++) {
          append(fd, bar(step, 20));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        append(fd, engineLines(3));
      }
    });
    while (seen < 50)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    double ms = timeStop(follower);
    writer.request_stop();
    writer.join();
    ::close(fd);
    latencies.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  report(state, latencies);
}

BENCHMARK(BM_StopWhileIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_StopWhileWriting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
