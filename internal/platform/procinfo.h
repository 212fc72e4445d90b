// What the system tells about processes that are not our own children.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform {

// ProcessProgramName gives the base name of the program a process runs: from
// its executable link (a " (deleted)" mark of a replaced file removed), else,
// for another user's process, from the first word of its command line. Empty
// when the process does not exist or tells nothing.
std::string ProcessProgramName(int pid);

struct ProcessUsage {
  uint64_t residentBytes = 0;  // memory the process holds in RAM now
  uint64_t cpuNanos = 0;       // processor time used so far, user and system
};

// ReadProcessUsage reads a process's resident memory and processor time; an
// error when the process does not exist or cannot be read.
base::Result<ProcessUsage> ReadProcessUsage(int pid);

// LogicalCPUs gives the number of logical processors online (at least 1).
int LogicalCPUs();

// ProcessRunsFile reports whether a process runs the program file: its
// executable is that very file (the same device and inode, so a program
// started through a symlink or under another name of the file counts), or,
// when the file is gone or cannot be looked at, the same resolved path.
bool ProcessRunsFile(int pid, const std::filesystem::path& program);

}  // namespace platform
