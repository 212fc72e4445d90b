// RunWebPanel: the control panel as velksd-gui-web runs it, the App and the
// bridge behind the test host instead of the window.
#pragma once

#include "assets/assets.h"
#include "webhost/host.h"

namespace gui::webhost {

// RunWebPanel serves the page until a close goes through or SIGINT/SIGTERM
// arrives, and gives the exit status. Its first line on standard output is
// "velksd-gui-web: <start address>". 1 with "assets:" and the error when the
// page is missing, 1 with "error:" when it cannot listen, else 0. The
// termination signals must be blocked (platform::BlockTermSignals) before.
int RunWebPanel(const assets::Table& page, Options options);

}  // namespace gui::webhost
