#include "platform/procinfo.h"

#include <sys/stat.h>
#include <unistd.h>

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

base::Result<ProcessUsage> ReadProcessUsage(int pid) {
  if (pid <= 0) return base::Errorf("process {}: no such process", pid);
  fs::path dir = fs::path("/proc") / std::to_string(pid);
  auto stat = base::ReadFile(dir / "stat");
  if (!stat) return base::Wrap(stat.error(), "process {}", pid);
  auto statm = base::ReadFile(dir / "statm");
  if (!statm) return base::Wrap(statm.error(), "process {}", pid);

  // The program name in parentheses may hold blanks and ")": the fields
  // start after the last ")". From there: state, ppid, ... utime is the
  // twelfth, stime the thirteenth.
  size_t close = stat->rfind(')');
  std::vector<std::string> fields =
      close == std::string::npos ? std::vector<std::string>{} : base::Fields(std::string_view(*stat).substr(close + 1));
  std::vector<std::string> pages = base::Fields(*statm);
  long long utime = 0, stime = 0, resident = 0;
  if (fields.size() < 13 || !base::ParseInt64(fields[11], utime) || !base::ParseInt64(fields[12], stime) ||
      pages.size() < 2 || !base::ParseInt64(pages[1], resident) || utime < 0 || stime < 0 || resident < 0) {
    return base::Errorf("process {}: unexpected /proc contents", pid);
  }
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  ProcessUsage u;
  u.residentBytes = static_cast<uint64_t>(resident) * static_cast<uint64_t>(page > 0 ? page : 4096);
  u.cpuNanos = static_cast<uint64_t>(utime + stime) * (1000000000ULL / static_cast<uint64_t>(ticks > 0 ? ticks : 100));
  return u;
}

int LogicalCPUs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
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
