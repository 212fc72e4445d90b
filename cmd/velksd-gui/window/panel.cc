#include "window/panel.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app.h"
#include "base/log.h"
#include "bridge/calls.h"
#include "bridge/methods.h"
#include "window/host.h"

namespace gui::window {

int RunPanel(const assets::Table& page) {
  if (auto st = assets::Check(page, "frontend/dist"); !st) {
    base::WriteAll(STDERR_FILENO, "assets: " + st.error().message() + "\n");
    return 1;
  }
  Host host(page);
  bridge::WireSink events([&host](std::string wire) { host.Post(std::move(wire)); });
  App app(&events);
  bridge::Calls calls(bridge::AppDispatch(app));
  bool drained = true;

  Hooks hooks;
  hooks.closing = app.installCloseGuard([&host] { host.RequestClose(); });
  hooks.startup = [&] { (void)app.ServiceStartup(); };
  hooks.message = [&](std::string call) {
    calls.Handle(std::move(call), [&host](std::string answer) { host.Post(std::move(answer)); });
  };
  hooks.shutdown = [&] {
    drained = calls.Shutdown();
    (void)app.ServiceShutdown();
  };
  if (auto st = host.Run(std::move(hooks)); !st) {
    base::WriteAll(STDERR_FILENO, "error: " + st.error().message() + "\n");
    return 1;
  }
  if (!drained) {
    // Calls still running use the App: it must not be torn down under them.
    base::LogWarn("calls still running at exit", {{"count", std::to_string(calls.Running())}});
    std::_Exit(0);
  }
  return 0;
}

}  // namespace gui::window
