// Per-model tuning in the panel: what the model list shows (the saved entry
// and the default that the profile and the model's arguments give) and the
// save, which unloads an idle engine of that model so the change applies at
// its next load.
#include "config/tuning.h"

#include "app.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/settings.h"

namespace gui {

config::Tuning TuningInfo::Saved(const std::string& modelID) const {
  auto it = saved.find(modelID);
  return it == saved.end() ? config::Tuning{} : it->second;
}

config::Tuning TuningInfo::DefaultFor(const config::Args& defaultArgs) const {
  config::Args args = profileArgs;
  args.insert(args.end(), defaultArgs.begin(), defaultArgs.end());
  config::Tuning t = config::TuningOf(args);
  if (cpuBackend) t.VAE = t.TextEncoder = "cpu";
  return t;
}

TuningInfo App::tuningInfo() {
  TuningInfo info;
  if (auto saved = config::LoadTuning(tuningPath())) {
    info.saved = std::move(*saved);
  } else {
    base::LogWarn("tuning unreadable, defaults apply", {{"err", saved.error().message()}});
  }
  // Any failure on the way leaves the empty profile: no arguments, no backend.
  auto s = GetSettings();
  if (!s) return info;
  auto profiles = config::LoadProfiles(configPath("profiles.json").string());
  if (!profiles) return info;
  auto p = config::FindProfile(*profiles, s->ActiveProfile);
  if (!p) return info;
  info.profileArgs = config::BuildArgs(**p);
  info.cpuBackend = (*p)->Backend == "cpu";
  return info;
}

base::Result<bool> App::SaveTuning(const std::string& modelID, const config::Tuning& t) {
  if (auto e = findModelEntry(modelID); !e) return e.error();
  if (auto st = config::SaveTuning(tuningPath(), modelID, t); !st) return st.error();
  // The server reads tuning.json at every engine start: a loaded engine of
  // this model must go for the change to apply.
  ProxyProbe probe = proxyModel(serverPort());
  if (!probe.OK || probe.ModelID != modelID) return true;
  if (GetEngineStatus().State == "unloaded") return true;
  // Refused while a request runs: the change waits for the next load.
  return UnloadModel().has_value();
}

}  // namespace gui
