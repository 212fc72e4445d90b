// usage samples how hard the machine works while the control panel waits for
// an image or a video, and keeps the peaks: load and memory of the first
// NVIDIA GPU (one looping nvidia-smi per watch) and the memory and processor
// share of the engine process. The peaks become one short text that the page
// shows beside the result and the saved record keeps.
//
//   usage::Watch watch(std::chrono::seconds(1), [this](std::stop_token stop) {
//     return enginePID(stop);  // the engine's PID from the server's status, 0 if none
//   });
//   auto result = postTheRequest();  // also when it fails or is cancelled:
//   std::string text = usage::Text(watch.Stop(), req.lang);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace usage {

// Peak holds the highest values seen during one watch, all 0 at its start.
struct Peak {
  long long GPUPercent = 0;   // load of GPU 0, percent
  long long VRAMMB = 0;       // memory in use on GPU 0 by all programs, MiB
  long long VRAMTotalMB = 0;  // memory size of GPU 0, MiB
  long long RAMMB = 0;        // memory of the watched process, MiB
  long long CPUPercent = 0;   // processor share of the watched process, percent of all logical processors
};

// PIDSource gives the process to watch now; 0 or less: none at this moment.
// It runs on the watch's own thread, one call per sample, and gets the
// watch's stop token so that a slow source (an HTTP call) can give up when
// the watch stops.
using PIDSource = std::function<int(std::stop_token)>;

class Watch {
 public:
  // Watch starts both samplers at once: nvidia-smi (when it is on PATH)
  // reporting every interval, and the process sampler, which reads the
  // process at once and then at every interval (0 or less: 1 s).
  Watch(std::chrono::milliseconds interval, PIDSource pid);
  // Destroying a watch that was not stopped stops it.
  ~Watch();
  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stop ends the watch: nvidia-smi is killed with its process group and
  // reaped, both samplers end, and the peaks come back. It does not wait for
  // a sample period. Later calls give the same peaks.
  Peak Stop();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Text gives the summary of the peaks, English when lang is exactly "en",
// else German: "GPU 97 % · VRAM 10,2 von 12,0 GB · RAM 3,4 GB · CPU 12 %",
// each part only when its value is above 0; empty when nothing was measured.
std::string Text(const Peak& p, std::string_view lang);

}  // namespace usage
