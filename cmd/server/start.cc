#include "start.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/engine.h"
#include "config/paths.h"
#include "config/tuning.h"
#include "engine/engine.h"
#include "http/client.h"
#include "http/server.h"
#include "http_front.h"
#include "modelmanager/manager.h"
#include "platform/folders.h"
#include "platform/probes.h"
#include "platform/signals.h"
#include "progress/progress.h"
#include "requestlog.h"
#include "version/version.h"

namespace server {

namespace fs = std::filesystem;

namespace {

// Status lines go out at once: the control panel reads them from a pipe.
void out(std::string_view text) {
  base::WriteAll(1, text);
}
void outLine(std::string_view text) {
  out(std::string(text) + "\n");
}
void errLine(std::string_view text) {
  base::WriteAll(2, std::string(text) + "\n");
}

// fatal writes the standard log line; the caller returns 1.
int fatal(std::string_view message) {
  base::LogLine(message);
  return 1;
}

void usage() {
  errLine(
      "Usage: velksd-server <command> [flags]\n"
      "  start -m <model-id>    Start sd-server for a model\n"
      "  stop                   Stop the running server\n"
      "  status                 Show server status\n"
      "  restart -m <model-id>  Stop then start with a (new) model\n"
      "  --version              Print the version and exit");
}

// serverRunning: the PID names a live velksd-server: a program of that name,
// or this very program file under another name. Any other program under
// that number means the PID file is stale (the number was reused).
bool serverRunning(int pid) {
  if (!platform::ProcessAlive(pid)) return false;
  std::vector<std::string> self;
  if (auto exe = platform::ExecutablePath()) self.push_back(exe->string());
  return platform::RunsProgram(pid, platform::ExeName("velksd-server"), self);
}

// userLogPath: sd-server.log in VelkSd/logs of the per-user cache folder.
base::Result<fs::path> userLogPath() {
  auto cache = platform::UserCacheDir();
  if (!cache) return base::Error("no per-user cache folder ($XDG_CACHE_HOME or $HOME)");
  return *cache / "VelkSd" / "logs" / "sd-server.log";
}

// tryListen opens a listener on the address and closes it at once.
base::Status tryListen(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  std::string addr = http::JoinHostPort(host, port);
  long long p = 0;
  if (!base::ParseInt64(port, p) || p < 0 || p > 65535) return base::Errorf("listen tcp {}: invalid port", addr);
  std::vector<std::string> hosts;
  if (host.empty()) {
    hosts = {"::", "0.0.0.0"};
  } else {
    hosts = {host};
  }
  std::string lastErr = "no address";
  for (const std::string& one : hosts) {
    addrinfo* res = nullptr;
    int rc = getaddrinfo(one.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      lastErr = gai_strerror(rc);
      continue;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        lastErr = "socket: " + base::ErrnoText(errno);
        continue;
      }
      int yes = 1, no = 0;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (ai->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      if (bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        lastErr = "bind: " + base::ErrnoText(errno);
        close(s);
        continue;
      }
      if (listen(s, 16) != 0) {
        lastErr = "listen: " + base::ErrnoText(errno);
        close(s);
        continue;
      }
      close(s);
      freeaddrinfo(res);
      return base::Ok();
    }
    freeaddrinfo(res);
    // "::" is tried first for every interface; 0.0.0.0 only serves a system
    // without IPv6.
    if (host.empty() && lastErr.rfind("socket: ", 0) != 0) break;
  }
  return base::Errorf("listen tcp {}: {}", addr, lastErr);
}

// waitPortFree waits until a TCP listener can be opened on the listen
// address, trying every 200 ms until wait has passed.
base::Status waitPortFree(const std::string& bind, const std::string& port, base::Duration wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto st = tryListen(listenHost(bind), port);
    if (st) return st;
    if (std::chrono::steady_clock::now() > deadline) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// stopSDServer ends the server named by the PID file and a leftover engine:
// the PID stopped (the engine's when only it ran), -1 for a stale PID file,
// 0 when there was none.
base::Result<int> stopSDServer() {
  int result = 0;
  int pid = engine::ReadServerPID();
  if (pid > 0 && serverRunning(pid)) {
    if (auto st = platform::TerminateProcess(pid); !st) {
      engine::RemoveEngineURL();
      return st.error();
    }
    result = pid;
  } else if (pid > 0) {
    result = -1;
  }
  engine::RemoveServerPID();
  if (int epid = engine::ReadEnginePID(); epid > 0) {
    // A server killed from outside leaves its engine running.
    for (int i = 0; i < 25 && platform::ProcessAlive(epid); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> programs;
    if (auto settings = config::LoadSettings("config/settings.json")) programs = engine::Programs(*settings);
    if (engine::IsEngineProcess(epid, programs)) {
      (void)platform::TerminateProcess(epid);
      if (result < 1) result = epid;
    }
    engine::RemoveEnginePID();
  }
  engine::RemoveEngineURL();
  return result;
}

int cmdStop() {
  auto r = stopSDServer();
  if (!r) return fatal("stopping server: " + r.error().message());
  if (*r == 0) {
    outLine("no server running (no PID file)");
  } else if (*r < 0) {
    outLine("server not running (stale PID file removed)");
  } else {
    outLine(fmt::format("server stopped (PID {})", *r));
  }
  return 0;
}

int cmdStatus() {
  int pid = engine::ReadServerPID();
  if (pid < 1) {
    outLine("status: stopped");
    return 0;
  }
  if (!serverRunning(pid)) {
    outLine("status: stopped (stale PID file removed)");
    engine::RemoveServerPID();
    return 0;
  }
  std::string url = engine::ReadEngineURL();
  if (url.empty()) {
    outLine(fmt::format("status: running (PID {}) \u2014 Modell entladen, laedt beim naechsten Auftrag", pid));
    return 0;
  }
  http::Request req;
  req.URL = url + "/sdapi/v1/samplers";
  req.Timeout = std::chrono::seconds(3);
  auto resp = http::Do(req);
  if (resp && resp->Status == 200) {
    outLine(fmt::format("status: running (PID {})", pid));
    outLine("server: " + url);
  } else {
    outLine(fmt::format("status: running (PID {}) \u2014 Engine laedt noch oder antwortet nicht", pid));
  }
  return 0;
}

// shutdownOwner is what the signal task and the start-up share, and the one
// owner of the end of a start: a signal, a failed load, a port conflict and
// a failed serve loop all stop the engine and remove the hand-off files
// through it. The signal task holds mu_ for its whole run, so the start-up
// never takes down what it is shutting down.
class shutdownOwner {
 public:
  // onSignal runs on the signal task with the first signal. Until the
  // start-up arms the shutdown, the signal ends the program at once (also
  // while restart is still stopping the old server); once the start-up has
  // returned, it changes nothing.
  void onSignal(int sig) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (phase_ == phase::unarmed) platform::DieBySignal(sig);
    if (phase_ == phase::over) return;
    signaled_ = true;
    out("\n" + platform::SignalName(sig) + " empfangen -- sd-server wird beendet\n");
    requests_->request_stop();
    endLocked();
    if (server_ != nullptr) drained_ = server_->Shutdown(std::chrono::seconds(5));
  }

  // armed lasts from the engine's creation to the end of the start-up; on
  // the way out the shutdown must not reach what is already gone.
  class [[nodiscard]] armed {
   public:
    explicit armed(shutdownOwner& sd) : sd_(sd) {}
    ~armed() { sd_.disarm(); }
    armed(const armed&) = delete;
    armed& operator=(const armed&) = delete;

   private:
    shutdownOwner& sd_;
  };
  // arm makes a signal stop the running requests, the engine and, once it
  // is published, the HTTP server.
  armed arm(engine::Engine& e, std::stop_source& requests) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    engine_ = &e;
    requests_ = &requests;
    phase_ = phase::armed;
    return armed(*this);
  }

  bool signaled() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return signaled_;
  }

  // announce writes the server PID file, unless a signal came first (the
  // start-up then ends with 0); a failure to write ends it with 1.
  std::optional<int> announce() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (signaled_) return 0;
    if (auto st = engine::WriteServerPID(getpid()); !st) return fatal("writing PID file: " + st.error().message());
    return std::nullopt;
  }

  // publish hands the HTTP server to the signal task; false when a signal
  // came first.
  bool publish(http::Server* s) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (signaled_) return false;
    server_ = s;
    return true;
  }

  struct ending {
    bool bySignal = false;
    bool drained = true;  // every connection ended within the shutdown's limit
  };
  // unpublish takes the HTTP server back once serving ended, after a
  // shutdown that is still running has finished.
  ending unpublish() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    server_ = nullptr;
    return ending{signaled_, drained_};
  }

  // end stops the engine and removes the hand-off files, for a start-up
  // that fails after the engine exists.
  void end() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    endLocked();
  }

 private:
  void endLocked() REQUIRES(mu_) {
    engine_->Stop();
    engine::RemoveHandOffFiles();
  }

  void disarm() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    phase_ = phase::over;
    engine_ = nullptr;
    requests_ = nullptr;
  }

  enum class phase { unarmed, armed, over };

  base::Mutex mu_;
  phase phase_ GUARDED_BY(mu_) = phase::unarmed;
  engine::Engine* engine_ GUARDED_BY(mu_) = nullptr;
  std::stop_source* requests_ GUARDED_BY(mu_) = nullptr;
  bool signaled_ GUARDED_BY(mu_) = false;
  http::Server* server_ GUARDED_BY(mu_) = nullptr;
  bool drained_ GUARDED_BY(mu_) = true;
};

// withSignals runs body with the signal task of start and restart in place.
int withSignals(const std::function<int(shutdownOwner&)>& body) {
  shutdownOwner sd;
  platform::SignalWatcher signals([&sd](int sig) { sd.onSignal(sig); });
  return body(sd);
}

// The phases of a start below give std::optional<int>: the exit status when
// the start-up ends there, empty when it goes on.
using exitStatus = std::optional<int>;

struct startFlags {
  std::string modelID, profile, port, bind, modelsDir, outputDir, keepAlive;
};

exitStatus parseStartFlags(const std::vector<std::string>& args, startFlags& f) {
  base::FlagSet flags("start");
  flags.SetOutput([](std::string_view t) { base::WriteAll(2, t); });
  flags.String("m", &f.modelID, "", "Model ID (required)");
  flags.String("profile", &f.profile, "",
               "Hardware profile ID (overrides settings.json); \"auto\" = erkennen wie die GUI (fuer den Betrieb als "
               "Dienst)");
  flags.String("p", &f.port, "18081", "OpenAI Proxy Port");
  flags.String("bind", &f.bind, "",
               "Bind address: leer/'0.0.0.0'/'all' = alle Interfaces (LAN), 'localhost'/'127.0.0.1' = nur lokal");
  flags.String("models-dir", &f.modelsDir, "", "Override models directory (default: settings.json models_dir)");
  flags.String("output-dir", &f.outputDir, "", "Override output directory (default: settings.json output_dir)");
  const char* envKeep = std::getenv("VELKSD_KEEP_ALIVE");
  flags.String("keep-alive", &f.keepAlive, envKeep != nullptr ? envKeep : "",
               "Leerlaufzeit, nach der das Modell entladen wird: Dauer wie 5m, Sekunden wie 300, 0 = sofort, -1 = nie "
               "(Standard 5m; auch ueber VELKSD_KEEP_ALIVE)");
  auto outcome = flags.Parse(args);
  if (outcome != base::FlagSet::Outcome::Ok) return base::ExitStatus(outcome);
  return std::nullopt;
}

// refuseWhenRunning ends the start before anything is touched: without a
// model, while a server runs, or while the API's port stays busy.
exitStatus refuseWhenRunning(const startFlags& f) {
  if (f.modelID.empty()) {
    errLine("error: -m <model-id> required");
    return 1;
  }
  if (int pid = engine::ReadServerPID(); pid > 0 && serverRunning(pid)) {
    errLine(
        fmt::format("server already running (PID {}). Use 'velksd-server restart -m {}' to reload.", pid, f.modelID));
    return 1;
  }
  if (auto st = waitPortFree(f.bind, f.port, std::chrono::seconds(3)); !st) {
    errLine(fmt::format("error: Port {} ist belegt -- laeuft schon ein VELK-SD-Server? ({})", f.port,
                        st.error().message()));
    return 1;
  }
  return std::nullopt;
}

// startPlan is what the configuration and the model files settle for the
// run.
struct startPlan {
  std::unique_ptr<modelmanager::Manager> manager;  // asked for the active profile at every load
  config::Model model;
  config::Settings settings;
  config::Profile profile;
  std::string bin;      // the sd-server program
  std::string workDir;  // its working folder; empty: ours
  int preferredPort = 0;
  fs::path logPath;
  base::Duration keepAlive{};
  fs::path tuningPath;
};

// chooseProfile applies -profile: "auto" detects the hardware as the
// control panel does, any other text names the profile.
base::Status chooseProfile(modelmanager::Manager& mgr, const std::string& flag) {
  if (flag == "auto") {
    std::string engineDir = fs::path(mgr.Settings().SDBinaryPath).parent_path().string();
    std::string chosen = mgr.SetProfileAuto(engineDir);
    if (!chosen.empty()) {
      outLine("Profil automatisch gewaehlt: " + chosen);
    } else {
      outLine("Profil-Erkennung ohne Ergebnis -- bleibe bei " + mgr.Profile().ID);
    }
    return base::Ok();
  }
  if (flag.empty()) return base::Ok();
  if (auto st = mgr.SetProfile(flag); !st) return base::Wrap(st.error(), "profile");
  return base::Ok();
}

// planConfiguration loads the configuration, chooses the profile, finds the
// model and downloads its missing files, then settles the engine program,
// its port, log, keep time and tuning file.
base::Result<startPlan> planConfiguration(const startFlags& f) {
  if (auto st = config::LoadDotEnv(".env"); !st) return base::Wrap(st.error(), "loading .env");
  auto mgr = modelmanager::Manager::New("config/models.json", "config/settings.json", "config/profiles.json");
  if (!mgr) return base::Wrap(mgr.error(), "config");
  startPlan p;
  p.manager = std::make_unique<modelmanager::Manager>(std::move(*mgr));
  modelmanager::Manager& m = *p.manager;
  m.WithProgress(std::shared_ptr<progress::Reporter>(progress::ForOutput(2)));
  if (auto st = chooseProfile(m, f.profile); !st) return st.error();
  if (!f.modelsDir.empty()) m.Settings().ModelsDir = f.modelsDir;
  auto found = m.Find(f.modelID);
  if (!found) return found.error();
  p.model = **found;
  if (auto st = m.Download(f.modelID); !st) return base::Wrap(st.error(), "download");

  p.settings = m.Settings();
  p.profile = m.Profile();
  p.bin = config::EngineBinary(p.settings.SDBinaryPath, p.profile.Backend, "sd-server");
  p.workDir = config::EngineWorkDir(p.bin, p.profile.Backend);
  if (!p.workDir.empty()) {
    p.bin = config::AbsPath(p.bin);
    if (!base::Exists(p.bin))
      return base::Errorf("Profil {} braucht die Vulkan-Engine, sie fehlt: {}", p.profile.ID, p.bin);
  }
  p.preferredPort = config::ServerPortOf(p.settings.ServerURL);
  auto logPath = userLogPath();
  if (!logPath) return base::Wrap(logPath.error(), "resolving log path");
  p.logPath = *logPath;
  auto keep = engine::ParseKeepAlive(f.keepAlive);
  if (!keep) return keep.error();
  p.keepAlive = keep->given ? keep->value : base::Duration(std::chrono::seconds(300));
  fs::path installDir = config::AbsPath(platform::WorkingDir().value_or(".").string());
  p.tuningPath = config::TuningPath(installDir);
  return p;
}

// metalWarmUp is the engine's warm-up hook on Metal: it compiles the shader
// pipelines before the first request needs them. A failure costs only time.
base::Status metalWarmUp(const std::string& url) {
  out("warming up Metal shader pipelines...");
  auto t0 = std::chrono::steady_clock::now();
  if (auto st = engine::Warmup(url); !st) {
    base::WriteAll(2, "\nwarmup failed (non-fatal): " + st.error().message() + "\n");
  } else {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out(fmt::format(" done ({:.1f}s)\n", secs));
  }
  return base::Ok();
}

engine::Options engineOptions(const startPlan& p) {
  engine::Options o;
  o.bin = p.bin;
  o.dir = p.workDir;
  o.logPath = p.logPath.string();
  o.port = p.preferredPort;
  o.keepAlive = p.keepAlive;
  modelmanager::Manager* m = p.manager.get();
  o.args = engine::ServerArgs(
      p.model, p.settings, [m] { return m->Profile(); }, p.tuningPath);
  o.started = engine::WriteEnginePID;
  if (p.profile.Backend == "metal" && !p.model.Video) o.warm = metalWarmUp;
  return o;
}

// endOrphanEngine ends an engine that an earlier run left running; its PID
// file goes in any case.
void endOrphanEngine(const config::Settings& settings) {
  if (int epid = engine::ReadEnginePID(); epid > 0 && engine::IsEngineProcess(epid, engine::Programs(settings))) {
    outLine(fmt::format("Verwaiste Engine aus einem frueheren Lauf (PID {}) wird beendet", epid));
    (void)platform::TerminateProcess(epid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  engine::RemoveEnginePID();
}

// eagerLoad loads the model at once and releases it, so the idle clock
// starts now (a keep time of 0 unloads it again right here).
base::Result<engine::Acquired> eagerLoad(engine::Engine& e) {
  auto acq = e.Acquire(std::stop_token{});
  if (acq) e.Release(base::Duration{}, false);
  return acq;
}

void announceReady(const startFlags& f, const startPlan& p) {
  outLine("sd-server started  model: " + f.modelID);
  outLine("server ready");
  outLine(
      fmt::format("Modell wird nach {} ohne Auftrag entladen (keep_alive; -1 = nie)", engine::FormatKeep(p.keepAlive)));
}

// refusePortConflict: an engine on the API's own port (settings server_url
// names the -p port, which was still free when the engine took it) leaves
// the API none.
exitStatus refusePortConflict(const startFlags& f, const std::string& engineURL, shutdownOwner& sd) {
  int enginePort = config::ServerPortOf(engineURL);
  if (std::to_string(enginePort) != f.port) return std::nullopt;
  errLine(fmt::format("port-conflict: OpenAI-proxy port ({}) is the same as sd-server port ({}).", f.port, enginePort));
  errLine("  In the GUI Server-Tab use port 18081 (proxy default), not 18080 (sd-server internal).");
  sd.end();
  return 1;
}

// outputFolder: -output-dir made absolute, else the settings' folder; the
// per-user default when that is empty or relative.
std::string outputFolder(const startFlags& f, const config::Settings& settings) {
  std::string dir = f.outputDir.empty() ? settings.OutputDir : config::AbsPath(f.outputDir);
  if (dir.empty() || !fs::path(dir).is_absolute()) {
    if (auto cache = platform::UserCacheDir()) dir = (*cache / "VelkSd" / "output").string();
  }
  return dir;
}

// serveUntilStopped serves the HTTP API until a signal ends it (0) or
// serving fails (1).
int serveUntilStopped(const startFlags& f, const startPlan& p, engine::Engine& eng, shutdownOwner& sd,
                      const std::stop_source& requests) {
  std::string host = listenHost(f.bind);
  outLine(fmt::format("OpenAI Proxy: http://{}:{}/v1/images/generations", host.empty() ? "0.0.0.0" : host, f.port));
  const char* keyEnv = std::getenv("VELKSD_API_KEY");
  std::string apiKey = keyEnv != nullptr ? keyEnv : "";
  if (!apiKey.empty()) {
    outLine("Zugriffsschluessel aktiv: Anfragen von anderen Rechnern brauchen \"Authorization: Bearer <schluessel>\"");
  }
  std::string outDir = outputFolder(f, p.settings);
  RequestLog requestLog(p.logPath.parent_path() / "requests.log");
  RequestArchive archive(outDir, p.profile.ID);

  FrontConfig fc;
  fc.engine = &eng;
  fc.model = p.model;
  fc.outputDir = outDir;
  fc.log = &requestLog;
  fc.archive = &archive;
  fc.started = std::chrono::system_clock::now();
  fc.apiKey = apiKey;
  fc.stop = requests.get_token();
  auto front = newFront(fc);
  http::Server httpServer(front->handler, front->options());
  if (!sd.publish(&httpServer)) return 0;

  std::jthread idle([&eng](std::stop_token st) { eng.WatchIdle(st, std::chrono::seconds(5)); });
  long long portNum = 0;
  if (!base::ParseInt64(f.port, portNum)) portNum = -1;
  base::Status served = httpServer.Bind(host, static_cast<int>(portNum));
  // Listening before the line: a parent that reads it may call at once.
  if (served) outLine("velksd-server management layer active (Ctrl+C to stop everything)");
  if (served) served = httpServer.Serve();
  idle.request_stop();
  idle.join();
  shutdownOwner::ending ending = sd.unpublish();
  if (ending.bySignal) {
    // Connections that outlived the shutdown limit keep threads of the HTTP
    // server; end the process without waiting for them.
    if (!ending.drained) std::_Exit(0);
    return 0;
  }
  sd.end();
  return fatal("proxy server failed: " + served.error().message());
}

int startUp(const std::vector<std::string>& args, shutdownOwner& sd) {
  startFlags flags;
  if (auto rc = parseStartFlags(args, flags)) return *rc;
  if (auto rc = refuseWhenRunning(flags)) return *rc;
  // The hand-off files of an earlier run; its engine is dealt with once the
  // settings are known.
  engine::RemoveServerPID();
  engine::RemoveEngineURL();

  auto plan = planConfiguration(flags);
  if (!plan) return fatal(plan.error().message());
  engine::Engine eng(engineOptions(*plan));
  endOrphanEngine(plan->settings);

  // From here on a signal ends the program through the shutdown.
  std::stop_source requests;
  shutdownOwner::armed armed = sd.arm(eng, requests);
  if (auto rc = sd.announce()) return *rc;
  outLine("log: " + plan->logPath.string());

  auto loaded = eagerLoad(eng);
  if (!loaded) {
    if (sd.signaled()) return 0;
    sd.end();
    errLine("server did not become ready: " + loaded.error().message());
    return 1;
  }
  announceReady(flags, *plan);
  if (auto rc = refusePortConflict(flags, loaded->url, sd)) return *rc;
  return serveUntilStopped(flags, *plan, eng, sd, requests);
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return 1;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "start") return withSignals([&](shutdownOwner& sd) { return startUp(rest, sd); });
  if (cmd == "stop") return cmdStop();
  if (cmd == "status") return cmdStatus();
  if (cmd == "restart") {
    return withSignals([&](shutdownOwner& sd) {
      if (int rc = cmdStop(); rc != 0) return rc;
      return startUp(rest, sd);
    });
  }
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    outLine(std::string("velksd-server v") + version::Version);
    return 0;
  }
  usage();
  return 1;
}

}  // namespace server
