// Which backend and hardware profile fit this machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/settings.h"

namespace config {

namespace fs = std::filesystem;

// Time limits of the detection probes; a probe killed at its limit counts as
// "no such hardware". Tests shorten them.
struct DetectLimits {
  std::chrono::milliseconds nvidiaSMI{10000};
  std::chrono::milliseconds vulkanProbe{20000};
};

// DetectBackend gives "cuda", "vulkan" or "cpu" for the engine folder (the
// folder of the CUDA build with its subfolder vulkan). Never fails.
std::string DetectBackend(const fs::path& engineDir, const DetectLimits& limits = {});

// DetectProfile gives the id of the profile that fits the detected backend and
// the card's memory, or the empty text when no profile has that backend.
// nvidia-smi runs once for both the backend and the memory budget.
std::string DetectProfile(const std::vector<Profile>& profiles, const fs::path& engineDir,
                          const DetectLimits& limits = {});

// Internal, exposed for tests.

// nvidiaVRAMMB gives the memory of the first NVIDIA GPU in MiB.
base::Result<long long> nvidiaVRAMMB(std::chrono::milliseconds limit);
// profileBudget: vram_gb when above 0, else ram_gb.
double profileBudget(const Profile& p);
// pickProfile: among the profiles of the backend, the largest need within the
// budget (only when budget > 0), else the smallest need; earlier wins ties.
std::string pickProfile(const std::vector<Profile>& profiles, const std::string& backend, double budgetGB);
// vulkanDevice runs the Vulkan build's sd-cli --list-devices and names the
// first hardware Vulkan device, or gives the empty text.
std::string vulkanDevice(const fs::path& engineDir, std::chrono::milliseconds limit);
std::string parseVulkanDevice(std::string_view output);

}  // namespace config
