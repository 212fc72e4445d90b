// The hand-off files (server PID, engine PID, engine address) and the
// recognition of an engine process left from another run.
#include <climits>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "config/engine.h"
#include "engine/engine.h"
#include "platform/folders.h"
#include "platform/probes.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// handOffDir gives VelkSd of the per-user cache folder, made when missing.
std::optional<fs::path> handOffDir() {
  // A missing cache folder gives nullopt, and handOffFile then turns to the working folder.
  auto cache = platform::UserCacheDir();
  if (!cache) return std::nullopt;
  fs::path dir = *cache / "VelkSd";
  std::error_code ec;
  // The mode is set only on a folder made here, so an existing one keeps the rights its owner gave
  // it. The explicit call is needed because create_directories applies the umask. Errors stay in
  // ec and the path is returned all the same, so a failure shows up at the later read or write.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms(0755), ec);
  }
  return dir;
}

fs::path handOffFile(const char* name) {
  auto dir = handOffDir();
  return dir ? *dir / name : fs::path(name);
}

// Returns 0 for "no PID": a missing file, text that is no number, a negative value or one beyond
// INT_MAX. For example, 99999999999 parses as 64 bits but would not survive the cast to int.
int readPIDFile(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return 0;
  long long pid = 0;
  if (!base::ParseInt64(base::TrimSpace(*text), pid) || pid < 0 || pid > INT_MAX) return 0;
  return static_cast<int>(pid);
}

base::Status writePIDFile(const fs::path& path, int pid) {
  return base::WriteFileAtomic(path, std::to_string(pid), fs::perms(0644));
}

void removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

fs::path ServerPIDPath() {
  return handOffFile(".velksd-server.pid");
}

int ReadServerPID() {
  return readPIDFile(ServerPIDPath());
}

base::Status WriteServerPID(int pid) {
  return writePIDFile(ServerPIDPath(), pid);
}

void RemoveServerPID() {
  removeFile(ServerPIDPath());
}

fs::path EnginePIDPath() {
  return handOffFile(".velksd-engine.pid");
}

void WriteEnginePID(int pid) {
  (void)writePIDFile(EnginePIDPath(), pid);
}

int ReadEnginePID() {
  return readPIDFile(EnginePIDPath());
}

void RemoveEnginePID() {
  removeFile(EnginePIDPath());
}

// Unlike the PID paths, this lookup makes no folder; WriteEngineURL does that before it writes.
fs::path EngineURLPath() {
  if (auto cache = platform::UserCacheDir()) return *cache / "VelkSd" / "engine.url";
  return ".velksd-engine.url";
}

base::Status WriteEngineURL(const std::string& address) {
  fs::path path = EngineURLPath();
  // The fallback name has no parent, and create_directories would fail on an empty path.
  if (fs::path dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Error("mkdir " + dir.string() + ": " + base::ErrnoText(ec.value()));
  }
  return base::WriteFileAtomic(path, address + "\n", fs::perms(0644));
}

// An empty string means no address. Trimming drops the newline that WriteEngineURL appends.
std::string ReadEngineURL() {
  auto data = base::ReadFile(EngineURLPath());
  if (!data) return "";
  return std::string(base::TrimSpace(*data));
}

void RemoveEngineURL() {
  removeFile(EngineURLPath());
}

void RemoveHandOffFiles() {
  RemoveEnginePID();
  RemoveServerPID();
  RemoveEngineURL();
}

// Both backends are listed, so an engine started with either one can be recognized.
std::vector<std::string> Programs(const config::Settings& settings) {
  std::vector<std::string> out;
  for (const char* backend : {"cuda", "vulkan"})
    out.push_back(config::EngineBinary(settings.SDBinaryPath, backend, "sd-server"));
  return out;
}

bool IsEngineProcess(int pid, const std::vector<std::string>& programs) {
  // The exact name: velksd-server, the server itself, contains "sd-server".
  return platform::ProcessAlive(pid) &&
         platform::RunsProgram(pid, platform::ExeName("sd-server"), {programs.begin(), programs.end()});
}

}  // namespace engine
