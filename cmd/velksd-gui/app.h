// App: the control panel's one service object. Its public methods in the
// bridge's method table (bridge/methods.cc) are what the page may call; each
// concern of the panel keeps its methods in a .cc file of its own (paths.cc,
// server.cc, autostart.cc, ...). App knows no transport: it sends events
// through an EventSink and is tested by calling its methods.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "bridge/events.h"
#include "config/models.h"
#include "config/tuning.h"
#include "downloader/downloader.h"
#include "generate.h"
#include "http/client.h"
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

// ---- model catalogue and downloads (models.cc, downloads.cc)

struct activeDownload;
class downloadState;

// modelEntry is the panel's own reading of one entry of models.json. Unlike
// the core record it takes the upscaler from upscale_file/upscale_url, knows
// requires_token and has no LLM vision projection, so the panel never lists,
// counts, fetches or deletes the files named only under the core's keys.
struct modelEntry {
  std::string ID;
  std::string Name;
  std::string FileName;
  std::string HFURL;
  std::string VAEFile, VAEURL;
  std::string TAEFile, TAEURL;
  std::string AudioVAEFile, AudioVAEURL;
  std::string LLMFile, LLMURL;
  std::string ClipLFile, ClipLURL;
  std::string T5XXLFile, T5XXLURL;
  std::string TokenizerFile, TokenizerURL;
  std::string UpscaleFile, UpscaleURL;
  double SizeGB = 0;
  bool Enabled = false;
  std::string Note;
  std::vector<std::string> DefaultArgs;
  bool Layout = false;
  bool Edit = false;
  long long MaxPixels = 0;
  std::optional<config::VideoSpec> Video;
  std::optional<config::License> License;
  bool RequiresToken = false;  // the repository needs a Hugging Face token
};

// modelsConfig is the panel's reading of the whole of models.json.
struct modelsConfig {
  std::vector<modelEntry> Models;
};
void ReadFields(base::JsonReader& r, modelEntry& v);
void ReadFields(base::JsonReader& r, modelsConfig& v);

// dlPair is one file of an entry that has a download address.
struct dlPair {
  std::string file;
  std::string url;
};

// requiredFiles: the entry's non-empty file names, main file first, then
// VAE, TAE, audio VAE, LLM, CLIP-L, T5-XXL, tokenizer and upscaler.
std::vector<std::string> requiredFiles(const modelEntry& e);
// requiredDownloads: the same order, only files that have an address.
std::vector<dlPair> requiredDownloads(const modelEntry& e);
// haveModelFile: the model search finds the file with more than 0 bytes.
bool haveModelFile(const fs::path& modelsDir, const std::string& fileName);
// haveModelFileIn: the same over the search folders of a models folder.
bool haveModelFileIn(const std::vector<fs::path>& searchDirs, const std::string& fileName);
// fileShared: another entry (by id) lists the same file name.
bool fileShared(const std::vector<modelEntry>& entries, const std::string& ownID, const std::string& fileName);
// downloadHTTPError: the message for a refused transfer of address.
base::Error downloadHTTPError(int status, const std::string& address);

// ModelInfo is one row of ListModels.
struct ModelInfo {
  std::string id;
  std::string name;
  double sizeGB = 0;
  std::vector<std::string> files;
  std::vector<std::string> haveFiles;
  std::vector<std::string> missingFiles;
  bool downloaded = false;
  bool enabled = false;
  std::string note;
  bool downloading = false;
  int64_t downloadedBytes = 0;  // of the file in transfer
  int64_t totalBytes = 0;       // its announced size, -1 when unknown
  bool requiresToken = false;
  std::vector<std::string> defaultArgs;
  bool layout = false;
  bool edit = false;
  long long maxPixels = 0;
  std::optional<config::VideoSpec> video;
  bool sound = false;       // the entry has an audio VAE
  bool soundReady = false;  // and an ffmpeg is found and the server was not started muted for it
  std::optional<config::License> license;
  config::Tuning tuning;         // saved in tuning.json, empty when none
  config::Tuning tuningDefault;  // what the active profile and the model's arguments give
};
base::Json ToJSON(const ModelInfo& m);

// DownloadPlan is the answer of GetDownloadPlan.
struct DownloadPlan {
  std::string modelId;
  std::string name;
  int64_t missingBytes = 0;
  int64_t freeBytes = -1;  // -1: unknown
  bool enough = false;     // free space covers the missing bytes and 1 GiB
  std::string modelsDir;
  std::vector<std::string> blocked;  // repositories that refused the size probe
};
base::Json ToJSON(const DownloadPlan& p);

// DownloadOptions are the waits and the free-space query of the downloads;
// tests shorten the waits and choose the free space.
struct DownloadOptions {
  std::chrono::milliseconds ProgressEvery{250};  // between two progress events of a file
  std::chrono::milliseconds PlanLimit{20000};    // for all size probes of one plan
  downloader::Options Transfer;                  // connection and stall limits
  std::function<base::Result<int64_t>(const std::string& folder)> FreeBytes = downloader::FreeBytes;
};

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

class serverRun;  // one started velksd-server, server.cc

// serverProc is the server process state with its lock. Lock order: this
// lock before the settings file's.
struct serverProc {
  base::Mutex mu;
  std::shared_ptr<serverRun> run GUARDED_BY(mu);                 // the current run
  std::vector<std::shared_ptr<serverRun>> ended GUARDED_BY(mu);  // runs whose threads are not joined yet
  StartServerReq currentReq GUARDED_BY(mu);                      // of the last successful start
  base::Mutex optionsMu;                                         // taken alone, also while mu is held
  ServerOptions options GUARDED_BY(optionsMu);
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
  // watchUsage: the usage watch's source of the engine's PID (from the
  // engine status; 0 when none). The watch's stop ends a call in flight.
  std::function<int(std::stop_token)> watchUsage();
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

  // ---- model catalogue and downloads: models.cc, downloads.cc
  // Bound methods.
  base::Result<std::vector<ModelInfo>> ListModels();
  base::Result<DownloadPlan> GetDownloadPlan(const std::string& modelID);
  // StartDownload starts fetching the model's missing files in the
  // background and returns at once; events report the rest.
  base::Status StartDownload(const std::string& modelID);
  base::Status CancelDownload(const std::string& modelID);
  // DeleteModelFiles deletes the model's files from the models folder, except
  // those another catalogue entry lists too.
  base::Status DeleteModelFiles(const std::string& modelID);

  // For the other concerns; each call gives config/models.json as it is now.
  base::Result<modelsConfig> readModelsConfig() const;
  // findModelEntry: the first entry with exactly that id; none: "Modell %q
  // nicht in models.json".
  base::Result<modelEntry> findModelEntry(const std::string& modelID) const;
  // missingFilesFor: the required files of that entry that the model search
  // does not find (with more than 0 bytes), in order; empty when none is
  // missing; the error of findModelEntry.
  base::Result<std::vector<std::string>> missingFilesFor(const std::string& modelID) const;
  // setDownloadOptions replaces the options; before the first download (tests).
  void setDownloadOptions(const DownloadOptions& o);

  // ---- shared state
  // mutedModel: the model the own server was last started for without sound
  // support, or empty. The server control writes it, ListModels reads it.
  std::string mutedModel() const EXCLUDES(mutedMu_) {
    base::MutexLock lock(&mutedMu_);
    return mutedModel_;
  }
  void setMutedModel(std::string modelID) EXCLUDES(mutedMu_) {
    base::MutexLock lock(&mutedMu_);
    mutedModel_ = std::move(modelID);
  }

  // ---- image and video generation: generate.cc, video.cc
  base::Result<GenerateResult> GenerateImage(const GenerateRequest& req);
  void CancelGenerate();
  base::Status RevealFile(const std::string& path);
  bool PhotosAvailable();
  base::Result<std::vector<SourceFile>> PickPhotos(int limit);
  base::Result<VideoResult> GenerateVideo(const VideoRequest& req);
  void CancelVideo();
  base::Status SwitchModel(const std::string& modelId);
  // FilesDropped is the window's files-dropped hook: each file read as a
  // picture, the list sent to the page as images:dropped.
  void FilesDropped(const std::vector<std::string>& paths);
  // setVideoTimings shortens the video job's times (tests).
  void setVideoTimings(const VideoTimings& t) { videoTimings_ = t; }

  // ---- folders, set once by resolveFolders (ServiceStartup calls it)
  void resolveFolders();
  const fs::path& installDir() const { return installDir_; }
  const fs::path& dataDir() const { return dataDir_; }
  fs::path modelsDir() const;
  fs::path outputDir() const;
  fs::path requestsDir() const;
  // The per-user files lie in the data folder chosen at start, so that a
  // reading does not probe the install folder for writing each time.
  fs::path userSettingsPath() const;
  fs::path userProfilesPath() const;
  fs::path tuningPath() const;
  fs::path logsDir() const;
  fs::path serverPIDPath() const;

  // emit sends an event to the page; names outside bridge::kEventNames are
  // refused with a log line.
  void emit(std::string_view event, const std::optional<base::Json>& payload = std::nullopt);

 private:
  // ---- settings.cc, profiles.cc, tuning.cc
  base::Status saveSettingsLocked(const base::FileLock& file, Settings s);
  base::Result<profilesFile> loadProfiles();
  base::Status writeProfiles(const base::FileLock& file, const profilesFile& cfg);

  // ---- model catalogue and downloads: models.cc, downloads.cc
  using Deadline = std::chrono::steady_clock::time_point;
  struct probe {
    int64_t bytes = 0;
    bool refused = false;  // 401 or 403
  };
  struct sizeSum {
    int64_t bytes = 0;
    std::vector<std::string> blocked;
  };
  std::string hfToken();
  http::Request modelFileRequest(const std::string& method, const std::string& address, const std::string& token);
  probe remoteSize(std::stop_token stop, Deadline deadline, const std::string& address, const std::string& token);
  // missingBytes: the bytes still to fetch and the repositories that refused
  // a size probe; every probe ends by the deadline.
  sizeSum missingBytes(std::stop_token stop, Deadline deadline, const modelEntry& e);
  void downloadWorker(const modelEntry& entry, activeDownload& dl);
  base::Status fetchMissing(const modelEntry& entry, activeDownload& dl);
  base::Status downloadFile(std::stop_token stop, const std::string& address, const fs::path& destination,
                            const std::string& modelID, activeDownload& dl);
  // REQUIRES: the destination held (Acquire)
  base::Status transferHeld(std::stop_token stop, const std::string& address, const std::string& dst,
                            const std::string& modelID, activeDownload& dl);
  void stopDownloads();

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
  void reapEndedLocked() REQUIRES(server_.mu);
  // shutdownServer ends a run left over at destruction and joins every
  // thread of the server control.
  void shutdownServer();

  // ---- image and video generation: generate.cc, video.cc
  generateState generate_;  // the one image job
  generateState video_;     // the one video job
  VideoTimings videoTimings_;

  bridge::EventSink* events_;
  fs::path installDir_;                // written once, before the first call
  fs::path dataDir_;                   // written once, before the first call
  serverProc server_;                  // before the automatic start, which uses it
  std::function<void()> closeWindow_;  // set before the window runs
  std::atomic<bool> allowClose_{false};
  std::jthread autostart_;
  ServerCallLimits serverCallLimits_;  // set before the first call

  mutable base::Mutex mutedMu_;
  std::string mutedModel_ GUARDED_BY(mutedMu_);

  // The last catalogue read, served again while models.json keeps its stamp:
  // the model list is asked for often and the catalogue rarely changes.
  struct catalogueCache {
    fs::path path;
    base::FileStamp stamp;
    modelsConfig cfg;
  };
  mutable base::Mutex catalogueMu_;
  mutable std::optional<catalogueCache> catalogue_ GUARDED_BY(catalogueMu_);

  // ---- model downloads
  DownloadOptions dlOptions_;                 // written before the first download
  std::unique_ptr<downloadState> downloads_;  // stopped first in ~App
};

// PathLines gives the five lines of the `paths` verb for a fresh App; no
// folder is made.
std::string PathLines();

}  // namespace gui
