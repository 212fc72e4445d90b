#include "start.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/engine.h"
#include "config/paths.h"
#include "config/tuning.h"
#include "engine.h"
#include "http/client.h"
#include "http/server.h"
#include "http_front.h"
#include "launch.h"
#include "modelmanager/manager.h"
#include "platform/folders.h"
#include "platform/procinfo.h"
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

std::optional<fs::path> handOffDir() {
  auto cache = platform::UserCacheDir();
  if (!cache) return std::nullopt;
  fs::path dir = *cache / "VelkSd";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms(0755), ec);
  }
  return dir;
}

int portOfURL(const std::string& url) {
  size_t colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  long long p = 0;
  std::string rest = url.substr(colon + 1);
  while (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  return base::ParseInt64(rest, p) ? static_cast<int>(p) : 0;
}

void removeHandOffFiles() {
  removeEnginePID();
  removePID();
  config::RemoveEngineURL();
}

}  // namespace

// What the signal task and the start-up share. The signal task holds mu for
// its whole run, so the start-up never takes down what it is shutting down.
struct shutdownState {
  std::mutex mu;
  std::function<void(int)> onSignal;  // guarded by mu; none: the default action
  bool signaled = false;              // guarded by mu
  http::Server* server = nullptr;     // guarded by mu
  bool drained = true;                // guarded by mu
};

namespace {

// withSignals runs body with the signal task of start and restart in place.
// Until the start-up sets up its shutdown, a signal ends the program at once,
// also while restart is still stopping the old server.
int withSignals(const std::function<int(shutdownState&)>& body) {
  shutdownState sd;
  platform::SignalWatcher signals([&sd](int sig) {
    std::lock_guard<std::mutex> lk(sd.mu);
    if (!sd.onSignal) platform::DieBySignal(sig);
    sd.onSignal(sig);
  });
  return body(sd);
}

}  // namespace

fs::path pidFilePath() {
  auto dir = handOffDir();
  if (!dir) return ".velksd-server.pid";
  return *dir / ".velksd-server.pid";
}

int readPID() {
  auto text = base::ReadFile(pidFilePath());
  if (!text) return 0;
  long long pid = 0;
  if (!base::ParseInt64(base::TrimSpace(*text), pid) || pid < 0 || pid > 0x7fffffff) return 0;
  return static_cast<int>(pid);
}

base::Status writePID(int pid) {
  fs::path p = pidFilePath();
  return base::WriteFileAtomic(p, std::to_string(pid), fs::perms(0644));
}

void removePID() {
  std::error_code ec;
  fs::remove(pidFilePath(), ec);
}

bool serverRunning(int pid) {
  if (pid <= 0 || pid == getpid() || !checkProcess(pid)) return false;
  if (platform::ProcessProgramName(pid) == platform::ExeName("velksd-server")) return true;
  auto self = platform::ExecutablePath();
  return self && platform::ProcessRunsFile(pid, *self);
}

std::vector<std::string> enginePrograms(const config::Settings& settings) {
  std::vector<std::string> out;
  for (const char* backend : {"cuda", "vulkan"})
    out.push_back(config::EngineBinary(settings.SDBinaryPath, backend, "sd-server"));
  return out;
}

base::Result<fs::path> userLogPath() {
  auto cache = platform::UserCacheDir();
  if (!cache) return base::Error("no per-user cache folder ($XDG_CACHE_HOME or $HOME)");
  return *cache / "VelkSd" / "logs" / "sd-server.log";
}

base::Status tryListen(const std::string& host, const std::string& port) {
  std::string h = host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  std::string addr = http::JoinHostPort(host, port);
  long long p = 0;
  if (!base::ParseInt64(port, p) || p < 0 || p > 65535) return base::Errorf("listen tcp {}: invalid port", addr);
  std::vector<std::string> hosts;
  if (h.empty()) {
    hosts = {"::", "0.0.0.0"};
  } else {
    hosts = {h};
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
    if (h.empty() && lastErr.rfind("socket: ", 0) != 0) break;
  }
  return base::Errorf("listen tcp {}: {}", addr, lastErr);
}

base::Status waitPortFree(const std::string& bind, const std::string& port, base::Duration wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto st = tryListen(listenHost(bind), port);
    if (st) return st;
    if (std::chrono::steady_clock::now() > deadline) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

base::Result<int> stopSDServer() {
  int result = 0;
  int pid = readPID();
  if (pid > 0 && serverRunning(pid)) {
    if (auto st = terminateProcess(pid); !st) {
      config::RemoveEngineURL();
      return st.error();
    }
    result = pid;
  } else if (pid > 0) {
    result = -1;
  }
  removePID();
  int epid = readEnginePID();
  if (epid > 0) {
    // A server killed from outside leaves its engine running.
    for (int i = 0; i < 25 && checkProcess(epid); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> programs;
    if (auto settings = config::LoadSettings("config/settings.json")) programs = enginePrograms(*settings);
    if (checkProcess(epid) && isEngineProcess(epid, programs)) {
      (void)terminateProcess(epid);
      if (result < 1) result = epid;
    }
    removeEnginePID();
  }
  config::RemoveEngineURL();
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
  int pid = readPID();
  if (pid < 1) {
    outLine("status: stopped");
    return 0;
  }
  if (!serverRunning(pid)) {
    outLine("status: stopped (stale PID file removed)");
    removePID();
    return 0;
  }
  std::string url = config::ReadEngineURL();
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

int cmdStart(const std::vector<std::string>& args) {
  return withSignals([&](shutdownState& sd) { return startUp(args, sd); });
}

int startUp(const std::vector<std::string>& args, shutdownState& sd) {
  // 1. Flags.
  std::string modelID, profileFlag, port, bind, modelsDir, outputDir, keepAliveText;
  base::FlagSet flags("start");
  flags.SetOutput([](std::string_view t) { base::WriteAll(2, t); });
  flags.String("m", &modelID, "", "Model ID (required)");
  flags.String("profile", &profileFlag, "",
               "Hardware profile ID (overrides settings.json); \"auto\" = erkennen wie die GUI (fuer den Betrieb als "
               "Dienst)");
  flags.String("p", &port, "18081", "OpenAI Proxy Port");
  flags.String("bind", &bind, "",
               "Bind address: leer/'0.0.0.0'/'all' = alle Interfaces (LAN), 'localhost'/'127.0.0.1' = nur lokal");
  flags.String("models-dir", &modelsDir, "", "Override models directory (default: settings.json models_dir)");
  flags.String("output-dir", &outputDir, "", "Override output directory (default: settings.json output_dir)");
  const char* envKeep = std::getenv("VELKSD_KEEP_ALIVE");
  flags.String("keep-alive", &keepAliveText, envKeep != nullptr ? envKeep : "",
               "Leerlaufzeit, nach der das Modell entladen wird: Dauer wie 5m, Sekunden wie 300, 0 = sofort, -1 = nie "
               "(Standard 5m; auch ueber VELKSD_KEEP_ALIVE)");
  auto outcome = flags.Parse(args);
  if (outcome != base::FlagSet::Outcome::Ok) return base::ExitStatus(outcome);

  // 2. to 4.: refusals before anything is touched.
  if (modelID.empty()) {
    errLine("error: -m <model-id> required");
    return 1;
  }
  if (int pid = readPID(); pid > 0 && serverRunning(pid)) {
    errLine(fmt::format("server already running (PID {}). Use 'velksd-server restart -m {}' to reload.", pid, modelID));
    return 1;
  }
  if (auto st = waitPortFree(bind, port, std::chrono::seconds(3)); !st) {
    errLine(
        fmt::format("error: Port {} ist belegt -- laeuft schon ein VELK-SD-Server? ({})", port, st.error().message()));
    return 1;
  }

  // 5. Hand-off files of an earlier run.
  removePID();
  config::RemoveEngineURL();

  // 6. to 11.: configuration and model files.
  if (auto st = config::LoadDotEnv(".env"); !st) return fatal("loading .env: " + st.error().message());
  auto mgrR = modelmanager::Manager::New("config/models.json", "config/settings.json", "config/profiles.json");
  if (!mgrR) return fatal("config: " + mgrR.error().message());
  auto mgr = std::make_unique<modelmanager::Manager>(std::move(*mgrR));
  mgr->WithProgress(std::shared_ptr<progress::Reporter>(progress::ForOutput(2)));
  if (profileFlag == "auto") {
    std::string engineDir = fs::path(mgr->Settings().SDBinaryPath).parent_path().string();
    std::string chosen = mgr->SetProfileAuto(engineDir);
    if (!chosen.empty()) {
      outLine("Profil automatisch gewaehlt: " + chosen);
    } else {
      outLine("Profil-Erkennung ohne Ergebnis -- bleibe bei " + mgr->Profile().ID);
    }
  } else if (!profileFlag.empty()) {
    if (auto st = mgr->SetProfile(profileFlag); !st) return fatal("profile: " + st.error().message());
  }
  if (!modelsDir.empty()) mgr->Settings().ModelsDir = modelsDir;
  auto found = mgr->Find(modelID);
  if (!found) return fatal(found.error().message());
  config::Model model = **found;
  if (auto st = mgr->Download(modelID); !st) return fatal("download: " + st.error().message());

  // 12. to 16.: engine program, port, log, keep-alive, tuning.
  config::Settings settings = mgr->Settings();
  config::Profile profile = mgr->Profile();
  std::string bin = config::EngineBinary(settings.SDBinaryPath, profile.Backend, "sd-server");
  std::string workDir = config::EngineWorkDir(bin, profile.Backend);
  if (!workDir.empty()) {
    bin = config::AbsPath(bin);
    if (!base::Exists(bin))
      return fatal(fmt::format("Profil {} braucht die Vulkan-Engine, sie fehlt: {}", profile.ID, bin));
  }
  int preferredPort = config::ServerPortOf(settings.ServerURL);
  auto logPath = userLogPath();
  if (!logPath) return fatal("resolving log path: " + logPath.error().message());
  auto keep = parseKeepAlive(keepAliveText);
  if (!keep) return fatal(keep.error().message());
  base::Duration keepAlive = keep->given ? keep->value : base::Duration(std::chrono::seconds(300));
  fs::path installDir = config::AbsPath(platform::WorkingDir().value_or(".").string());
  fs::path tuningPath = config::TuningPath(installDir);

  // 17. and 20.: the engine object with its warm-up hook.
  EngineOptions eo;
  eo.bin = bin;
  eo.dir = workDir;
  eo.logPath = logPath->string();
  eo.port = preferredPort;
  eo.keepAlive = keepAlive;
  modelmanager::Manager* m = mgr.get();
  eo.args = serverArgs(
      model, settings, [m] { return m->Profile(); }, tuningPath);
  eo.started = [](int pid) { writeEnginePID(pid); };
  if (profile.Backend == "metal" && !model.Video) {
    eo.warm = [](const std::string& url) {
      out("warming up Metal shader pipelines...");
      auto t0 = std::chrono::steady_clock::now();
      if (auto st = warmup(url); !st) {
        base::WriteAll(2, "\nwarmup failed (non-fatal): " + st.error().message() + "\n");
      } else {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out(fmt::format(" done ({:.1f}s)\n", secs));
      }
      return base::Ok();
    };
  }
  Engine engine(eo);

  // 18. An engine left over from an earlier run.
  if (int epid = readEnginePID(); epid > 0 && checkProcess(epid) && isEngineProcess(epid, enginePrograms(settings))) {
    outLine(fmt::format("Verwaiste Engine aus einem frueheren Lauf (PID {}) wird beendet", epid));
    (void)terminateProcess(epid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  removeEnginePID();

  // 19. From here on a signal ends the program through the shutdown below.
  std::stop_source requestStop;
  {
    std::lock_guard<std::mutex> lk(sd.mu);
    sd.onSignal = [&](int sig) {
      // REQUIRES: sd.mu held
      sd.signaled = true;
      out("\n" + platform::SignalName(sig) + " empfangen -- sd-server wird beendet\n");
      requestStop.request_stop();
      engine.Stop();
      removeHandOffFiles();
      if (sd.server != nullptr) sd.drained = sd.server->Shutdown(std::chrono::seconds(5));
    };
  }
  // On the way out the shutdown must not reach what is already gone.
  struct unsubscribe {
    shutdownState& sd;
    ~unsubscribe() {
      std::lock_guard<std::mutex> lk(sd.mu);
      sd.onSignal = [](int) {};
    }
  } unsub{sd};
  auto signaled = [&] {
    std::lock_guard<std::mutex> lk(sd.mu);
    return sd.signaled;
  };

  // 21. and 22.
  {
    std::lock_guard<std::mutex> lk(sd.mu);
    if (sd.signaled) return 0;
    if (auto st = writePID(getpid()); !st) return fatal("writing PID file: " + st.error().message());
  }
  outLine("log: " + logPath->string());

  // 23. Eager load; the idle clock starts right after it.
  auto acq = engine.Acquire(std::stop_token{});
  if (!acq) {
    if (signaled()) return 0;
    removePID();
    errLine("server did not become ready: " + acq.error().message());
    return 1;
  }
  engine.Release(base::Duration{}, false);

  // 24. and 25.
  outLine("sd-server started  model: " + modelID);
  outLine("server ready");
  outLine(fmt::format("Modell wird nach {} ohne Auftrag entladen (keep_alive; -1 = nie)", formatKeep(keepAlive)));
  int enginePort = portOfURL(acq->url);
  if (std::to_string(enginePort) == port) {
    errLine(fmt::format("port-conflict: OpenAI-proxy port ({}) is the same as sd-server port ({}).", port, enginePort));
    errLine("  In the GUI Server-Tab use port 18081 (proxy default), not 18080 (sd-server internal).");
    engine.Stop();
    removeHandOffFiles();
    return 1;
  }

  // 26. to 29.
  std::string host = listenHost(bind);
  outLine(fmt::format("OpenAI Proxy: http://{}:{}/v1/images/generations", host.empty() ? "0.0.0.0" : host, port));
  const char* keyEnv = std::getenv("VELKSD_API_KEY");
  std::string apiKey = keyEnv != nullptr ? keyEnv : "";
  if (!apiKey.empty()) {
    outLine("Zugriffsschluessel aktiv: Anfragen von anderen Rechnern brauchen \"Authorization: Bearer <schluessel>\"");
  }
  std::string outDir = outputDir.empty() ? settings.OutputDir : config::AbsPath(outputDir);
  if (outDir.empty() || !fs::path(outDir).is_absolute()) {
    if (auto cache = platform::UserCacheDir()) outDir = (*cache / "VelkSd" / "output").string();
  }
  RequestLog requestLog(logPath->parent_path() / "requests.log");
  RequestArchive archive(outDir, profile.ID);

  // 30. and 31.
  FrontConfig fc;
  fc.engine = &engine;
  fc.model = model;
  fc.outputDir = outDir;
  fc.log = &requestLog;
  fc.archive = &archive;
  fc.started = std::chrono::system_clock::now();
  fc.apiKey = apiKey;
  fc.stop = requestStop.get_token();
  auto front = newFront(fc);
  http::Server httpServer(front->handler, front->options());
  {
    std::lock_guard<std::mutex> lk(sd.mu);
    if (sd.signaled) return 0;
    sd.server = &httpServer;
  }

  // 32. to 34.
  std::jthread idle([&engine](std::stop_token st) { engine.watchIdle(st, std::chrono::seconds(5)); });
  long long portNum = 0;
  if (!base::ParseInt64(port, portNum)) portNum = -1;
  base::Status served = httpServer.Bind(host, static_cast<int>(portNum));
  // Listening before the line: a parent that reads it may call at once.
  if (served) outLine("velksd-server management layer active (Ctrl+C to stop everything)");
  if (served) served = httpServer.Serve();
  idle.request_stop();
  idle.join();
  bool bySignal = false, drained = true;
  {
    // Waits for a running shutdown to finish.
    std::lock_guard<std::mutex> lk(sd.mu);
    sd.server = nullptr;
    bySignal = sd.signaled;
    drained = sd.drained;
  }
  if (bySignal) {
    // Connections that outlived the shutdown limit keep threads of the HTTP
    // server; end the process without waiting for them.
    if (!drained) std::_Exit(0);
    return 0;
  }
  engine.Stop();
  removeHandOffFiles();
  return fatal("proxy server failed: " + served.error().message());
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return 1;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "start") return cmdStart(rest);
  if (cmd == "stop") return cmdStop();
  if (cmd == "status") return cmdStatus();
  if (cmd == "restart") {
    return withSignals([&](shutdownState& sd) {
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
