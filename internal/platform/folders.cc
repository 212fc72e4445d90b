/*
 * Finds folders from environment variables and the system, answering nullopt when a source gives
 * nothing usable.
 */
#include "platform/folders.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

std::optional<fs::path> envDir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  // A relative value counts as unset, so with HOME at /home/someone an XDG_CACHE_HOME of
  // relative/c yields /home/someone/.cache.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<fs::path> HomeDir() {
  const char* v = std::getenv("HOME");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> UserCacheDir() {
  if (auto d = envDir("XDG_CACHE_HOME")) return d;
  if (auto h = HomeDir()) return *h / ".cache";
  return std::nullopt;
}

std::optional<fs::path> UserConfigDir() {
  if (auto d = envDir("XDG_CONFIG_HOME")) return d;
  if (auto h = HomeDir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> ExecutablePath() {
  std::error_code ec;
  // Linux adds " (deleted)" to this link's text once the running program's file is removed, so the
  // path may name no file.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> WorkingDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace platform
