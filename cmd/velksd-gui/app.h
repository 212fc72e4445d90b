// App: the control panel's one service object. Its public methods in the
// bridge's method table (bridge/methods.cc) are what the page may call; each
// concern of the panel keeps its methods in a .cc file of its own (paths.cc,
// server.cc, autostart.cc, ...). App knows no transport: it sends events
// through an EventSink and is tested by calling its methods.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "bridge/events.h"
#include "netaddr/netaddr.h"
#include "platform/process.h"
#include "platform/prockill.h"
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

// ---- server process control (server.cc) and automatic start (autostart.cc)

// StartServerReq: what StartServer starts velksd-server with.
struct StartServerReq {
  std::string modelId;
  std::string profileId;  // may be empty
  long long port = 0;     // 0 or less: the server's default
  bool bindAll = false;
};
void ReadFields(base::JsonReader& r, StartServerReq& v);
base::Json ToJSON(const StartServerReq& v);

// ServerStatus is the answer of the bound method of the same name.
struct ServerStatus {
  bool running = false;
  bool ready = false;
  long long pid = 0;  // 0 when not running
  std::string modelId;
  std::string profileId;
  long long port = 0;
  bool bindAll = false;
  long long startedAt = 0;  // Unix seconds; 0 when not running
  long long uptime = 0;     // whole seconds; 0 when not running
  bool foreign = false;     // a server the panel did not start answers
};
base::Json ToJSON(const ServerStatus& s);

// CloseInfo is the payload of app:confirmClose.
struct CloseInfo {
  std::vector<std::string> remoteClients;  // written as null when empty
};
base::Json ToJSON(const CloseInfo& c);

// OwnServer is what other concerns read of the server state: whether the
// panel's own server runs (started and its exit not yet collected) and the
// request of the last successful start (kept after the run ends).
struct OwnServer {
  bool running = false;
  int pid = 0;
  StartServerReq request;
};

// ServerOptions are the waits of the server control, which tests shorten,
// and how the emergency stop ends a process.
struct ServerOptions {
  std::chrono::milliseconds stopWait{8000};          // for the exit after the first kill
  std::chrono::milliseconds stopGrace{5000};         // for the exit after the second kill
  std::chrono::milliseconds drain{2000};             // output readers' time after the exit
  std::chrono::milliseconds pidPoll{100};            // a PID file's server: 20 polls apart
  std::chrono::milliseconds gonePoll{200};           // the emergency stop's survivor checks
  std::chrono::milliseconds goneWait{2000};          // survivors after the plain kill
  std::chrono::milliseconds goneWaitElevated{5000};  // survivors after the elevated kill
  std::chrono::milliseconds elevatedLimit{120000};   // the user's time to answer pkexec
  // killTree ends a process and its descendants. Tests put in one that
  // fails, as it does for a process this user may not end.
  std::function<base::Status(int pid)> killTree = [](int pid) { return platform::KillProcessTree(pid); };
};

// ---- stand-in (standins.cc) for what the downloads concern builds: the
// model rows, as far as the automatic start reads them. Replaced by theirs
// when it lands.
struct ModelInfo {
  std::string id;
  std::vector<std::string> missingFiles;
  bool downloaded = false;
  bool enabled = false;
};

class serverRun;  // one started velksd-server, server.cc

// serverProc is the server process state with its lock. Lock order: this
// lock before the settings file's.
struct serverProc {
  std::mutex mu;
  std::shared_ptr<serverRun> run;                 // the current run; guarded by mu
  std::vector<std::shared_ptr<serverRun>> ended;  // runs whose threads are not joined yet; guarded by mu
  StartServerReq currentReq;                      // of the last successful start; guarded by mu
  std::mutex optionsMu;                           // taken alone, also while mu is held
  ServerOptions options;                          // guarded by optionsMu
};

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

  // ---- server process control: server.cc
  // Bound methods.
  // StartServer starts velksd-server for the model and returns without
  // waiting for it to be ready.
  base::Status StartServer(const StartServerReq& req);
  // StopServer stops the own server, if any; it never fails.
  base::Status StopServer();
  // ResetServerState is the emergency stop: every velksd-server, sd-server
  // and the install's sd of this user.
  base::Status ResetServerState();
  gui::ServerStatus ServerStatus();

  // For the other concerns. ownServer is read under the server lock.
  OwnServer ownServer();
  // lastStartPort: the port of the last successful start, 0 before any.
  int lastStartPort();
  // setServerOptions replaces the options (tests).
  void setServerOptions(const ServerOptions& t);
  ServerOptions serverOptions();

  // ---- automatic start and close guard: autostart.cc
  // Bound methods.
  // Quit asks the window to close, through the close guard.
  void Quit();
  // ConfirmClose is the page's answer to app:confirmClose: closes the window,
  // and with dontAskAgain stores skip_close_confirm.
  void ConfirmClose(bool dontAskAgain);

  // installCloseGuard keeps the window's close operation and gives the hook
  // for the window's closing: true lets the close go through.
  std::function<bool()> installCloseGuard(std::function<void()> closeWindow);
  // closing is that hook: false holds the close back and asks the page.
  bool closing();
  // needsCloseConfirm: an own server run is in progress and the settings do
  // not say skip_close_confirm (unreadable settings ask).
  bool needsCloseConfirm();

  // autoStartWith is the automatic start: ServiceStartup runs it in the
  // background with no preferred model. autoStartIfIdle is the start after
  // a completed download, for that model, unless an own server run is in
  // progress; the download worker calls it last, and stop ends it when the
  // panel closes.
  void autoStartWith(const std::string& preferredModel, std::stop_token stop = {});
  void autoStartIfIdle(const std::string& modelID, std::stop_token stop = {});
  // The steps of the automatic start. ensureProfile gives the profile id it
  // has just stored, else empty; pickStartModel the model to start, else
  // empty.
  std::string ensureProfile();
  std::string pickStartModel(const std::string& preferredModel);

  // ---- stand-ins (standins.cc) until the downloads concern lands;
  // replaced by its own.
  base::Result<std::vector<ModelInfo>> ListModels();
  base::Result<std::vector<std::string>> missingFilesFor(const std::string& modelID) const;
  std::string mutedModel() const {
    std::lock_guard<std::mutex> lock(mutedMu_);
    return mutedModel_;
  }
  void setMutedModel(std::string modelID) {
    std::lock_guard<std::mutex> lock(mutedMu_);
    mutedModel_ = std::move(modelID);
  }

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
  // ---- server.cc
  int readServerPID() const;
  bool serverAt(int pid) const;  // a live velksd-server other than us
  // The folders of the install's engine builds.
  std::vector<fs::path> engineFolders() const;
  // killProcessesByName ends this user's processes of the programs, with an
  // elevated retry for survivors.
  base::Status killProcessesByName(const std::vector<std::string>& names);
  // The threads of a run.
  void readOutput(serverRun* run, platform::Fd pipe, const char* channel);
  void watchExit(serverRun* run);
  void followEngineLog(const fs::path& path, std::stop_token stop);
  // REQUIRES: server_.mu held
  void reapEndedLocked();
  // shutdownServer ends a run left over at destruction and joins every
  // thread of the server control.
  void shutdownServer();

  // ---- settings.cc, profiles.cc, tuning.cc
  base::Status saveSettingsLocked(const fs::path& path, Settings s);
  base::Result<profilesFile> loadProfiles();
  base::Status writeProfiles(const profilesFile& cfg);
  base::Status findModelEntryStandIn(const std::string& modelID);

  bridge::EventSink* events_;
  fs::path installDir_;                // written once, before the first call
  fs::path dataDir_;                   // written once, before the first call
  serverProc server_;                  // before the automatic start, which uses it
  std::function<void()> closeWindow_;  // set before the window runs
  std::atomic<bool> allowClose_{false};
  mutable std::mutex mutedMu_;  // stand-in
  std::string mutedModel_;      // guarded by mutedMu_
  std::jthread autostart_;
  ServerCallLimits serverCallLimits_;  // set before the first call
};

// PathLines gives the five lines of the `paths` verb for a fresh App; no
// folder is made.
std::string PathLines();

}  // namespace gui
