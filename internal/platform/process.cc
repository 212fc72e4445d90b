/*
 * Starts child programs and follows them to their end through a pidfd, which becomes readable when
 * the child exits. Spawn opens the streams, starts the program with posix_spawn and hands back a
 * Process that owns the pidfd and the pipe read ends. Wait, TryWait and WaitFor all collect the
 * child through reapLocked, which keeps the result in status_ under mu_, so the child is reaped at
 * most once and later calls repeat the same answer. RunCaptured builds on these to gather output
 * under an optional time limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "platform/pidfd.h"
#include "platform/prockill.h"

extern char** environ;

namespace platform {
namespace {

using internal::kPidfdSignalProcessGroup;
using internal::PidfdOpen;
using internal::PidfdSendSignal;

base::Error errnoError(const std::string& what, int err) {
  return base::Error(what + ": " + base::ErrnoText(err));
}

// aboveStdio moves a descriptor to a number above 2, so that the child's
// dup2 onto 0, 1 or 2 never meets itself (which would keep close-on-exec).
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may overwrite errno, and openStream reports the cause of a failed fcntl from it.
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}

// One side of a stream: what the child gets (childFd, closed in the parent
// after the start) and, for a pipe, the parent's read end.
struct StreamEnds {
  Fd child;
  Fd parent;
};

base::Result<StreamEnds> openStream(const Stdio& s, const char* name) {
  StreamEnds ends;
  switch (s.kind) {
    case Stdio::Kind::Inherit:
    // Neither kind needs a descriptor: Spawn leaves an inherited stream alone and points Stdout at
    // descriptor 1 itself.
    case Stdio::Kind::Stdout:
      return ends;
    case Stdio::Kind::Null: {
      int fd = aboveStdio(open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (fd < 0) return errnoError("open /dev/null", errno);
      ends.child.reset(fd);
      return ends;
    }
    case Stdio::Kind::File: {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (s.append ? O_APPEND : O_TRUNC);
      int fd = aboveStdio(open(s.path.c_str(), flags, 0644));
      if (fd < 0) return errnoError("open " + s.path.string(), errno);
      ends.child.reset(fd);
      return ends;
    }
    case Stdio::Kind::Pipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return errnoError(std::string("pipe for ") + name, errno);
      Fd r(aboveStdio(p[0]));
      Fd w(aboveStdio(p[1]));
      if (!r || !w) return errnoError(std::string("pipe for ") + name, errno);
      ends.parent = std::move(r);
      ends.child = std::move(w);
      return ends;
    }
  }
  return ends;
}

// RAII for the posix_spawn structures.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

WaitStatus statusFrom(const siginfo_t& info) {
  WaitStatus st;
  switch (info.si_code) {
    case CLD_EXITED:
      st.exited = true;
      st.code = info.si_status;
      break;
    case CLD_DUMPED:
      st.coreDumped = true;
      st.signal = info.si_status;
      break;
    default:
      st.signal = info.si_status;
      break;
  }
  return st;
}

int pollMillis(std::chrono::steady_clock::time_point deadline) {
  // Rounding up matters because 0 means expired: 0.4 ms left gives 1, not an early time-out. The
  // cap below keeps long waits within int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// waitReadable waits until fd is readable or timeoutMs runs out (-1: no
// limit); false on time-out.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    int n = poll(&p, 1, timeoutMs);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the caller's read or wait report it
  }
}

bool isExecutable(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string WaitStatus::String() const {
  if (!error.empty()) return error;
  if (exited) return "exit status " + std::to_string(code);
  const char* descr = sigdescr_np(signal);
  // SIGKILL, for instance, reads "signal: killed"; a signal without a description is shown by its
  // number.
  std::string s = "signal: " + (descr != nullptr ? base::ToLower(descr) : "signal " + std::to_string(signal));
  if (coreDumped) s += " (core dumped)";
  return s;
}

Process::~Process() {
  bool reaped;
  {
    base::MutexLock lock(&mu_);
    // A disowned child counts as settled here, so it runs on after its handle is gone.
    reaped = status_.has_value() || disowned_;
  }
  // The lock is released first: Wait takes mu_, and so may Kill.
  if (!reaped) {
    (void)Kill();
    Wait();
  }
}

// The caller must hold mu_. Gives nullopt while the child still runs, and does not wait for it.
std::optional<WaitStatus> Process::reapLocked() {
  if (status_) return status_;
  siginfo_t info;
  // With WNOHANG, waitid succeeds even when the child still runs; si_pid staying 0 is then the
  // sign, so the field must start at zero.
  std::memset(&info, 0, sizeof info);
  while (true) {
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0) break;
    if (errno == EINTR) continue;
    WaitStatus st;
    st.error = "waitid: " + base::ErrnoText(errno);
    // A failed waitid is kept as the final status, so Wait returns with the error text instead of
    // looping.
    status_ = st;
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = statusFrom(info);
  return status_;
}

WaitStatus Process::Wait() {
  while (true) {
    {
      base::MutexLock lock(&mu_);
      if (auto st = reapLocked()) return *st;
    }
    // Waiting happens outside the lock, so Signal and Kill stay possible.
    waitReadable(pidfd_.get(), -1);
  }
}

std::optional<WaitStatus> Process::TryWait() {
  base::MutexLock lock(&mu_);
  return reapLocked();
}

std::optional<WaitStatus> Process::WaitFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      base::MutexLock lock(&mu_);
      if (auto st = reapLocked()) return st;
    }
    int ms = pollMillis(deadline);
    // The child was checked just before, so a limit of zero still reports one that has already
    // ended.
    if (ms == 0) return std::nullopt;
    waitReadable(pidfd_.get(), ms);
  }
}

base::Status Process::Signal(int sig) {
  // The pidfd names this child only: after its end the call fails with
  // ESRCH instead of reaching a process that took over the number.
  if (PidfdSendSignal(pidfd_.get(), sig, 0) != 0) return errnoError("signal " + std::to_string(pid_), errno);
  return base::Ok();
}

base::Status Process::SignalGroup(int sig) {
  // Without a group of its own the child starts in the parent's group, and a group signal would
  // hit this program too.
  if (!ownGroup_) return Signal(sig);
  if (PidfdSendSignal(pidfd_.get(), sig, kPidfdSignalProcessGroup) == 0) return base::Ok();
  if (errno != EINVAL) return errnoError("signal group " + std::to_string(pid_), errno);
  // Older kernel. While the leader is not reaped its number cannot be reused,
  // so the group id still names our group; the lock keeps Wait from reaping
  // in between.
  base::MutexLock lock(&mu_);
  if (status_) return errnoError("signal group " + std::to_string(pid_), ESRCH);
  if (killpg(pid_, sig) != 0) return errnoError("signal group " + std::to_string(pid_), errno);
  return base::Ok();
}

base::Status Process::Kill() {
  return SignalGroup(SIGKILL);
}

base::Status Process::KillTree(std::chrono::milliseconds wait) {
  // Holding mu_ for the whole call keeps other threads from reaping the child, so pid_ cannot pass
  // to another process meanwhile; their Wait, TryWait and WaitFor may block until it returns.
  base::MutexLock lock(&mu_);
  if (status_) return errnoError("kill tree " + std::to_string(pid_), ESRCH);
  return KillProcessTree(pid_, wait);
}

void Process::Disown() {
  base::MutexLock lock(&mu_);
  disowned_ = true;
}

base::Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opt) {
  if (opt.argv.empty() || opt.argv[0].empty()) return base::Error("exec: no program given", base::ErrorKind::Invalid);
  if (opt.out.kind == Stdio::Kind::Stdout) {
    return base::Error("exec: standard output cannot follow itself", base::ErrorKind::Invalid);
  }
  std::error_code ec;
  // The path is made absolute against the parent's folder, since the child changes to opt.dir
  // before it executes the program.
  fs::path program = fs::path(opt.argv[0]).is_absolute() ? fs::path(opt.argv[0]) : fs::absolute(opt.argv[0], ec);
  if (ec) return base::Error("exec " + opt.argv[0] + ": " + ec.message());

  auto out = openStream(opt.out, "standard output");
  if (!out) return base::Wrap(out.error(), "exec {}", program.string());
  auto err = openStream(opt.err, "standard error");
  if (!err) return base::Wrap(err.error(), "exec {}", program.string());

  SpawnSetup s;
  // File actions run in the order added: standard input first, then 1, then 2, which may copy 1,
  // and only then the closing of everything from 3 up, once the sources of the copies are no
  // longer needed.
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out->child) posix_spawn_file_actions_adddup2(&s.fa, out->child.get(), 1);
  if (opt.err.kind == Stdio::Kind::Stdout) {
    posix_spawn_file_actions_adddup2(&s.fa, 1, 2);
  } else if (err->child) {
    posix_spawn_file_actions_adddup2(&s.fa, err->child.get(), 2);
  }
  // Descriptors the parent did not mark close-on-exec (sockets of other
  // threads, say) must not leak into the child and keep them open.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  if (!opt.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, opt.dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // handling, whatever the parent has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);

  std::vector<char*> argv;
  std::string programText = program.string();
  argv.push_back(programText.data());
  // The strings are complete before pointers into them are taken; growing the vector later could
  // leave argv pointing at moved text.
  std::vector<std::string> args(opt.argv.begin() + 1, opt.argv.end());
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  // An unset opt.env passes on the parent's environment, while a set but empty one gives the child
  // none.
  char** envArg = environ;
  if (opt.env) {
    envCopy = *opt.env;
    for (std::string& e : envCopy)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, programText.c_str(), &s.fa, &s.attr, argv.data(), envArg);
  // The parent must drop its copies of the write ends, or reading a pipe would never reach the end
  // of output.
  out->child.reset();
  err->child.reset();
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return errnoError("exec " + programText, rc);

  Fd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    int e = errno;
    // Still unreaped, so the number is ours to kill.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return errnoError("pidfd_open", e);
  }
  std::unique_ptr<Process> p(new Process(pid, std::move(pidfd), opt.ownGroup));
  p->stdout_ = std::move(out->parent);
  p->stderr_ = std::move(err->parent);
  return p;
}

base::Result<RunResult> RunCaptured(const RunOptions& opt) {
  // Only standard output is read here, so a second pipe could fill up unread and stall the child.
  if (opt.err.kind == Stdio::Kind::Pipe) {
    return base::Error("run: standard error cannot be a pipe of its own", base::ErrorKind::Invalid);
  }
  SpawnOptions so;
  so.argv = opt.argv;
  so.env = opt.env;
  so.dir = opt.dir;
  so.out = Stdio::Pipe();
  so.err = opt.err;
  auto spawned = Spawn(so);
  if (!spawned) return spawned.error();
  Process& p = **spawned;
  Fd pipe = std::move(p.Stdout());

  bool limited = opt.limit.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + opt.limit;
  RunResult res;
  char buf[65536];
  while (true) {
    int ms = limited ? pollMillis(deadline) : -1;
    if (!waitReadable(pipe.get(), ms)) {
      res.timedOut = true;
      break;
    }
    ssize_t n = read(pipe.get(), buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output (or a read error, which ends it as well)
  }
  if (!res.timedOut) {
    if (!limited) {
      res.status = p.Wait();
      return res;
    }
    // The child may close its output and keep running, so its exit gets only the time that is
    // left.
    if (auto st = p.WaitFor(std::chrono::milliseconds(pollMillis(deadline)))) {
      res.status = *st;
      return res;
    }
    res.timedOut = true;
  }
  (void)p.Kill();
  // After a time-out nothing more is read, because a descendant that still holds the write end
  // could delay the end of output indefinitely; the result keeps what arrived before.
  pipe.reset();
  res.status = p.Wait();
  return res;
}

base::Result<fs::path> LookPath(const std::string& name) {
  if (name.empty()) return base::Error("exec: no program name", base::ErrorKind::Invalid);
  // A name with a slash is taken as a path, and PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return fs::path(name);
    return base::Error("exec: " + base::Quote(name) + ": not an executable file", base::ErrorKind::NotFound);
  }
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path != nullptr ? path : "", ":")) {
    // Relative entries (and the empty one, meaning the working folder) are
    // skipped: a program planted in the working folder must not run in place
    // of the tool.
    if (dir.empty() || dir[0] != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    if (isExecutable(candidate)) return candidate;
  }
  return base::Error("exec: " + base::Quote(name) + ": executable file not found in $PATH", base::ErrorKind::NotFound);
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++)
    env.emplace_back(*e);
  return env;
}

std::vector<std::string> WithEnv(std::vector<std::string> env, const std::string& name, const std::string& value) {
  // The equals sign keeps longer names apart: setting A leaves AB=1 alone.
  std::string prefix = name + "=";
  std::vector<std::string> out;
  bool set = false;
  // The first match is replaced in place and later duplicates are dropped: A=1, B=2, A=3 with A
  // set to 9 gives A=9, B=2.
  for (std::string& e : env) {
    if (!base::StartsWith(e, prefix)) {
      out.push_back(std::move(e));
    } else if (!set) {
      out.push_back(prefix + value);
      set = true;
    }
  }
  if (!set) out.push_back(prefix + value);
  return out;
}

}  // namespace platform
