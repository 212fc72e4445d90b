// velksd-models: the console tool for the model catalogue. Everything but the
// wiring lives in velk_modelstool.
#include <unistd.h>

#include <string>
#include <vector>

#include "models.h"
#include "progress/progress.h"

int main(int argc, char** argv) {
  modelstool::Console io{progress::FdWriter(STDOUT_FILENO), progress::FdWriter(STDERR_FILENO)};
  return modelstool::Run(std::vector<std::string>(argv + 1, argv + argc), io);
}
