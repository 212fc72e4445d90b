/*
 * Connects the window and the app, runs them and turns the outcome into an exit status. A call
 * from the page goes through hooks.message to the app, and its answer comes back through
 * host.Post, as do the app's own messages.
 */
#include "window/panel.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "hosted.h"
#include "window/host.h"

namespace gui::window {

int RunPanel(const assets::Table& page) {
  if (auto st = assets::Check(page, "frontend/dist"); !st) {
    base::WriteAll(STDERR_FILENO, "assets: " + st.error().message() + "\n");
    return 1;
  }
  Options options;
  // The window tests drive the page through WebDriver; nothing else sets it.
  const char* automation = std::getenv("VELKSD_GUI_AUTOMATION");
  options.automation = automation != nullptr && std::string_view(automation) == "1";
  Host host(page, options);
  // The lambda holds host by reference, so host is declared first and thereby destroyed after
  // hosted. The hooks below refer to both locals in the same way.
  HostedApp hosted([&host](std::string wire) { host.Post(std::move(wire)); });

  Hooks hooks;
  hosted.GuardClose([&host] { host.RequestClose(); });
  hooks.startup = [&] { hosted.Startup(); };
  hooks.message = [&](std::string call) {
    hosted.Call(std::move(call), [&host](std::string answer) { host.Post(std::move(answer)); });
  };
  hooks.closing = [&] { return hosted.Closing(); };
  hooks.shutdown = [&] { hosted.Shutdown(); };
  if (auto st = host.Run(std::move(hooks)); !st) {
    base::WriteAll(STDERR_FILENO, "error: " + st.error().message() + "\n");
    return 1;
  }
  return hosted.Exit(0);
}

}  // namespace gui::window
