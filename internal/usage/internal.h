// The samplers of a watch, exposed for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "usage/usage.h"

namespace usage {

struct gpuSample {
  long long loadPercent = 0;
  long long usedMB = 0;
  long long totalMB = 0;
};

// parseNvidia reads one line of nvidia-smi's "utilization.gpu,memory.used,
// memory.total" CSV: exactly three comma-separated values, each a decimal
// integer or else 0 ("[N/A]"); nullopt unless the total is above 0.
std::optional<gpuSample> parseNvidia(std::string_view line);

// watchGPU runs one looping nvidia-smi for GPU 0 and reports each valid line
// until stop, when the tool's process group is killed and the tool reaped.
// Without the tool it returns at once.
void watchGPU(std::stop_token stop, std::chrono::milliseconds interval,
              const std::function<void(const gpuSample&)>& report);

struct processReading {
  long long ramMB = 0;    // resident memory, MiB rounded down
  uint64_t cpuNanos = 0;  // processor time used so far
};

base::Result<processReading> readProcess(int pid);

// processSampler turns readings into peaks: memory from every reading, the
// processor share from two readings of one PID more than half an interval
// apart.
class processSampler {
 public:
  processSampler(std::chrono::nanoseconds interval, int cpus) : interval_(interval), cpus_(cpus) {}

  // Record folds a reading taken at the time into the peak.
  void Record(int pid, const processReading& r, std::chrono::steady_clock::time_point at, Peak& peak);

 private:
  std::chrono::nanoseconds interval_;
  int cpus_;
  int lastPID_ = 0;
  uint64_t lastCPU_ = 0;
  std::chrono::steady_clock::time_point lastAt_{};
};

}  // namespace usage
