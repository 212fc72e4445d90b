// App: the control panel's one service object. Its public methods in the
// bridge's method table (bridge/methods.cc) are what the page may call; each
// concern of the panel keeps its methods in a .cc file of its own (paths.cc,
// server.cc, autostart.cc, ...). App knows no transport: it sends events
// through an EventSink and is tested by calling its methods.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "bridge/events.h"
#include "netaddr/netaddr.h"
#include "server_calls.h"
#include "settings.h"

namespace gui {

namespace fs = std::filesystem;

// Paths is the answer of GetPaths.
struct Paths {
  std::string install;
  std::string models;
  std::string output;
  std::string requests;
  std::string settings;
  std::string logs;
  std::string ffmpegDir;
  std::string ffmpeg;
  std::string os;
};
base::Json ToJSON(const Paths& p);

// A legal text the page can open: its kind, its file in the install folder
// and its file in doc/legal of the install folder.
struct LegalFile {
  std::string_view kind;
  std::string_view inInstall;
  std::string_view inDocLegal;
};
inline constexpr std::array<LegalFile, 3> kLegalFiles = {{
    {"license.de", "Lizenz.txt", "LIZENZ.de.txt"},
    {"license.en", "Licence.txt", "LICENCE.en.txt"},
    {"thirdparty", "Lizenzen Dritter.txt", "THIRD-PARTY-NOTICES.txt"},
}};

// installCandidates lists, in order, the folders that may hold
// config/models.json: the application bundle's Resources folder, the
// program's folder and up to four of its ancestors, then the working folder
// and up to four of its ancestors. Either start may be unknown.
std::vector<fs::path> installCandidates(const std::optional<fs::path>& exe, const std::optional<fs::path>& wd);
// installFallback: the install folder when no candidate holds the marker.
fs::path installFallback(const std::optional<fs::path>& exe, const std::optional<fs::path>& wd);
// resolveInstallDir gives the first candidate that holds config/models.json,
// else the fallback.
fs::path resolveInstallDir(const std::optional<fs::path>& exe, const std::optional<fs::path>& wd);
fs::path resolveInstallDir();

class App {
 public:
  // events may be null (no window: nothing is sent). installDir, when given,
  // replaces the search for the install folder (tests).
  explicit App(bridge::EventSink* events = nullptr, fs::path installDir = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called by the host: ServiceStartup before the page can call anything,
  // ServiceShutdown once the window has gone. Both always succeed.
  base::Status ServiceStartup();
  base::Status ServiceShutdown();

  // ---- bound methods: paths.cc
  std::string Version();
  Paths GetPaths();
  base::Status OpenPath(const std::string& path);
  base::Status OpenLegal(const std::string& kind);
  base::Status OpenURL(const std::string& address);

  // ---- server.cc
  base::Status StopServer();

  // ---- settings, profiles and tuning: settings.cc
  // GetSettings: the shipped settings.json with the per-user file over it
  // and the secrets from the protected storage. The panel's own code reads
  // the settings through it too.
  base::Result<Settings> GetSettings();
  // SaveSettings writes the whole record (as GetSettings gave it, with
  // changes) to the per-user file; the secrets go to the protected storage,
  // and a storage failure fails the save before the file is touched.
  base::Status SaveSettings(const Settings& s);
  // updateSettings reads the settings, lets change alter them and saves
  // them, all under the settings file's lock: the panel's own changes
  // (server start, automatic start, close guard) go through it, so that two
  // of them cannot interleave and lose one.
  base::Status updateSettings(const std::function<void(Settings&)>& change);
  // configPath: a file of the shipped configuration in the install folder.
  fs::path configPath(std::string_view name) const;
  // profiles.cc: the shipped profiles with the per-user ones laid over them.
  base::Result<std::vector<Profile>> ListProfiles();
  base::Status SaveProfile(const Profile& p);
  base::Status DeleteProfile(const std::string& id);
  // tuning.cc. SaveTuning answers whether the change applies at the model's
  // next load without more ado (false: its engine stays loaded because the
  // unload was refused or failed).
  base::Result<bool> SaveTuning(const std::string& modelID, const config::Tuning& t);
  // tuningInfo: the saved tunings and the defaults for the model list; it
  // logs its own warnings and never fails.
  TuningInfo tuningInfo();

  // ---- calls to the management server: server_calls.cc
  EngineStatus GetEngineStatus();  // the zero record on any failure
  base::Status UnloadModel();
  // GetClientURLs: the API base addresses under which clients reach a server
  // on the port (0: the default port).
  std::vector<netaddr::ClientURL> GetClientURLs(int port, bool bindAll);
  // proxyModel: the readiness probe on the port (0: the default port).
  ProxyProbe proxyModel(int port);
  // serverPort: the port of the last successful start, else the settings'
  // server_port, else the default port.
  int serverPort();
  // lastStartPort: the port of the last successful server start; 0 before
  // any start. The server control keeps it.
  int lastStartPort();
  void setServerCallLimits(ServerCallLimits limits) { serverCallLimits_ = limits; }

  // ---- folders, set once by resolveFolders (ServiceStartup calls it)
  void resolveFolders();
  const fs::path& installDir() const { return installDir_; }
  const fs::path& dataDir() const { return dataDir_; }
  fs::path modelsDir() const;
  fs::path outputDir() const;
  fs::path requestsDir() const;
  fs::path userSettingsPath() const;
  fs::path logsDir() const;
  fs::path serverPIDPath() const;

  // emit sends an event to the page; names outside bridge::kEventNames are
  // refused with a log line.
  void emit(std::string_view event, const std::optional<base::Json>& payload = std::nullopt);

 private:
  // ---- settings.cc, profiles.cc, tuning.cc
  base::Status saveSettingsLocked(const fs::path& path, Settings s);
  base::Result<profilesFile> loadProfiles();
  base::Status writeProfiles(const profilesFile& cfg);
  base::Status findModelEntryStandIn(const std::string& modelID);

  // ---- autostart.cc
  void autoStartWith(const std::string& preferredModel, std::stop_token stop);

  bridge::EventSink* events_;
  fs::path installDir_;  // written once, before the first call
  fs::path dataDir_;     // written once, before the first call
  std::jthread autostart_;
  ServerCallLimits serverCallLimits_;  // set before the first call
};

// PathLines gives the five lines of the `paths` verb for a fresh App; no
// folder is made.
std::string PathLines();

}  // namespace gui
