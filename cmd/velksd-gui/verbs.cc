/*
 * Picks a verb from the first argument and writes its text to standard output with exit status 0;
 * without a verb the empty result sends the caller on to the window.
 */
#include "verbs.h"

#include <unistd.h>

#include "app.h"
#include "base/log.h"
#include "version/version.h"

namespace gui {

Verb VerbOf(const std::vector<std::string>& args) {
  // Must come first, as args[0] needs an element.
  if (args.empty()) return Verb::Window;
  const std::string& a = args[0];
  if (a == "paths" || a == "-paths" || a == "--paths") return Verb::Paths;
  if (a == "version" || a == "-version" || a == "--version") return Verb::Version;
  return Verb::Window;
}

std::optional<int> RunVerb(const std::vector<std::string>& args) {
  switch (VerbOf(args)) {
    case Verb::Paths:
      base::WriteAll(STDOUT_FILENO, PathLines());
      return 0;
    case Verb::Version:
      base::WriteAll(STDOUT_FILENO, std::string("velksd-gui v") + version::Version + "\n");
      return 0;
    case Verb::Window:
      break;
  }
  return std::nullopt;
}

}  // namespace gui
