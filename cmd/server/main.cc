// velksd-server: the management server. Everything but the wiring lives in
// velk_serverlib.
#include <string>
#include <vector>

#include "platform/signals.h"
#include "start.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Before any thread starts, so that every thread inherits the mask and
  // only the signal watcher of the start-up takes them.
  if (!args.empty() && (args[0] == "start" || args[0] == "restart")) platform::BlockTermSignals();
  return server::Run(args);
}
