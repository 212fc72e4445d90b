// velksd-generate: turns one prompt into one PNG image for one catalogue
// model. Everything but the wiring lives in velk_generatorlib.
#include <string>
#include <vector>

#include "generate.h"

int main(int argc, char** argv) {
  return generator::Run(std::vector<std::string>(argv + 1, argv + argc));
}
