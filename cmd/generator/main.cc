// velksd-generate: turns one prompt into one PNG image for one catalogue
// model. Everything but the wiring lives in velk_generatorlib.
#include <string>
#include <vector>

#include "generate.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the generator's signal watcher
  // takes them.
  platform::BlockTermSignals();
  return generator::Run(std::vector<std::string>(argv + 1, argv + argc));
}
