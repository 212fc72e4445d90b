// velksd-gui-web: the control panel's page and App behind a loopback HTTP
// host, for browser tests. Never installed.
#include <string>
#include <vector>

#include "assets/assets.h"
#include "base/flags.h"
#include "platform/signals.h"
#include "webhost/panel.h"

int main(int argc, char** argv) {
  platform::BlockTermSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FlagSet flags("velksd-gui-web");
  long long port = 0;
  flags.Int("port", &port, 0, "the port on 127.0.0.1 (0: any free port)");
  if (auto o = flags.Parse(args); o != base::FlagSet::Outcome::Ok) return base::ExitStatus(o);
  if (port < 0 || port > 65535) {
    flags.Write("invalid value \"" + std::to_string(port) + "\" for flag -port: not a port\n");
    return 2;
  }
  gui::webhost::Options options;
  options.port = static_cast<int>(port);
  return gui::webhost::RunWebPanel(gui::assets::FrontendAssets(), options);
}
