#include "platform/prockill.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "platform/pidfd.h"
#include "platform/probes.h"
#include "platform/process.h"

namespace platform {
namespace {

using internal::PidfdOpen;
using internal::PidfdSendSignal;

// What /proc/<pid>/stat tells of a process.
struct statLine {
  char state = '?';
  int ppid = 0;
  unsigned long long start = 0;  // start time since boot: with the number, the process's identity
};

std::optional<statLine> readStat(int pid) {
  auto text = base::ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // The program name in parentheses may hold blanks and ")": the fields
  // start after the last ")". State is the first, the parent the second,
  // the start time the twentieth.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f = base::Fields(std::string_view(*text).substr(close + 1));
  long long ppid = 0, start = 0;
  if (f.size() < 20 || f[0].size() != 1 || !base::ParseInt64(f[1], ppid) || !base::ParseInt64(f[19], start)) {
    return std::nullopt;
  }
  return statLine{f[0][0], static_cast<int>(ppid), static_cast<unsigned long long>(start)};
}

bool ended(char state) {
  return state == 'Z' || state == 'X';
}

// allPIDs lists the numbers of the processes in /proc.
std::vector<int> allPIDs() {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    long long n = 0;
    if (base::ParseInt64(e->d_name, n) && n > 0 && n <= 0x7fffffff) out.push_back(static_cast<int>(n));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

struct procNode {
  int pid;
  statLine stat;
};

// childrenMap reads every process's parent: parent -> children.
std::multimap<int, procNode> childrenMap() {
  std::multimap<int, procNode> m;
  for (int pid : allPIDs()) {
    if (auto st = readStat(pid)) m.emplace(st->ppid, procNode{pid, *st});
  }
  return m;
}

base::Error processError(int pid, int err) {
  return base::Error("process " + std::to_string(pid) + ": " + base::ErrnoText(err),
                     err == ESRCH ? base::ErrorKind::NotFound : base::ErrorKind::Generic);
}

base::Error notToKill(int pid) {
  return base::Error("process " + std::to_string(pid) + ": not a process to kill", base::ErrorKind::Invalid);
}

base::Error noSuchProcess(int pid) {
  return processError(pid, ESRCH);
}

// A member of a tree being ended: its pidfd, opened while /proc still showed
// the same start time, names it for good.
struct member {
  int pid;
  Fd pidfd;
};

// hold opens a pidfd on the process and stops it, unless its number now
// names another process than the one seen (its start time changed) or it
// may not be signalled.
std::optional<member> hold(int pid, unsigned long long start) {
  Fd fd(PidfdOpen(pid));
  if (!fd) return std::nullopt;
  auto now = readStat(pid);
  if (!now || now->start != start) {
    errno = ESRCH;
    return std::nullopt;
  }
  if (PidfdSendSignal(fd.get(), SIGSTOP, 0) != 0) return std::nullopt;
  return member{pid, std::move(fd)};
}

std::string lastLine(std::string_view text) {
  auto lines = base::Split(std::string(base::TrimSpace(text)), "\n");
  return lines.empty() ? "" : std::string(base::TrimSpace(lines.back()));
}

}  // namespace

std::vector<int> ProcessTree(int pid) {
  std::vector<int> out;
  if (pid <= 0 || !readStat(pid)) return out;
  auto children = childrenMap();
  out.push_back(pid);
  for (size_t i = 0; i < out.size(); i++) {
    auto [from, to] = children.equal_range(out[i]);
    for (auto it = from; it != to; ++it)
      out.push_back(it->second.pid);
  }
  return out;
}

base::Status KillProcessTree(int pid, std::chrono::milliseconds wait) {
  if (pid <= 1 || pid == ::getpid()) {
    return notToKill(pid);
  }
  auto rootStat = readStat(pid);
  if (!rootStat || ended(rootStat->state)) return noSuchProcess(pid);
  auto root = hold(pid, rootStat->start);
  if (!root) return errno == EPERM ? processError(pid, EPERM) : noSuchProcess(pid);
  std::vector<member> held;
  held.push_back(std::move(*root));
  // A stopped process forks no more; children it made just before appear in
  // the next reading of /proc. A few rounds settle any tree.
  for (int round = 0; round < 64; round++) {
    auto children = childrenMap();
    size_t before = held.size();
    for (size_t i = 0; i < held.size(); i++) {
      auto [from, to] = children.equal_range(held[i].pid);
      for (auto it = from; it != to; ++it) {
        int child = it->second.pid;
        bool known = std::any_of(held.begin(), held.end(), [&](const member& m) { return m.pid == child; });
        if (known || ended(it->second.stat.state)) continue;
        if (auto m = hold(child, it->second.stat.start)) held.push_back(std::move(*m));
      }
    }
    if (held.size() == before) break;
  }
  base::Status result;
  for (const member& m : held) {
    if (PidfdSendSignal(m.pidfd.get(), SIGKILL, 0) != 0 && errno != ESRCH && m.pid == pid) {
      result = processError(pid, errno);
    }
  }
  // A pidfd turns readable once its process has ended.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (const member& m : held) {
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{m.pidfd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0);
      if (n >= 0 || errno != EINTR) break;
    }
  }
  return result;
}

base::Status KillProcess(int pid) {
  if (pid <= 1 || pid == ::getpid()) {
    return notToKill(pid);
  }
  Fd fd(PidfdOpen(pid));
  if (!fd || PidfdSendSignal(fd.get(), SIGKILL, 0) != 0) return processError(pid, errno);
  return base::Ok();
}

std::vector<ProcessEntry> OwnProcesses() {
  std::vector<ProcessEntry> out;
  uid_t me = ::getuid();
  int self = ::getpid();
  for (int pid : allPIDs()) {
    if (pid == self) continue;
    fs::path dir = fs::path("/proc") / std::to_string(pid);
    auto status = base::ReadFile(dir / "status");
    if (!status) continue;
    bool mine = false;
    for (const std::string& line : base::Split(*status, "\n")) {
      if (!base::StartsWith(line, "Uid:")) continue;
      auto f = base::Fields(std::string_view(line).substr(4));
      long long uid = -1;
      mine = !f.empty() && base::ParseInt64(f[0], uid) && uid == static_cast<long long>(me);
      break;
    }
    if (!mine || !ProcessAlive(pid)) continue;
    ProcessEntry e;
    e.pid = pid;
    std::error_code ec;
    std::string exe = fs::read_symlink(dir / "exe", ec).string();
    const std::string deleted = " (deleted)";
    if (!ec && base::EndsWith(exe, deleted)) exe.resize(exe.size() - deleted.size());
    if (!ec) e.exe = exe;
    // A kernel thread or a process whose program cannot be read has no
    // program to go by.
    if (e.exe.empty()) continue;
    e.name = e.exe.filename().string();
    out.push_back(std::move(e));
  }
  return out;
}

bool InFolder(const ProcessEntry& p, const std::vector<fs::path>& folders) {
  if (p.exe.empty()) return false;
  for (const fs::path& f : folders) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(f, ec);
    if (!ec && p.exe.parent_path() == resolved) return true;
  }
  return false;
}

base::Status RunElevated(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto pkexec = LookPath("pkexec");
  if (!pkexec) return pkexec.error();
  RunOptions o;
  o.argv = {pkexec->string()};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.err = Stdio::SameAsStdout();
  o.limit = limit;
  auto r = RunCaptured(o);
  if (!r) return r.error();
  if (r->timedOut) return base::Error("pkexec: no answer in time", base::ErrorKind::Timeout);
  if (!r->status.Success()) {
    std::string why = lastLine(r->output);
    return base::Error("pkexec: " + r->status.String() + (why.empty() ? "" : " (" + why + ")"));
  }
  return base::Ok();
}

}  // namespace platform
