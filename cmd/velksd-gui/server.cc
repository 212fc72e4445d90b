#include "app.h"

namespace gui {

// The panel starts no server yet, so there is none to stop.
base::Status App::StopServer() {
  return base::Ok();
}

}  // namespace gui
