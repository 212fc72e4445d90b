// The command line of velksd-server: start, stop, status, restart, version.
#pragma once

#include <string>
#include <vector>

namespace server {

// Run dispatches the command line (the arguments after the program name)
// and gives the exit status. start (and restart) return only after a
// shutdown on a signal (0) or a failure (1, or 2 for flags that do not
// parse); main blocks the termination signals before, so that the start's
// own signal task takes them.
int Run(const std::vector<std::string>& args);

}  // namespace server
