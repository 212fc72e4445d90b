// What image and video jobs need of the server control.
//
// STAND-IN: the server control is built by its own concern; until it lands,
// these private stand-ins do the least the jobs need. Each is replaced by a
// call of the real piece.
#include "app.h"

namespace gui {

// STAND-IN for the server process state of the server control: no start
// is known yet.
App::jobServerRun App::serverForJobs() {
  return {false, "", "", lastStartPort(), false};
}

// STAND-IN for StartServer of the server control.
base::Status App::startServerFor(const std::string&, const std::string&, int, bool) {
  return base::Error("nicht verfügbar: StartServer");
}

}  // namespace gui
