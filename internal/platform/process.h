// Child processes: started from an argument list (never through a shell),
// with standard input from /dev/null, every descriptor above 2 closed, signal
// mask and dispositions reset and, by default, a process group of their own.
// A Process handle tracks its child through a pidfd, so a signal never reaches
// a process that merely reuses the child's number.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace platform {

namespace fs = std::filesystem;

// Fd owns a file descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// WaitStatus tells how a child ended.
struct WaitStatus {
  bool exited = false;  // it called exit; code holds the status
  int code = 0;
  int signal = 0;  // it was ended by this signal
  bool coreDumped = false;
  std::string error;  // set when the end could not be learnt

  bool Success() const { return error.empty() && exited && code == 0; }
  // String: "exit status 1", "signal: killed", "signal: aborted (core dumped)".
  std::string String() const;
};

// Where a standard stream of the child goes.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, File, Stdout };
  Kind kind = Kind::Inherit;
  fs::path path;       // Kind::File
  bool append = true;  // Kind::File: append, else truncate

  static Stdio Inherit() { return {}; }
  static Stdio Null() { return {Kind::Null, {}, true}; }
  // Pipe: the parent reads the stream from Process::Stdout / Stderr.
  static Stdio Pipe() { return {Kind::Pipe, {}, true}; }
  // ToFile opens the file (created with mode 0644 when missing) for the child.
  static Stdio ToFile(fs::path p, bool append) { return {Kind::File, std::move(p), append}; }
  // SameAsStdout: for standard error only, both streams share one target.
  static Stdio SameAsStdout() { return {Kind::Stdout, {}, true}; }
};

struct SpawnOptions {
  // argv[0] is the program's path, used as given: no search of PATH (see
  // LookPath). A relative path is taken from the caller's working folder,
  // also when dir names another one.
  std::vector<std::string> argv;
  // The child's whole environment as NAME=value entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  fs::path dir;  // working folder of the child; empty: ours
  Stdio out = Stdio::Inherit();
  Stdio err = Stdio::Inherit();
  // ownGroup puts the child into a process group of its own, which
  // SignalGroup and Kill then reach as a whole.
  bool ownGroup = true;
};

class Process {
 public:
  // A handle whose child was never waited for kills the child's group and
  // reaps it: no child outlives its owner unnoticed.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  int PidFd() const { return pidfd_.get(); }
  // The read ends of the streams started with Stdio::Pipe (else empty). The
  // caller may take them over with std::move.
  Fd& Stdout() { return stdout_; }
  Fd& Stderr() { return stderr_; }

  // Wait blocks until the child ends and reaps it; later calls give the same
  // status. Safe to call from several threads.
  WaitStatus Wait();
  // TryWait reaps the child when it has ended; nullopt while it runs.
  std::optional<WaitStatus> TryWait();
  // WaitFor waits at most the limit; nullopt when the child still runs.
  std::optional<WaitStatus> WaitFor(std::chrono::milliseconds limit);

  // Signal sends sig to the child itself.
  base::Status Signal(int sig);
  // SignalGroup sends sig to the child's whole process group (to the child
  // alone when it has no group of its own).
  base::Status SignalGroup(int sig);
  // Kill ends the whole group with SIGKILL.
  base::Status Kill();
  // KillTree ends the child and all its descendants, also those that left
  // its group, and waits at most wait for them to end (KillProcessTree of
  // prockill.h). The child cannot be collected meanwhile, so its number
  // cannot pass to another process under the kill.
  base::Status KillTree(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Disown gives the child up: the handle no longer kills or waits for it
  // when it goes. For programs meant to outlive us (a file manager, a
  // browser); the system reaps them once we are gone.
  void Disown();

 private:
  friend base::Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opt);
  Process(pid_t pid, Fd pidfd, bool ownGroup) : pid_(pid), pidfd_(std::move(pidfd)), ownGroup_(ownGroup) {}
  std::optional<WaitStatus> reapLocked() REQUIRES(mu_);

  pid_t pid_;
  Fd pidfd_;
  bool ownGroup_;
  Fd stdout_;
  Fd stderr_;
  base::Mutex mu_;
  std::optional<WaitStatus> status_ GUARDED_BY(mu_);  // set once reaped
  bool disowned_ GUARDED_BY(mu_) = false;
};

// Spawn starts a child. The error names the program and the cause.
base::Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opt);

struct RunOptions {
  std::vector<std::string> argv;  // as for SpawnOptions
  std::optional<std::vector<std::string>> env;
  fs::path dir;
  // Standard error: Null (default), Inherit, SameAsStdout (collected together
  // with the output) or a file. Pipe is refused.
  Stdio err = Stdio::Null();
  // limit bounds the whole run; at its end the child's group is killed and
  // the output pipe closed, so a grandchild that keeps the pipe open cannot
  // hold the caller. Zero: no limit.
  std::chrono::milliseconds limit{0};
};

struct RunResult {
  std::string output;  // standard output (and standard error when merged)
  WaitStatus status;
  bool timedOut = false;  // the limit ran out and the group was killed

  bool Success() const { return !timedOut && status.Success(); }
};

// RunCaptured starts a child, collects its standard output and waits for its end.
// Only a failure to start is an error; the exit is in the result.
base::Result<RunResult> RunCaptured(const RunOptions& opt);

// LookPath finds a program: a name with a "/" is checked as it stands,
// other names in the absolute folders of PATH, in order.
base::Result<fs::path> LookPath(const std::string& name);

// Environ gives our own environment as NAME=value entries.
std::vector<std::string> Environ();
// WithEnv gives env with NAME=value set: an entry of that name is replaced,
// else the entry is appended.
std::vector<std::string> WithEnv(std::vector<std::string> env, const std::string& name, const std::string& value);

}  // namespace platform
