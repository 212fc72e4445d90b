/*
 * Samples the GPU and one process on two threads and folds both into a single Peak under a mutex.
 * One thread blocks reading the lines of a looping nvidia-smi; the other wakes at each tick, asks
 * the PIDSource for a process and passes its reading to a processSampler. Stop asks both threads
 * to end, joins them and only then copies the peaks into a result that later calls return. The
 * threads hold a plain pointer to the heap state, so a Watch may be moved while they run.
 */
#include "usage/usage.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/lines.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/procinfo.h"
#include "usage/internal.h"

namespace usage {

namespace {

using Clock = std::chrono::steady_clock;

// nvidia-smi lines are short; a longer one is not the tool's answer.
constexpr size_t kMaxNvidiaLine = 64 * 1024;

long long readCount(std::string_view field) {
  long long v = 0;
  return base::ParseInt64(base::TrimSpace(field), v) ? v : 0;
}

// 10445 / 1024 = 10.2001 becomes "10.2", or "10,2" in German. This fmt format ignores the locale,
// so there is a dot to replace.
std::string gigabytes(long long mb, bool german) {
  std::string s = fmt::format("{:.1f}", static_cast<double>(mb) / 1024.0);
  if (german) {
    if (size_t dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  }
  return s;
}

}  // namespace

std::optional<gpuSample> parseNvidia(std::string_view line) {
  std::vector<std::string> parts = base::Split(line, ",");
  if (parts.size() != 3) return std::nullopt;
  gpuSample s{readCount(parts[0]), readCount(parts[1]), readCount(parts[2])};
  if (s.totalMB <= 0) return std::nullopt;
  return s;
}

void watchGPU(std::stop_token stop, std::chrono::milliseconds interval,
              const std::function<void(const gpuSample&)>& report) {
  auto program = platform::LookPath(platform::ExeName("nvidia-smi"));
  if (!program) return;
  platform::SpawnOptions so;
  so.argv = {program->string(),
             "-i",
             "0",
             "--query-gpu=utilization.gpu,memory.used,memory.total",
             "--format=csv,noheader,nounits",
             fmt::format("--loop-ms={}", interval.count())};
  so.out = platform::Stdio::Pipe();
  so.err = platform::Stdio::Null();
  so.ownGroup = true;
  auto spawned = platform::Spawn(so);
  if (!spawned) return;
  platform::Process& tool = **spawned;
  // Killing the group closes every copy of the pipe's write end, so the read
  // below ends at once.
  std::stop_callback kill(stop, [&tool] { (void)tool.Kill(); });
  // If stop was requested before this point, the callback above has already run inside its own
  // constructor, so this loop ends at once too.
  base::LineReader lines(tool.Stdout().get(), kMaxNvidiaLine);
  for (std::string_view line; lines.Next(line);) {
    if (auto s = parseNvidia(line)) report(*s);
  }
  // Reached after the kill or when the tool quits by itself. In the second case the GPU part of
  // the watch is over, as nothing starts the tool again.
  tool.Wait();
}

base::Result<processReading> readProcess(int pid) {
  auto u = platform::ReadProcessUsage(pid);
  if (!u) return u.error();
  return processReading{static_cast<long long>(u->residentBytes >> 20), u->cpuNanos};
}

void processSampler::Record(int pid, const processReading& r, Clock::time_point at, Peak& peak) {
  peak.RAMMB = std::max(peak.RAMMB, r.ramMB);
  auto elapsed = at - lastAt_;
  if (pid == lastPID_ && elapsed > interval_ / 2 && elapsed.count() > 0) {
    // Subtracted as doubles: a counter below the last one, as from a reused PID, gives a negative
    // share that max ignores, not a huge unsigned number.
    double used = static_cast<double>(r.cpuNanos) - static_cast<double>(lastCPU_);
    // Half a second used within 1 s on 4 processors is 0.5 / 1 / 4 * 100 = 12.5; adding 0.5 makes
    // the cast below round to 13.
    double share = used / static_cast<double>(std::chrono::nanoseconds(elapsed).count()) / cpus_ * 100 + 0.5;
    long long percent = std::min(static_cast<long long>(share), 100LL);
    peak.CPUPercent = std::max(peak.CPUPercent, percent);
  }
  // Stored even when no share was taken, so the next pair starts at this reading.
  lastPID_ = pid;
  lastCPU_ = r.cpuNanos;
  lastAt_ = at;
}

// peak needs mu. interval and pid are set before the threads start and only read afterwards.
// stopped and final have no lock, so Stop must not run on two threads at once.
struct Watch::state {
  base::Mutex mu;
  Peak peak GUARDED_BY(mu);
  std::chrono::milliseconds interval;
  PIDSource pid;
  std::jthread gpu;
  std::jthread process;
  bool stopped = false;
  Peak final;

  void sampleGPU(std::stop_token stop) {
    watchGPU(stop, interval, [this](const gpuSample& s) {
      base::MutexLock lock(&mu);
      peak.GPUPercent = std::max(peak.GPUPercent, s.loadPercent);
      peak.VRAMMB = std::max(peak.VRAMMB, s.usedMB);
      peak.VRAMTotalMB = std::max(peak.VRAMTotalMB, s.totalMB);
    });
  }

  void sampleProcess(std::stop_token stop) {
    processSampler sampler(interval, platform::LogicalCPUs());
    std::mutex waitMu;
    std::condition_variable_any cv;
    auto start = Clock::now();
    auto next = start + interval;
    while (!stop.stop_requested()) {
      sampleOnce(stop, sampler);
      // A ticker: ticks at every interval from the start; while a sample
      // runs at most one tick waits, later ones are dropped.
      auto now = Clock::now();
      // Moves next past now in whole intervals and samples again without waiting. With 10 ms, next
      // at 10 and now at 35: missed = 25 / 10 + 1 = 3, so next becomes 40.
      if (now >= next) {
        auto missed = (now - next) / interval + 1;
        next += missed * interval;
        continue;
      }
      std::unique_lock<std::mutex> lock(waitMu);
      // The predicate is never true and nobody notifies cv: only the time or the stop token ends
      // this wait, so Stop is quick even with a long interval.
      cv.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) break;
      next += interval;
    }
  }

  void sampleOnce(std::stop_token stop, processSampler& sampler) {
    int p = pid ? pid(stop) : 0;
    if (p <= 0 || stop.stop_requested()) return;
    auto r = readProcess(p);
    if (!r) return;
    // Taken only now, so that a slow source or process read does not hold up the GPU thread.
    base::MutexLock lock(&mu);
    sampler.Record(p, *r, Clock::now(), peak);
  }
};

Watch::Watch(std::chrono::milliseconds interval, PIDSource pid) : s_(std::make_unique<state>()) {
  s_->interval = interval.count() > 0 ? interval : std::chrono::milliseconds(1000);
  s_->pid = std::move(pid);
  state* s = s_.get();
  s_->gpu = std::jthread([s](std::stop_token stop) { s->sampleGPU(stop); });
  s_->process = std::jthread([s](std::stop_token stop) { s->sampleProcess(stop); });
}

Watch::~Watch() {
  if (s_) (void)Stop();
}

Watch::Watch(Watch&&) noexcept = default;
Watch& Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    if (s_) (void)Stop();
    s_ = std::move(o.s_);
  }
  return *this;
}

Peak Watch::Stop() {
  if (!s_) return {};
  if (!s_->stopped) {
    // Both are asked before either is joined, so they wind down side by side.
    s_->gpu.request_stop();
    s_->process.request_stop();
    s_->gpu.join();
    s_->process.join();
    s_->stopped = true;
    base::MutexLock lock(&s_->mu);
    s_->final = s_->peak;
  }
  return s_->final;
}

std::string Text(const Peak& p, std::string_view lang) {
  bool en = lang == "en";
  std::string percent = en ? "%" : " %";
  std::vector<std::string> parts;
  if (p.GPUPercent > 0) parts.push_back(fmt::format("GPU {}{}", p.GPUPercent, percent));
  if (p.VRAMMB > 0) {
    parts.push_back(
        fmt::format("VRAM {} {} {} GB", gigabytes(p.VRAMMB, !en), en ? "of" : "von", gigabytes(p.VRAMTotalMB, !en)));
  }
  if (p.RAMMB > 0) parts.push_back(fmt::format("RAM {} GB", gigabytes(p.RAMMB, !en)));
  if (p.CPUPercent > 0) parts.push_back(fmt::format("CPU {}{}", p.CPUPercent, percent));
  return base::Join(parts, " · ");
}

}  // namespace usage
