// Test support for the window: a private X server, WebKit's settings for
// it, screenshots and window facts read from the X server.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "imageio/image.h"
#include "platform/process.h"

namespace gui::window::xtest {

class Xvfb {
 public:
  // Start runs Xvfb on a display number it picks itself. nullptr when Xvfb
  // is not installed (why says so) or does not come up (why has the cause).
  static std::unique_ptr<Xvfb> Start(std::string& why);
  ~Xvfb();
  const std::string& Display() const { return display_; }  // ":N"

 private:
  Xvfb(std::unique_ptr<platform::Process> p, std::string display) : proc_(std::move(p)), display_(std::move(display)) {}
  std::unique_ptr<platform::Process> proc_;
  std::string display_;
};

// SessionBus is a private D-Bus session bus, as a desktop has one: without
// it GLib tries to start one through X for every process that asks, seconds
// each time. Start sets DBUS_SESSION_BUS_ADDRESS; without dbus-daemon it
// names an address that fails at once instead.
class SessionBus {
 public:
  static std::unique_ptr<SessionBus> Start();
  ~SessionBus();

 private:
  explicit SessionBus(std::unique_ptr<platform::Process> p) : proc_(std::move(p)) {}
  std::unique_ptr<platform::Process> proc_;
};

// WebKitUnderXvfb sets what WebKit needs on a virtual display, as root and
// without a GPU: no sandbox, software GL, no DMA-BUF renderer.
void WebKitUnderXvfb();

// Screenshot takes the whole screen through ImageMagick's import.
base::Result<imageio::Image> Screenshot(const std::string& display);

// ContentPixels counts the pixels that are neither the empty screen's black
// nor (near) the window's background colour: what the page painted.
size_t ContentPixels(const imageio::Image& img, imageio::Rgb background = {17, 17, 21});

// WindowInfo gives xwininfo's description of the window with that title
// ("Map State: IsViewable", its size); an error when there is none.
base::Result<std::string> WindowInfo(const std::string& display, const std::string& title);

}  // namespace gui::window::xtest
