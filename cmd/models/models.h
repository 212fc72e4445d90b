// The models tool's command line: list, download, enable, disable, version.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/models.h"
#include "modelmanager/status.h"
#include "progress/progress.h"

namespace modelstool {

// Console is where the tool writes: the list, confirmations and the version
// go to out; usage texts, errors and download progress to err.
struct Console {
  progress::Writer out;
  progress::Writer err;
};

// Run is the whole program: it takes the arguments without the program name,
// reads the configuration relative to the working folder and gives the exit
// status.
int Run(const std::vector<std::string>& args, const Console& io);

// The cells of a list row that are worked out rather than copied.
std::string sizeCell(double sizeGB);
std::string filesCell(const base::Result<modelmanager::ModelStatus>& status);

}  // namespace modelstool
