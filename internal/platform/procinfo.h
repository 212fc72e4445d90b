// What the system tells about processes that are not our own children.
#pragma once

#include <string>

namespace platform {

// ProcessProgramName gives the base name of the program a process runs: from
// its executable link (a " (deleted)" mark of a replaced file removed), else,
// for another user's process, from the first word of its command line. Empty
// when the process does not exist or tells nothing.
std::string ProcessProgramName(int pid);

}  // namespace platform
