/*
 * Finds the GPU that the Vulkan build of the engine sees by running its command-line tool with a
 * device listing and reading the text. The empty string stands for no usable device as well as for
 * a missing tool or a failed run.
 */
#include "base/strings.h"
#include "config/detect.h"
#include "config/engine.h"
#include "platform/process.h"

namespace config {

std::string vulkanDevice(const fs::path& engineDir, std::chrono::milliseconds limit) {
  if (engineDir.empty()) return "";
  std::string probe = exeName((engineDir / "vulkan" / "sd-cli").string());
  std::error_code ec;
  if (!fs::exists(probe, ec)) return "";
  platform::RunOptions opt;
  opt.argv = {probe, "--list-devices"};
  opt.dir = EngineWorkDir(probe, "vulkan");
  opt.err = platform::Stdio::SameAsStdout();
  opt.limit = limit;
  auto run = platform::RunCaptured(opt);
  if (!run || !run->Success()) return "";
  return parseVulkanDevice(run->output);
}

std::string parseVulkanDevice(std::string_view output) {
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // With "Vulkan0", a tab and "Some GPU", the part before the tab passes and "Some GPU" becomes
    // the name.
    if (!base::StartsWith(line.substr(0, tab), "Vulkan")) continue;
    std::string name(base::TrimSpace(line.substr(tab + 1)));
    // Software renderers are no reason to pick the Vulkan build.
    std::string lower = base::ToLower(name);
    if (lower.find("llvmpipe") == std::string::npos && lower.find("basic render") == std::string::npos) return name;
  }
  return "";
}

}  // namespace config
