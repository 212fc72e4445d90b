#include "platform/procinfo.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// executableLink gives the path behind /proc/<pid>/exe without the
// " (deleted)" mark of a replaced file; empty when it cannot be read.
fs::path executableLink(int pid) {
  std::error_code ec;
  std::string target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).string();
  if (ec) return {};
  const std::string deleted = " (deleted)";
  if (base::EndsWith(target, deleted)) target.resize(target.size() - deleted.size());
  return target;
}

}  // namespace

std::string ProcessProgramName(int pid) {
  if (pid <= 0) return "";
  fs::path dir = fs::path("/proc") / std::to_string(pid);
  if (fs::path exe = executableLink(pid); !exe.empty()) return exe.filename().string();
  auto cmdline = base::ReadFile(dir / "cmdline");
  if (!cmdline || cmdline->empty()) return "";
  std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  return fs::path(argv0).filename().string();
}

bool ProcessRunsFile(int pid, const fs::path& program) {
  if (pid <= 0 || program.empty()) return false;
  fs::path exe = fs::path("/proc") / std::to_string(pid) / "exe";
  struct stat running {};
  struct stat file {};
  if (stat(exe.c_str(), &running) == 0 && stat(program.c_str(), &file) == 0 && running.st_dev == file.st_dev &&
      running.st_ino == file.st_ino) {
    return true;
  }
  // A file replaced since the process started has a new inode; its path
  // still tells.
  fs::path target = executableLink(pid);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(program, ec);
  return !target.empty() && !ec && target == resolved;
}

}  // namespace platform
