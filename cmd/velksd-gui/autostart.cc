// The automatic start of the management server (at program start and after
// a completed download) and the close guard that keeps a closed window from
// ending the own server by accident.
#include <algorithm>

#include "app.h"
#include "base/log.h"
#include "config/detect.h"
#include "config/settings.h"
#include "reqlog/reqlog.h"

namespace gui {

namespace {

// The one stored profile that detection may replace although it still exists.
constexpr const char* kCPUOnly = "cpu-only";
constexpr std::chrono::minutes kRecentClients{30};  // the close guard names who used the server this long ago

}  // namespace

// Without clients the member is null, not an empty list, and the page has to accept both kinds.
base::Json ToJSON(const CloseInfo& c) {
  base::Json j = base::Json::object();
  j["remoteClients"] = c.remoteClients.empty() ? base::Json(nullptr) : base::Json(c.remoteClients);
  return j;
}

// Returns an id only when a new profile was stored. An empty result covers both "nothing to
// change" and a failure, so callers cannot tell them apart and go on with whatever the settings
// hold.
std::string App::ensureProfile() {
  auto settings = GetSettings();
  if (!settings) return "";
  auto profiles = config::LoadProfiles((installDir_ / "config" / "profiles.json").string());
  if (!profiles) {
    base::LogWarn("profiles unreadable", {{"err", profiles.error().message()}});
    return "";
  }
  const std::string stored = settings->ActiveProfile;
  // The stored id may name a profile that is no longer in the list.
  bool known = std::any_of(profiles->Profiles.begin(), profiles->Profiles.end(),
                           [&](const config::Profile& p) { return p.ID == stored; });
  // Detection runs every time: a GPU found later replaces the CPU fallback.
  std::string detected = config::DetectProfile(profiles->Profiles, installDir_ / "bin");
  // With cuda-24gb detected, a stored cuda-8gb that still exists stays, while cpu-only, an unknown
  // id or an empty one is replaced.
  if (detected.empty() || detected == stored || (!stored.empty() && known && stored != kCPUOnly)) return "";
  // Read again under the file's lock: the detection took a while.
  if (auto st = updateSettings([&](Settings& s) { s.ActiveProfile = detected; }); !st) {
    base::LogWarn("could not persist detected profile", {{"err", st.error().message()}});
    return "";
  }
  return detected;
}

std::string App::pickStartModel(const std::string& preferredModel) {
  auto rows = ListModels();
  if (!rows) {
    base::LogWarn("model list unreadable", {{"err", rows.error().message()}});
    return "";
  }
  // Unreadable settings only cost the rule for the active model; the others still apply.
  auto settings = GetSettings();
  std::string active = settings ? settings->ActiveModel : "";
  auto first = [&](const std::function<bool(const ModelInfo&)>& rule) -> std::string {
    auto it = std::find_if(rows->begin(), rows->end(), rule);
    return it != rows->end() ? it->id : "";
  };
  // Strongest rule first. Each is tried on the whole list before the next one, so an active model
  // in the second row beats a downloaded and enabled one in the first.
  std::vector<std::function<bool(const ModelInfo&)>> rules = {
      [&](const ModelInfo& m) { return !preferredModel.empty() && m.id == preferredModel && m.downloaded; },
      [&](const ModelInfo& m) { return !active.empty() && m.id == active && m.downloaded; },
      [](const ModelInfo& m) { return m.downloaded && m.enabled; },
      [](const ModelInfo& m) { return m.downloaded; },
  };
  for (const auto& rule : rules) {
    if (std::string id = first(rule); !id.empty()) return id;
  }
  return "";
}

// Stop requests are looked at between the slow steps only; once StartServer is called, the start
// is no longer given up here.
void App::autoStartWith(const std::string& preferredModel, std::stop_token stop) {
  if (std::string id = ensureProfile(); !id.empty()) base::LogInfo("profile selected", {{"id", id}});
  if (stop.stop_requested()) return;
  std::string model = pickStartModel(preferredModel);
  if (model.empty()) {
    base::LogInfo("autostart skipped: no model downloaded");
    emit("server:needsModel");
    return;
  }
  // Read after ensureProfile, so that a profile it has just stored is the one the server starts
  // with.
  auto settings = GetSettings();
  if (!settings) {
    base::LogWarn("autostart: settings unreadable", {{"err", settings.error().message()}});
    return;
  }
  if (stop.stop_requested()) return;
  // Catches any server that answers on the port, whoever started it. An own server that is not
  // answering yet passes this test and is left for StartServer to refuse.
  if (proxyModel(settings->ServerPort).OK) {
    base::LogInfo("autostart skipped: a server already answers", {{"port", std::to_string(settings->ServerPort)}});
    return;
  }
  base::LogInfo("autostart", {{"model", model}, {"profile", settings->ActiveProfile}});
  StartServerReq req{model, settings->ActiveProfile, settings->ServerPort, settings->ServerBindAll.value_or(false)};
  if (auto st = StartServer(req); !st) base::LogWarn("autostart failed", {{"err", st.error().message()}});
}

// A running own server is left alone even when it serves another model.
void App::autoStartIfIdle(const std::string& modelID, std::stop_token stop) {
  if (ownServer().running) return;
  autoStartWith(modelID, stop);
}

// The returned function holds a plain pointer to this App and must not be called after the App is
// gone.
std::function<bool()> App::installCloseGuard(std::function<void()> closeWindow) {
  closeWindow_ = std::move(closeWindow);
  return [this] { return closing(); };
}

bool App::needsCloseConfirm() {
  // The server lock is let go before the settings are read (lock order).
  if (!ownServer().running) return false;
  auto settings = GetSettings();
  // Settings that cannot be read count as a wish to be asked.
  return !settings || !settings->SkipCloseConfirm;
}

// True lets the window close. False holds it and leaves the decision to the page, which answers
// the event through ConfirmClose.
bool App::closing() {
  if (allowClose_.load() || !needsCloseConfirm()) return true;
  CloseInfo info{reqlog::RecentRemoteClients(logsDir() / "requests.log", kRecentClients)};
  emit("app:confirmClose", ToJSON(info));
  return false;
}

void App::Quit() {
  if (closeWindow_) closeWindow_();
}

void App::ConfirmClose(bool dontAskAgain) {
  // A failed save is ignored: the window still closes, and the next run asks again.
  if (dontAskAgain) (void)updateSettings([](Settings& s) { s.SkipCloseConfirm = true; });
  // Must be set before the window is closed, because that close asks the guard again and would
  // otherwise be held once more.
  allowClose_ = true;
  if (closeWindow_) closeWindow_();
}

}  // namespace gui
