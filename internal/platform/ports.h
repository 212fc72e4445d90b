// TCP port probes on the loopback address 127.0.0.1.
#pragma once

#include "base/result.h"

namespace platform {

// PortFree reports whether a TCP listener on 127.0.0.1 with the port can be
// opened; it is closed again at once. It only looks: another process may take
// the port before the caller binds it.
bool PortFree(int port);

// FreePort opens a listener on 127.0.0.1 port 0, notes the port the system
// assigned and closes the listener. A failure to open or close it is the
// error.
base::Result<int> FreePort();

}  // namespace platform
