/*
 * Chooses a backend and a profile for the machine by running outside probes. nvidiaVRAMMB yields
 * memory or an error, and an error of whatever kind counts as no NVIDIA GPU. DetectProfile uses
 * that one reading for both the backend and the memory budget passed to pickProfile.
 */
#include "config/detect.h"

#include "base/duration.h"
#include "base/strings.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace config {
namespace {

// backendFor decides from one nvidia-smi reading, so a detection asks the
// tool once however many answers it needs from it.
std::string backendFor(bool nvidia, const fs::path& engineDir, const DetectLimits& limits) {
  if (nvidia) return "cuda";
  // The Vulkan probe runs only after NVIDIA is ruled out.
  if (!vulkanDevice(engineDir, limits.vulkanProbe).empty()) return "vulkan";
  return "cpu";
}

}  // namespace

base::Result<long long> nvidiaVRAMMB(std::chrono::milliseconds limit) {
  auto program = platform::LookPath(platform::ExeName("nvidia-smi"));
  if (!program) return program.error();
  platform::RunOptions opt;
  opt.argv = {program->string(), "--query-gpu=memory.total", "--format=csv,noheader,nounits"};
  opt.limit = limit;
  auto run = platform::RunCaptured(opt);
  if (!run) return run.error();
  // A hanging driver query must not hold up detection: no answer in time
  // counts as no NVIDIA GPU.
  if (run->timedOut) {
    return base::KindErrorf(base::ErrorKind::Timeout, "nvidia-smi: no answer within {}", base::FormatDuration(limit));
  }
  if (!run->status.Success()) return base::Errorf("nvidia-smi: {}", run->status.String());
  std::string_view out = base::TrimSpace(run->output);
  // With several GPUs the first line counts. Without a line break find gives npos and substr takes
  // the whole text.
  std::string_view first = base::TrimSpace(out.substr(0, out.find('\n')));
  long long mib = 0;
  if (!base::ParseInt64(first, mib)) return base::Errorf("nvidia-smi: unexpected output {}", base::Quote(first));
  return mib;
}

std::string DetectBackend(const fs::path& engineDir, const DetectLimits& limits) {
  return backendFor(nvidiaVRAMMB(limits.nvidiaSMI).has_value(), engineDir, limits);
}

std::string DetectProfile(const std::vector<Profile>& profiles, const fs::path& engineDir, const DetectLimits& limits) {
  auto vram = nvidiaVRAMMB(limits.nvidiaSMI);
  std::string backend = backendFor(vram.has_value(), engineDir, limits);
  // MiB to GiB: 8192 becomes 8.0. A budget of 0 means unknown.
  double budget = vram ? static_cast<double>(*vram) / 1024.0 : 0;
  return pickProfile(profiles, backend, budget);
}

double profileBudget(const Profile& p) {
  return p.Memory.VRAMGB > 0 ? p.Memory.VRAMGB : p.Memory.RAMGB;
}

// Takes the largest need within the budget, else the smallest: needs 6, 7.5 and 12 give 7.5 for
// budget 8, and 6 for budget 4 or 0. On a tie the earlier profile stays; no profile for the
// backend gives "".
std::string pickProfile(const std::vector<Profile>& profiles, const std::string& backend, double budgetGB) {
  const Profile* smallest = nullptr;
  const Profile* best = nullptr;
  for (const Profile& p : profiles) {
    if (p.Backend != backend) continue;
    double need = profileBudget(p);
    if (smallest == nullptr || need < profileBudget(*smallest)) smallest = &p;
    if (budgetGB > 0 && need <= budgetGB && (best == nullptr || need > profileBudget(*best))) best = &p;
  }
  if (best != nullptr) return best->ID;
  if (smallest != nullptr) return smallest->ID;
  return "";
}

}  // namespace config
