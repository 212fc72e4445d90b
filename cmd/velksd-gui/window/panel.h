// RunPanel: the control panel as velksd-gui runs it, the App and the bridge
// behind the window.
#pragma once

#include "assets/assets.h"

namespace gui::window {

// RunPanel shows the page in the window until it closes and gives the exit
// status: 1 with "assets:" and the error when the page is missing, 1 with
// "error:" when no window can open, else 0.
int RunPanel(const assets::Table& page);

}  // namespace gui::window
