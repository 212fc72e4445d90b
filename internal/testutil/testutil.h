// Test helpers shared by the unit and program tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace testutil {

namespace fs = std::filesystem;

// TempDir makes a fresh folder and removes it with everything inside.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Write creates parent folders and writes the file.
  fs::path Write(const std::string& rel, const std::string& content) const;

 private:
  fs::path path_;
};

// ScopedEnv sets (or, with nullopt, unsets) a variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// WaitFor polls cond until it holds or the limit runs out; true when it held.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string ReadAll(const fs::path& p);

// WaitListening waits until a TCP connection to 127.0.0.1:port is accepted:
// a server that printed its start-up lines may not have bound its port yet.
bool WaitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

// HeldPort keeps a TCP listener on 127.0.0.1 open until it is destroyed, for
// tests of what happens when a port is taken. Port 0: one the kernel picks.
class HeldPort {
 public:
  explicit HeldPort(int port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// ExiftoolProvenance gives the provenance fields of a PNG file as exiftool
// reads them, in raw form: DigitalSourceType, AISystemUsed, CreatorTool and
// Software. Null when exiftool is missing (scripts/install-deps installs it)
// or fails.
base::Json ExiftoolProvenance(const fs::path& png);

// The build's folder of the fake engine programs and tools.
// LogCapture takes the standard log lines (prefix included) while it lives,
// from any thread, and gives the log back to standard error when it goes.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const;
  // Count gives the number of lines that contain the text.
  size_t Count(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline fs::path FakesDir() {
  return fs::path(VELK_BINARY_DIR) / "fakes";
}
inline fs::path SourceDir() {
  return fs::path(VELK_SOURCE_DIR);
}
inline fs::path BinDir() {
  return fs::path(VELK_BINARY_DIR) / "bin";
}

}  // namespace testutil
