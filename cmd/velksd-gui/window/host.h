// The product's window: GTK 3 with a WebKitGTK 4.1 web view that shows the
// embedded page from the app scheme velksd://app/. The page reaches the
// native side through the script message handler "velksd" behind the global
// window.velksdBridge that a shim defines at document start; answers and
// events come back through window.velksdBridge.receive(...). The host knows
// nothing of the bridge's methods: it carries wire texts both ways.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "assets/assets.h"
#include "base/result.h"

namespace gui::window {

// The address every page file is served under; navigation elsewhere is
// refused.
inline constexpr const char* kAppScheme = "velksd";
inline constexpr const char* kAppOrigin = "velksd://app/";

struct Options {
  std::string title = "VELK SD Control Panel";
  int width = 1200;
  int height = 820;
  int minWidth = 900;
  int minHeight = 620;
  unsigned char background[4] = {17, 17, 21, 255};  // red, green, blue, alpha
  // automation lets a WebDriver session (WebKitWebDriver, which starts the
  // program and sets WEBKIT_INSPECTOR_SERVER) drive the page. For tests only:
  // a driven window obeys whoever holds the driver's port.
  bool automation = false;
};

struct Hooks {
  // startup runs once the window exists and before the page loads;
  // shutdown runs after the window was hidden and the main loop ended.
  std::function<void()> startup;
  std::function<void()> shutdown;
  // message gets each wire text the page posts, on the GTK thread; it must
  // return quickly (answers go back through Host::Post, from any thread).
  std::function<void(std::string)> message;
  // closing decides whether an attempt to close the window goes through;
  // none lets every close through. Termination signals do not ask it: they
  // end the program as a closed window does.
  std::function<bool()> closing;
};

class Host {
 public:
  explicit Host(const assets::Table& page, Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Run opens the window, loads the page and runs until the window closes
  // or SIGINT/SIGTERM arrives; then it hides the window, runs the shutdown
  // hook and returns. The error tells why no window could open. Once per
  // Host.
  base::Status Run(Hooks hooks);

  // Post hands one wire text (an answer or an event) to the page; from any
  // thread. Dropped before Run and after the window closed.
  void Post(std::string wire);
  // RequestClose closes the window as its close control does, so the
  // closing hook decides; from any thread.
  void RequestClose();

  struct Impl;  // the GTK side, in host.cc

 private:
  std::unique_ptr<Impl> impl_;
};

// The script that defines window.velksdBridge in the page.
extern const char* const kBridgeShim;

}  // namespace gui::window
