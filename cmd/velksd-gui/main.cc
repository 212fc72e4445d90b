// velksd-gui: the desktop control panel. A verb answers without a window;
// otherwise the embedded page opens in the window.
#include <string>
#include <vector>

#include "assets/assets.h"
#include "verbs.h"
#include "window/panel.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = gui::RunVerb(args)) return *status;
  return gui::window::RunPanel(gui::assets::FrontendAssets());
}
