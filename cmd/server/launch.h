// sd-server's argument list, rebuilt at every start of the engine.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/models.h"
#include "config/settings.h"
#include "config/tuning.h"

namespace server {

// buildServerStartArgs: the model's files, the tuned profile and model
// arguments without repeated switches, then the fixed last arguments.
std::vector<std::string> buildServerStartArgs(const config::Model& model, const config::Settings& settings,
                                              const config::Profile& profile, const std::string& port,
                                              const config::Tuning& tuning);

// serverArgs gives the engine's argument function for a port. It reads
// tuning.json afresh at every call, so a changed tuning applies at the next
// load; activeProfile is asked each time as well.
std::function<std::vector<std::string>(int)> serverArgs(config::Model model, config::Settings settings,
                                                        std::function<config::Profile()> activeProfile,
                                                        std::filesystem::path tuningPath);

}  // namespace server
