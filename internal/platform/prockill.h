// Ending processes that are not (only) our own children: a whole process
// tree, the user's own processes found by their program, and the retry with
// administrator rights through pkexec. Everything is read from /proc; no name
// pattern ever chooses a target on its own. Liveness and identity of a single
// process: probes.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

namespace fs = std::filesystem;

// ProcessTree gives the process and all its descendants (through the parent
// links of /proc), the process first; empty when it does not exist.
std::vector<int> ProcessTree(int pid);

// KillProcessTree ends a process and all its descendants with SIGKILL. The
// tree is stopped (SIGSTOP) and collected whole before the first kill, so a
// descendant whose parent dies first is not handed to init unseen, and every
// signal goes through a pidfd opened while the number was known to name that
// member of the tree: a number taken over meanwhile is never hit. With a
// wait, it returns once every member has ended or the wait has passed (a
// killed process takes a moment to end). Refused for process 1 and for the
// calling process; an error when the process does not exist or may not be
// signalled.
base::Status KillProcessTree(int pid, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// KillProcess ends one process with SIGKILL through a pidfd.
base::Status KillProcess(int pid);

struct ProcessEntry {
  int pid = 0;
  std::string name;  // the program's base name
  fs::path exe;      // the resolved path of the program; empty when unknown
};

// OwnProcesses lists the live processes whose real user is the caller's,
// the calling process left out, in the order of their numbers.
std::vector<ProcessEntry> OwnProcesses();

// InFolder tells whether the program lies directly in one of the folders
// (compared after resolving the folders' links).
bool InFolder(const ProcessEntry& p, const std::vector<fs::path>& folders);

// RunElevated runs the command with administrator rights through pkexec
// (looked up on PATH), which asks the user, and waits at most limit for it.
// The error says why it did not run: pkexec missing, the user declined or
// was not allowed (pkexec's exit status and its last line of output), or the
// limit ran out.
base::Status RunElevated(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace platform
