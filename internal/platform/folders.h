// Folders the platform knows: per-user cache and configuration folders, the
// home folder, the running program and the working folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

namespace fs = std::filesystem;

// The executable suffix of this platform ("" here, ".exe" on Windows). Every
// program path built from a folder and a program name goes through ExeName.
inline constexpr const char* kExeSuffix = "";
inline std::string ExeName(const std::string& base) {
  return base + kExeSuffix;
}

// UserCacheDir: $XDG_CACHE_HOME when set and absolute, else $HOME/.cache.
std::optional<fs::path> UserCacheDir();
// UserConfigDir: $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
std::optional<fs::path> UserConfigDir();
// HomeDir: $HOME when set and not empty.
std::optional<fs::path> HomeDir();
// ExecutablePath: the running program's own path.
std::optional<fs::path> ExecutablePath();
// WorkingDir: the current working folder.
std::optional<fs::path> WorkingDir();

}  // namespace platform
