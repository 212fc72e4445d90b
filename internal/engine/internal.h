// What the engine package's own files share and its tests reach: the
// engine's states, the readiness wait and the argument list for one start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/models.h"
#include "config/settings.h"
#include "config/tuning.h"
#include "engine/engine.h"

namespace engine {

enum class State { unloaded = 0, loading = 1, loaded = 2, unloading = 3 };
std::string String(State s);

// WaitReady polls GET <url>/sdapi/v1/samplers until it answers 200, the child
// dies (died() gives its wait result text) or the limit runs out. A dot goes
// to out (empty: standard output) after every failed poll.
base::Status WaitReady(const std::string& url, const Timings& t, const std::function<bool(std::string&)>& died,
                       const ConsoleWriter& out = {});

// BuildServerStartArgs: the model's files, the tuned profile and model
// arguments without repeated switches, then the fixed last arguments.
std::vector<std::string> BuildServerStartArgs(const config::Model& model, const config::Settings& settings,
                                              const config::Profile& profile, const std::string& port,
                                              const config::Tuning& tuning);

}  // namespace engine
