/*
 * Wires the App to the test host and turns the outcome into an exit status. Events flow from the
 * App through Post to the browser, while calls, drops and closes flow back through the hooks,
 * which hold references to locals and so must not outlive this function. The address is printed
 * only after Listen has succeeded, so whoever reads it can connect.
 */
#include "webhost/panel.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "hosted.h"
#include "platform/signals.h"

namespace gui::webhost {

int RunWebPanel(const assets::Table& page, Options options) {
  if (auto st = assets::Check(page, "frontend/dist"); !st) {
    base::WriteAll(STDERR_FILENO, "assets: " + st.error().message() + "\n");
    return 1;
  }
  Host host(page, options);
  if (auto st = host.Listen(); !st) {
    base::WriteAll(STDERR_FILENO, "error: " + st.error().message() + "\n");
    return 1;
  }
  // Declared after host and so destroyed before it, because its callback posts to host.
  HostedApp hosted([&host](std::string wire) { host.Post(std::move(wire)); });
  // A termination signal ends the run as a closed window does.
  platform::SignalWatcher signals([&host](int) { host.Stop(); });

  Hooks hooks;
  hosted.GuardClose([&host] { host.RequestClose(); });
  hooks.startup = [&] { hosted.Startup(); };
  hooks.call = [&](std::string call, std::function<void(std::string)> reply) {
    hosted.Call(std::move(call), std::move(reply));
  };
  hooks.closing = [&] { return hosted.Closing(); };
  hooks.dropped = [&](std::vector<std::string> paths) { hosted.FilesDropped(paths); };
  hooks.shutdown = [&] { hosted.Shutdown(); };
  base::WriteAll(STDOUT_FILENO, "velksd-gui-web: " + host.Address() + "\n");
  if (auto st = host.Run(std::move(hooks)); !st) {
    base::WriteAll(STDERR_FILENO, "error: " + st.error().message() + "\n");
    return hosted.Exit(1);
  }
  if (!host.Clean()) {
    // Requests still running use the hooks and with them the App.
    base::LogWarn("requests still running at exit");
    // Ends the process without running destructors, since the remaining requests still use host
    // and hosted.
    std::_Exit(hosted.Exit(0));
  }
  return hosted.Exit(0);
}

}  // namespace gui::webhost
