/*
 * Answers questions about processes by number through signal 0 and /proc, and kills one on
 * request.
 */
#include "platform/probes.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "platform/procinfo.h"

namespace platform {

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests the number; EPERM means the process exists but may
  // not be signalled.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto read = base::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  std::string stat = read ? *read : std::string();
  // The program name may itself contain ')', so the last one counts: "7 (a) b) S 1" gives state S.
  size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size()) {
    char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  return true;
}

bool RunsProgram(int pid, const std::string& name, const std::vector<std::string>& programs) {
  if (pid <= 0 || pid == ::getpid()) return false;
  if (ProcessProgramName(pid) == name) return true;
  for (const std::string& p : programs) {
    if (ProcessRunsFile(pid, p)) return true;
  }
  return false;
}

base::Status TerminateProcess(int pid) {
  if (pid <= 0) return base::Errorf("terminating process {}: invalid process id", pid);
  if (::kill(pid, SIGKILL) != 0) return base::Errorf("terminating process {}: {}", pid, base::ErrnoText(errno));
  return base::Ok();
}

}  // namespace platform
