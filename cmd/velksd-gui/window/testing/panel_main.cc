// velksd-gui-testpage: velksd-gui's window with the test page in place of
// the real one, for program tests and the benchmark. Never installed.
#include "window/panel.h"
#include "window/testing/testpage.h"

int main() {
  return gui::window::RunPanel(gui::window::xtest::TestPageAssets());
}
