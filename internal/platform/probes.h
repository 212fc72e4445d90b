// Liveness, identity and the forced end of processes that are not our own
// children, known only by their number (a PID file of another run). A
// number may have been reused: look at what a process runs before ending it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// ProcessAlive: a process of that number exists and has not ended (a zombie,
// which only waits for its parent to collect it, has). Numbers below 1 name
// no single process.
bool ProcessAlive(int pid);

// RunsProgram: the process is not this one and runs the program named
// exactly name (never a name that merely contains it), or one of the
// program files (the very file, also when started through a symlink of
// another name).
bool RunsProgram(int pid, const std::string& name, const std::vector<std::string>& programs = {});

// TerminateProcess ends the process at once (SIGKILL). Numbers below 1,
// which would name process groups or every process we may signal, are
// refused.
base::Status TerminateProcess(int pid);

}  // namespace platform
