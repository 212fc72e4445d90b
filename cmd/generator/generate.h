// The generator's command line and the order of its steps.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/models.h"
#include "config/settings.h"
#include "config/tuning.h"
#include "runner/runner.h"

namespace generator {

// Run is the whole program: it parses args (without the program name) and
// gives the exit status.
int Run(const std::vector<std::string>& args);

// resolvePrompt: -p as it is, else the trimmed content of -pf, else the empty
// prompt in a dry run.
base::Result<std::string> resolvePrompt(const std::string& prompt, const std::string& promptFile, bool dryRun);

// newRunner makes the runner of the mode; the server form finds the engine
// through engine.url, then the settings' server_url, then localhost:18080.
base::Result<std::unique_ptr<runner::Runner>> newRunner(const std::string& mode, const config::Settings& settings);

// randomSeed gives a uniform seed from 0 to 2147483647.
long long randomSeed();

// requestInput is what the program has gathered for one request.
struct requestInput {
  std::string prompt;
  std::string inputImage;
  long long seed = 0;
  bool dryRun = false;
  std::string outputDir;  // -output-dir, "" = the settings'
  std::string modelsDir;  // -models-dir, "" = the settings'
  std::vector<std::string> extraArgs;
};

// buildRequest finds sd-cli for the profile's backend and applies the model's
// tuning (absent from the map: none) to the profile and model arguments.
runner::GenerateRequest buildRequest(const requestInput& in, const config::Settings& settings,
                                     const config::Profile& profile, const config::Model& model,
                                     const std::map<std::string, config::Tuning>& tuning);

}  // namespace generator
