/*
 * Checks the summary text, the line parser, the share arithmetic and whole watches. The first
 * tests run tables of cases through functions that need no thread; the later ones start watches or
 * the GPU sampler against a fake nvidia-smi, or with no tool on PATH. Environment variables steer
 * the fake and must be set before the sampler starts, since it spawns the tool at once. The fake
 * reports through files and the PID sources through atomics, so a test polls with WaitFor until
 * enough has happened, then stops and checks the peaks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/procinfo.h"
#include "testutil/testutil.h"
#include "usage/internal.h"
#include "usage/usage.h"

namespace usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WaitFor;

// The numbers of a Peak stand in field order: GPU load, VRAM used, VRAM size, RAM, processor
// share. 3482 MiB / 1024 = 3.4004 shows as 3.4, and 700 MiB as 0.7.
TEST(Text, Summary) {
  struct Case {
    const char* name;
    Peak peak;
    std::string lang, want;
  } cases[] = {
      {"nothing measured, German", {}, "de", ""},
      {"nothing measured, English", {}, "en", ""},
      {"all parts, German",
       {97, 10445, 12288, 3482, 12},
       "de",
       "GPU 97 % · VRAM 10,2 von 12,0 GB · RAM 3,4 GB · CPU 12 %"},
      {"all parts, English",
       {97, 10445, 12288, 3482, 12},
       "en",
       "GPU 97% · VRAM 10.2 of 12.0 GB · RAM 3.4 GB · CPU 12%"},
      {"process parts only", {0, 0, 0, 3482, 12}, "de", "RAM 3,4 GB · CPU 12 %"},
      {"EN in capitals is German", {0, 0, 0, 0, 5}, "EN", "CPU 5 %"},
      {"empty language is German", {0, 0, 0, 0, 5}, "", "CPU 5 %"},
      {"small VRAM, German", {0, 512, 8192, 0, 0}, "de", "VRAM 0,5 von 8,0 GB"},
      {"small VRAM, English", {0, 512, 8192, 0, 0}, "en", "VRAM 0.5 of 8.0 GB"},
      {"GPU load without memory", {40, 0, 8192, 0, 0}, "en", "GPU 40%"},
      {"no processor share", {0, 0, 0, 700, 0}, "en", "RAM 0.7 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.peak, c.lang), c.want);
  }
}

// A field that is no number reads as 0, so only the count of fields and the total decide whether a
// line is valid.
TEST(ParseNvidia, Lines) {
  struct Case {
    const char* line;
    std::optional<gpuSample> want;
  } cases[] = {
      {"35, 1024, 24576", gpuSample{35, 1024, 24576}},
      {"97,10445,12288", gpuSample{97, 10445, 12288}},
      {"[N/A], 1024, 8192", gpuSample{0, 1024, 8192}},  // load not available
      {"[Not Supported], [N/A], 8192", gpuSample{0, 0, 8192}},
      {"35, 1024, 0", std::nullopt},  // no memory size
      {"35, 1024, [N/A]", std::nullopt},
      {"35, 1024", std::nullopt},
      {"35, 1024, 8192, 1", std::nullopt},
      {"", std::nullopt},
      {"No devices were found", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseNvidia(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, as the assertion above has shown, so there are no fields to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->loadPercent, c.want->loadPercent);
    EXPECT_EQ(got->usedMB, c.want->usedMB);
    EXPECT_EQ(got->totalMB, c.want->totalMB);
  }
}

// Hands Record made-up times, so the test never sleeps and the shares come out exactly.
TEST(ProcessSampler, SharesFromPairsOfOnePID) {
  using Clock = std::chrono::steady_clock;
  constexpr uint64_t kSecond = 1000000000;
  struct Reading {
    int pid;
    long long ramMB;
    uint64_t cpuNanos;
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* name;
    int cpus;
    std::vector<Reading> readings;
    long long wantRAM, wantCPU;
  } cases[] = {
      {"the first reading gives memory only", 4, {{7, 512, 5 * kSecond, 0ms}}, 512, 0},
      {"half a processor of four, rounded up from 12.5",
       4,
       {{7, 512, 5 * kSecond, 0ms}, {7, 300, 5 * kSecond + kSecond / 2, 1000ms}},
       512,
       13},
      {"a lower share later keeps the peak",
       4,
       {{7, 512, 5 * kSecond, 0ms},
        {7, 300, 5 * kSecond + kSecond / 2, 1000ms},
        {7, 300, 5 * kSecond + kSecond / 2 + kSecond / 25, 2000ms}},
       512,
       13},
      {"above 100 is recorded as 100", 1, {{7, 1, 0, 0ms}, {7, 1, 3 * kSecond, 1000ms}}, 1, 100},
      {"readings closer than half an interval give no share", 1, {{7, 1, 0, 0ms}, {7, 1, kSecond / 4, 400ms}}, 1, 0},
      {"the next pair starts at the close reading",
       1,
       {{7, 1, 0, 0ms}, {7, 1, kSecond / 4, 400ms}, {7, 1, kSecond / 2, 1000ms}},
       1,
       42},
      {"a new PID records memory but no share", 1, {{7, 100, 0, 0ms}, {8, 900, 50 * kSecond, 1000ms}}, 900, 0},
      {"a new PID starts the pair anew",
       1,
       {{7, 100, 0, 0ms}, {8, 900, 50 * kSecond, 1000ms}, {8, 900, 50 * kSecond + kSecond / 10, 2000ms}},
       900,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an interval of 1 s a pair must lie more than 500 ms apart. In the case that starts at
    // the close reading, 0.25 s of processor time over the 600 ms from 400 to 1000 is 41.7
    // percent, recorded as 42.
    processSampler s(1s, c.cpus);
    Peak p;
    // The base of 100 s puts the first reading far from the sampler's initial time, so only the
    // PID check can refuse it a share.
    for (const Reading& r : c.readings)
      s.Record(r.pid, {r.ramMB, r.cpuNanos}, Clock::time_point(100s) + r.at, p);
    EXPECT_EQ(p.RAMMB, c.wantRAM);
    EXPECT_EQ(p.CPUPercent, c.wantCPU);
  }
}

// PID 0 and the largest int must come back as errors, not as readings of zero.
TEST(ReadProcess, OwnProcess) {
  auto r = readProcess(::getpid());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->ramMB, 0);
  EXPECT_FALSE(readProcess(0));
  EXPECT_FALSE(readProcess(std::numeric_limits<int>::max()));
}

// The fake nvidia-smi first on PATH, with its knobs cleared.
class WithFakeNvidia : public ::testing::Test {
 protected:
  // PATH already names bin_ here, as the members are built before SetUp runs. It names nothing
  // else, so a real nvidia-smi on the machine cannot be found.
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_symlink(testutil::FakesDir() / "nvidia-smi", bin_ / "nvidia-smi");
  }
  // Counts line ends, so a line without its newline does not count yet.
  size_t runs() {
    std::string text = testutil::ReadAll(runs_);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  size_t samplesPrinted() {
    std::string text = testutil::ReadAll(samples_);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The order of the members matters: the paths are built from tmp_ and the variables from the
  // paths. Destruction runs backwards, so the ScopedEnv members go before the directory they point
  // into.
  TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path runs_ = tmp_ / "runs";
  fs::path samples_ = tmp_ / "samples";
  ScopedEnv path_{"PATH", bin_.string()};
  ScopedEnv count_{"FAKE_NVSMI_COUNT_FILE", runs_.string()};
  ScopedEnv sampleLog_{"FAKE_NVSMI_SAMPLE_LOG", samples_.string()};
  ScopedEnv samplesKnob_{"FAKE_NVSMI_SAMPLES", std::nullopt};
  ScopedEnv memory_{"FAKE_NVSMI_MEMORY", std::nullopt};
  ScopedEnv hang_{"FAKE_NVSMI_HANG", std::nullopt};
  ScopedEnv fail_{"FAKE_NVSMI_FAIL", std::nullopt};
};

TEST_F(WithFakeNvidia, OneLoopingToolReportsEveryPeriod) {
  ScopedEnv samples("FAKE_NVSMI_SAMPLES", "35,1024;[N/A],2048;97,10445");
  ScopedEnv memory("FAKE_NVSMI_MEMORY", "12288;8192");  // two GPUs: only GPU 0 is asked
  std::mutex mu;
  std::vector<gpuSample> got;
  // Declared after mu and got: when an assertion returns early, the jthread's destructor stops and
  // joins the sampler while both still exist.
  std::jthread sampler([&](std::stop_token stop) {
    watchGPU(stop, 5ms, [&](const gpuSample& s) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(s);
    });
  });
  // Four reports are one more than the fake's list has, which shows that the tool keeps looping.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return got.size() >= 4;
  }));
  sampler.request_stop();
  sampler.join();
  EXPECT_EQ(runs(), 1u);
  EXPECT_THAT(testutil::ReadAll(runs_),
              testing::HasSubstr("nvidia-smi -i 0 --query-gpu=utilization.gpu,memory.used,memory.total "
                                 "--format=csv,noheader,nounits --loop-ms=5\n"));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0].loadPercent, 35);
  EXPECT_EQ(got[1].loadPercent, 0);
  EXPECT_EQ(got[1].usedMB, 2048);
  EXPECT_EQ(got[2].usedMB, 10445);
  EXPECT_EQ(got[3].loadPercent, 97);  // the last sample repeats
  // 12288 is the first GPU's memory; 8192 here would mean that the second one was asked.
  for (auto& s : got)
    EXPECT_EQ(s.totalMB, 12288);
}

TEST_F(WithFakeNvidia, StopKillsTheToolsWholeGroup) {
  // The fake prints nothing and leaves a forked child holding its output
  // open: only killing the process group ends the sampler's read.
  ScopedEnv hang("FAKE_NVSMI_HANG", "1");
  // The hour also puts the process sampler into a long wait, from which Stop has to wake it.
  Watch watch(1h, [](std::stop_token) { return 0; });
  // Without this wait the stop could come before the tool was started, and the test would prove
  // nothing about the kill.
  ASSERT_TRUE(WaitFor([&] { return runs() == 1; }));
  Peak p = watch.Stop();
  EXPECT_EQ(p.GPUPercent, 0);
  EXPECT_EQ(Text(p, "de"), "");
}

TEST_F(WithFakeNvidia, WatchKeepsThePeaks) {
  // The highest values stand in the middle, so the last sample, 50 and 2048, would show up if it
  // replaced the peak.
  ScopedEnv samples("FAKE_NVSMI_SAMPLES", "35,1024;97,10445;50,2048");
  ScopedEnv memory("FAKE_NVSMI_MEMORY", "12288");
  // Atomic, because the source runs on the watch's thread, and declared before the watch, so it
  // outlives that thread.
  std::atomic<int> asked{0};
  // A sleepy own process: a share may or may not be measured; memory is.
  Watch watch(10ms, [&](std::stop_token) {
    asked++;
    return static_cast<int>(::getpid());
  });
  // Samples printed but not yet read are enough: what was written stays in the pipe after the kill
  // and is read before its end.
  ASSERT_TRUE(WaitFor([&] { return samplesPrinted() >= 3 && asked >= 2; }));
  Peak p = watch.Stop();
  EXPECT_EQ(p.GPUPercent, 97);
  EXPECT_EQ(p.VRAMMB, 10445);
  EXPECT_EQ(p.VRAMTotalMB, 12288);
  EXPECT_GT(p.RAMMB, 0);
  EXPECT_LE(p.CPUPercent, 100);
  EXPECT_EQ(runs(), 1u);  // one tool for the whole watch
  // Stop hands out the same peaks again; the source is asked no more.
  int before = asked;
  EXPECT_EQ(watch.Stop().VRAMMB, 10445);
  EXPECT_EQ(asked, before);
}

TEST_F(WithFakeNvidia, NothingToMeasure) {
  struct Case {
    const char* name;
    std::optional<std::string> fail;
    bool onPath;
  } cases[] = {
      {"no NVIDIA tool", std::nullopt, false},
      {"the driver fails", "9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv fail("FAKE_NVSMI_FAIL", c.fail);
    // The fixture never creates the directory "empty", so the lookup of the tool fails.
    ScopedEnv path("PATH", c.onPath ? bin_.string() : (tmp_ / "empty").string());
    std::atomic<int> asked{0};
    Watch watch(5ms, [&](std::stop_token) {
      asked++;
      return 0;  // no model loaded
    });
    // Three calls show that the process sampler goes on ticking whatever becomes of the GPU
    // thread.
    ASSERT_TRUE(WaitFor([&] { return asked >= 3; }));
    Peak p = watch.Stop();
    EXPECT_EQ(Text(p, "en"), "");
  }
}

// The first sample is taken at once and the second would be due in an hour, so there is one
// reading: enough for memory, but no pair for a share.
TEST(Watch, ShortJobGivesMemoryButNoShare) {
  ScopedEnv path("PATH", "/nonexistent");
  std::atomic<int> asked{0};
  Watch watch(1h, [&](std::stop_token) {
    asked++;
    return static_cast<int>(::getpid());
  });
  ASSERT_TRUE(WaitFor([&] { return asked >= 1; }));
  Peak p = watch.Stop();
  EXPECT_EQ(asked, 1);
  EXPECT_GT(p.RAMMB, 0);
  EXPECT_EQ(p.CPUPercent, 0);
}

TEST(Watch, SlowSourceGivesUpAtStop) {
  ScopedEnv path("PATH", "/nonexistent");
  std::atomic<bool> entered{false};
  Watch watch(10ms, [&](std::stop_token stop) {
    entered = true;
    // Stands for the status call: it ends when the watch stops.
    std::mutex mu;
    // This wait ends only on the stop request, since the predicate is never true and nobody
    // notifies.
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, stop, [] { return false; });
    // A usable PID on purpose: it has to be dropped because of the stop, not because it names no
    // process.
    return static_cast<int>(::getpid());
  });
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  Peak p = watch.Stop();
  EXPECT_EQ(p.RAMMB, 0);  // the answer came after the stop and was not used
}

}  // namespace
}  // namespace usage
