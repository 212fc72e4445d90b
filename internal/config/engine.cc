/*
 * Works out where the engine programs lie and which folder they run in, and reserves a port for
 * the engine. The paths are derived from the configured sd-cli path by text alone, and only the
 * Vulkan build gets its own subfolder and working folder.
 */
#include "config/engine.h"

#include "base/strings.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/ports.h"

namespace config {
namespace {

// dirOf and joinClean give the folder and the joined path in cleaned form,
// so "bin/sd-cli" and "./bin/sd-cli" lead to the same engine path.
std::string dirOf(const std::string& path) {
  // A bare "sd-cli" has no parent; "." stands for it, since an empty folder would make joinClean
  // build a path from the root.
  std::string parent = fs::path(path).parent_path().string();
  return cleanPath(parent.empty() ? "." : parent);
}

std::string joinClean(const std::string& dir, const std::string& a, const std::string& b = "") {
  std::string p = dir + "/" + a;
  if (!b.empty()) p += "/" + b;
  return cleanPath(p);
}

}  // namespace

std::string exeName(const std::string& path) {
  std::string suffix = platform::kExeSuffix;
  if (suffix.empty()) return path;
  if (path.size() > suffix.size() && base::EqualFold(path.substr(path.size() - suffix.size()), suffix)) return path;
  return path + suffix;
}

std::string AbsPath(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  return cleanPath(abs.string());
}

std::string EngineBinary(const std::string& sdBinaryPath, const std::string& backend, const std::string& name) {
  if (backend == "vulkan") return exeName(joinClean(dirOf(sdBinaryPath), "vulkan", name));
  // Returned as configured, neither cleaned nor given a suffix.
  if (name == "sd-cli") return sdBinaryPath;
  return exeName(joinClean(dirOf(sdBinaryPath), name));
}

std::string EngineWorkDir(const std::string& program, const std::string& backend) {
  if (backend != "vulkan") return "";
  return dirOf(AbsPath(program));
}

bool portFree(int port) {
  return platform::PortFree(port);
}

base::Result<platform::PortReservation> PickEnginePort(int preferred) {
  if (preferred > 0 && portFree(preferred)) {
    // The port can be taken between the check and the reservation; a failure here falls through to
    // a port the system assigns.
    if (auto held = platform::ReservePort(preferred)) return std::move(*held);
  }
  auto port = platform::ReservePort(0);
  if (!port) return base::Wrap(port.error(), "keinen freien Port gefunden");
  return std::move(*port);
}

}  // namespace config
