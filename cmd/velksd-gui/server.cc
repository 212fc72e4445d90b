// The panel's own velksd-server: the start with its command line and
// environment, the readers of its output, the engine log follower, the exit
// watcher, the orderly stop, the emergency stop and the status the page polls.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "app.h"
#include "base/files.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/ffmpeg.h"
#include "logtail/logtail.h"
#include "netaddr/netaddr.h"
#include "platform/folders.h"
#include "platform/probes.h"
#include "platform/prockill.h"
#include "sdlog/sdlog.h"

namespace gui {

namespace {

constexpr size_t kMaxLine = 1 << 20;  // a longer output line is cut
constexpr int kPIDPolls = 20;
constexpr std::string_view kLogPrefix = "log: ";

int portOrDefault(long long port) {
  return port > 0 ? static_cast<int>(port) : netaddr::kDefaultPort;
}

// The names of the programs the emergency stop ends, in its order.
std::vector<std::string> systemPrograms() {
  return {platform::ExeName("velksd-server"), platform::ExeName("sd-server"), platform::ExeName("sd")};
}

// inFolder: the path names a file directly inside the folder.
bool inFolder(const fs::path& file, const fs::path& folder) {
  if (!file.is_absolute()) return false;
  fs::path f = file.lexically_normal();
  return f.has_filename() && f.parent_path() == folder.lexically_normal();
}

void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// serverRun is one started velksd-server with the threads that serve it. It
// belongs to serverProc (as its current run, then among the ended runs) until
// its threads are joined; the threads themselves only hold plain pointers, so
// a run is never destroyed by one of its own threads.
class serverRun {
 public:
  std::unique_ptr<platform::Process> proc;
  int pid = 0;
  std::chrono::system_clock::time_point startedAt;

  struct flags {
    bool reaped = false;    // its exit has been collected: the run is over
    bool ready = false;     // a readiness probe of this run succeeded
    bool stopping = false;  // StopServer is ending it
  };
  // The flags sit behind the lock of the serverProc the run belongs to,
  // which the analysis cannot name from here: the owner's lock is asked of
  // every caller instead.
  flags& state([[maybe_unused]] serverProc& owner) REQUIRES(owner.mu) { return flags_; }

  // exited: the readers have ended, the exit is collected and its events
  // are sent.
  std::promise<void> exitedPromise;
  std::shared_future<void> exited = exitedPromise.get_future().share();

  // The readers count down when they end; written to wake, they stop
  // reading a pipe that a grandchild keeps open.
  base::Mutex readersMu;
  base::CondVar readersDone;
  int readers GUARDED_BY(readersMu) = 2;
  platform::Fd wakeRead, wakeWrite;

  bool logSeen = false;   // stdout reader only: the first "log: " line came
  std::jthread follower;  // started by the stdout reader, joined by the watcher
  std::jthread out, err, watcher;

 private:
  flags flags_;
};

void ReadFields(base::JsonReader& r, StartServerReq& v) {
  r.Field("modelId", v.modelId);
  r.Field("profileId", v.profileId);
  r.Field("port", v.port);
  r.Field("bindAll", v.bindAll);
}

base::Json ToJSON(const StartServerReq& v) {
  base::Json j = base::Json::object();
  j["modelId"] = v.modelId;
  j["profileId"] = v.profileId;
  j["port"] = v.port;
  j["bindAll"] = v.bindAll;
  return j;
}

base::Json ToJSON(const ServerStatus& s) {
  base::Json j = base::Json::object();
  j["running"] = s.running;
  j["ready"] = s.ready;
  j["pid"] = s.pid;
  j["modelId"] = s.modelId;
  j["profileId"] = s.profileId;
  j["port"] = s.port;
  j["bindAll"] = s.bindAll;
  j["startedAt"] = s.startedAt;
  j["uptime"] = s.uptime;
  j["foreign"] = s.foreign;
  return j;
}

void App::setServerOptions(const ServerOptions& t) {
  base::MutexLock lock(&server_.optionsMu);
  server_.options = t;
}

ServerOptions App::serverOptions() {
  base::MutexLock lock(&server_.optionsMu);
  return server_.options;
}

OwnServer App::ownServer() {
  base::MutexLock lock(&server_.mu);
  OwnServer o;
  o.request = server_.currentReq;
  if (server_.run && !server_.run->state(server_).reaped) {
    o.running = true;
    o.pid = server_.run->pid;
  }
  return o;
}

int App::lastStartPort() {
  base::MutexLock lock(&server_.mu);
  return static_cast<int>(server_.currentReq.port);
}

void App::reapEndedLocked() {
  // Threads of a run whose exited signal is set are ending or done; joining
  // them never waits on this lock.
  std::erase_if(server_.ended, [](const std::shared_ptr<serverRun>& r) {
    return r->exited.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
}

int App::readServerPID() const {
  auto text = base::ReadFile(serverPIDPath());
  long long pid = 0;
  if (!text || !base::ParseInt64(base::TrimSpace(*text), pid) || pid <= 0 || pid > 0x7fffffff) return 0;
  return static_cast<int>(pid);
}

bool App::serverAt(int pid) const {
  // A number from a file may have passed to any program since it was
  // written: only a velksd-server is ever killed by it.
  std::string program = platform::ExeName("velksd-server");
  return platform::ProcessAlive(pid) && platform::RunsProgram(pid, program, {(installDir_ / "bin" / program).string()});
}

base::Status App::StartServer(const StartServerReq& req) {
  base::MutexLock lock(&server_.mu);
  reapEndedLocked();
  if (server_.run && !server_.run->state(server_).reaped) {
    return base::Errorf("Server laeuft bereits (PID {}) -- erst stoppen", server_.run->pid);
  }
  if (req.modelId.empty()) return base::Error("Modell-ID fehlt", base::ErrorKind::Invalid);
  auto missing = missingFilesFor(req.modelId);
  if (!missing) return missing.error();
  if (!missing->empty()) {
    return base::Errorf(
        "{} ist nicht vollstaendig geladen -- es fehlt noch: {}\n\nIm Reiter \"Modelle\" herunterladen, dann erneut "
        "starten.",
        req.modelId, base::Join(*missing, ", "));
  }
  int probePort = portOrDefault(req.port);
  if (proxyModel(probePort).OK) {
    return base::Errorf("Auf Port {} antwortet bereits ein Server -- erst beenden (Notbremse)", probePort);
  }
  // A later stop reads only the PID that the new server writes.
  removeFile(serverPIDPath());

  fs::path program = installDir_ / "bin" / platform::ExeName("velksd-server");
  std::vector<std::string> argv = {
      program.string(),    "start", "-m", req.modelId, "-models-dir", modelsDir().string(), "-output-dir",
      outputDir().string()};
  if (!req.profileId.empty()) argv.insert(argv.end(), {"-profile", req.profileId});
  if (req.port >= 1) argv.insert(argv.end(), {"-p", std::to_string(req.port)});
  argv.insert(argv.end(), {"-bind", req.bindAll ? "0.0.0.0" : "localhost"});
  auto settings = GetSettings();
  if (settings) {
    std::string keep(base::TrimSpace(settings->ServerKeepAlive));
    if (!keep.empty()) argv.insert(argv.end(), {"-keep-alive", keep});
  }
  std::vector<std::string> env = platform::Environ();
  std::string ffmpeg = config::FindFFmpeg();
  if (!ffmpeg.empty()) env = platform::WithEnv(std::move(env), "SD_FFMPEG_PATH", ffmpeg);
  if (settings) {
    std::string key(base::TrimSpace(settings->ServerAPIKey));
    if (!key.empty()) env = platform::WithEnv(std::move(env), "VELKSD_API_KEY", key);
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::Errorf("start {}: {}", program.string(), base::ErrnoText(errno));
  auto run = std::make_shared<serverRun>();
  run->wakeRead.reset(wake[0]);
  run->wakeWrite.reset(wake[1]);
  platform::SpawnOptions so;
  so.argv = argv;
  so.env = std::move(env);
  so.dir = installDir_;
  so.out = platform::Stdio::Pipe();
  so.err = platform::Stdio::Pipe();
  auto proc = platform::Spawn(so);
  if (!proc) {
    // Spawn names the program itself; the message names it once.
    std::string cause = proc.error().message();
    std::string own = "exec " + program.string() + ": ";
    if (base::StartsWith(cause, own)) cause.erase(0, own.size());
    return base::Error("start " + program.string() + ": " + cause);
  }
  run->proc = std::move(*proc);
  run->pid = run->proc->Pid();
  run->startedAt = std::chrono::system_clock::now();
  if (server_.run) server_.ended.push_back(std::move(server_.run));
  server_.run = run;
  server_.currentReq = req;
  setMutedModel(ffmpeg.empty() ? req.modelId : "");

  // The next automatic start repeats this choice.
  (void)updateSettings([&](Settings& s) {
    s.ActiveModel = req.modelId;
    s.ActiveProfile = req.profileId;
    s.ServerPort = static_cast<int>(req.port);
    s.ServerBindAll = req.bindAll;
  });

  serverRun* r = run.get();
  r->out =
      std::jthread([this, r, fd = std::move(r->proc->Stdout())]() mutable { readOutput(r, std::move(fd), "stdout"); });
  r->err =
      std::jthread([this, r, fd = std::move(r->proc->Stderr())]() mutable { readOutput(r, std::move(fd), "stderr"); });
  r->watcher = std::jthread([this, r] { watchExit(r); });

  std::vector<std::string> args(argv.begin() + 1, argv.end());
  base::LogInfo("server started", {{"pid", std::to_string(r->pid)}, {"args", base::Join(args, " ")}});
  emit("server:status");
  return base::Ok();
}

void App::readOutput(serverRun* run, platform::Fd pipe, const char* channel) {
  bool isStdout = std::string_view(channel) == "stdout";
  base::LineReader lines(pipe.get(), kMaxLine, {.cut = true, .wakeFd = run->wakeRead.get()});
  for (std::string_view line; lines.Next(line);) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The server announces its engine log once, on standard output, after
    // writing its PID file. Standard error carries access-log lines whose
    // paths callers choose: those never make the panel follow a file.
    if (isStdout && !run->logSeen && base::StartsWith(line, kLogPrefix)) {
      run->logSeen = true;
      fs::path path(std::string(base::TrimSpace(line.substr(kLogPrefix.size()))));
      if (inFolder(path, logsDir())) {
        run->follower = std::jthread([this, path](std::stop_token stop) { followEngineLog(path, stop); });
      } else {
        base::LogWarn("engine log outside the logs folder not followed", {{"path", path.string()}});
      }
    }
    emit("server:log", base::Json{{"channel", channel}, {"line", std::string(line)}});
  }
  pipe.reset();
  base::MutexLock lock(&run->readersMu);
  run->readers--;
  run->readersDone.SignalAll();
}

void App::followEngineLog(const fs::path& path, std::stop_token stop) {
  auto progress = [this](const std::string& text) {
    if (auto p = sdlog::Parse(text)) emit("engine:progress", sdlog::ToJSON(*p));
  };
  logtail::FollowOptions opt;
  opt.line = [this, &progress](const std::string& line) {
    emit("server:log", base::Json{{"channel", "sd"}, {"line", line}});
    progress(line);
  };
  // The engine redraws its bar in place and ends the line after the last
  // step: the steps between come as the unfinished line.
  opt.partial = progress;
  if (auto st = logtail::Follow(path, stop, opt); !st) {
    base::LogWarn("sd-server log not readable", {{"path", path.string()}, {"err", st.error().message()}});
  }
}

void App::watchExit(serverRun* run) {
  // The exit is collected on its own: a grandchild that keeps the output
  // open must not keep the run alive.
  platform::WaitStatus status = run->proc->Wait();
  std::chrono::milliseconds drain = serverOptions().drain;
  {
    base::MutexLock lock(&server_.mu);
    run->state(server_).reaped = true;
  }
  {
    base::MutexLock lock(&run->readersMu);
    auto deadline = std::chrono::steady_clock::now() + drain;
    while (run->readers != 0 && run->readersDone.WaitUntil(&run->readersMu, deadline)) {
    }
    if (run->readers != 0) {
      (void)!::write(run->wakeWrite.get(), "x", 1);
      while (run->readers != 0)
        run->readersDone.Wait(&run->readersMu);
    }
  }
  bool stopping;
  {
    base::MutexLock lock(&server_.mu);
    if (server_.run.get() == run) server_.ended.push_back(std::move(server_.run));
    stopping = std::exchange(run->state(server_).stopping, false);
    run->state(server_).ready = false;
  }
  std::string note = stopping           ? "server gestoppt"
                     : status.Success() ? "server exited cleanly"
                                        : "server exited: " + status.String();
  emit("server:log", base::Json{{"channel", "lifecycle"}, {"line", note}});
  emit("server:status");
  if (run->follower.joinable()) {
    run->follower.request_stop();
    run->follower.join();
  }
  run->exitedPromise.set_value();
}

base::Status App::StopServer() {
  std::shared_ptr<serverRun> run;
  ServerOptions t = serverOptions();
  {
    base::MutexLock lock(&server_.mu);
    if (!server_.run) return base::Ok();
    run = server_.run;
    // A run whose exit is already collected ended on its own, while its
    // readers still drain: its note must say how, not call it a stop.
    if (!run->state(server_).reaped) run->state(server_).stopping = true;
  }
  // Read before anything is killed: the number the server wrote.
  int filePID = readServerPID();
  // The whole tree is gone before the stop returns: a next start must never
  // meet the old engine still ending.
  (void)run->proc->KillTree(t.stopWait);
  bool ended = run->exited.wait_for(t.stopWait) == std::future_status::ready;
  if (!ended) {
    (void)run->proc->KillTree(t.stopGrace);
    ended = run->exited.wait_for(t.stopGrace) == std::future_status::ready;
  }
  if (filePID != run->pid && serverAt(filePID)) {
    auto wait = t.pidPoll * kPIDPolls;
    (void)platform::KillProcessTree(filePID, wait);
    for (int i = 0; i < kPIDPolls && serverAt(filePID); i++)
      std::this_thread::sleep_for(t.pidPoll);
    if (serverAt(filePID)) (void)platform::KillProcessTree(filePID, wait);
  }
  removeFile(serverPIDPath());
  {
    base::MutexLock lock(&server_.mu);
    if (server_.run == run) server_.ended.push_back(std::move(server_.run));
    run->state(server_).ready = false;
  }
  if (!ended) {
    // The panel must be able to close and start anew even when a process
    // cannot be ended; the page hears what is left behind.
    emit("server:log",
         base::Json{{"channel", "lifecycle"},
                    {"line", fmt::format("server did not end after the stop (PID {}); state cleared", run->pid)}});
  }
  emit("server:status");
  return base::Ok();
}

std::vector<fs::path> App::engineFolders() const {
  return {installDir_ / "bin", installDir_ / "bin" / "vulkan"};
}

namespace {

// matching lists this user's processes that run one of the programs; "sd"
// only counts in the install's engine folders, since a tool of that name
// elsewhere is none of ours.
std::vector<platform::ProcessEntry> matching(const std::vector<std::string>& names,
                                             const std::vector<fs::path>& engineFolders) {
  std::vector<platform::ProcessEntry> out;
  for (const platform::ProcessEntry& p : platform::OwnProcesses()) {
    if (std::find(names.begin(), names.end(), p.name) == names.end()) continue;
    if (p.name == platform::ExeName("sd") && !platform::InFolder(p, engineFolders)) continue;
    out.push_back(p);
  }
  return out;
}

// runningByName gives the programs of which a matching process runs, in
// the order given.
std::vector<std::string> runningByName(const std::vector<std::string>& names,
                                       const std::vector<fs::path>& engineFolders) {
  std::vector<platform::ProcessEntry> found = matching(names, engineFolders);
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (std::any_of(found.begin(), found.end(), [&](const platform::ProcessEntry& p) { return p.name == n; })) {
      out.push_back(n);
    }
  }
  return out;
}

// waitGone gives the programs still running once none runs or the limit
// has passed.
std::vector<std::string> waitGone(const std::vector<std::string>& names, const std::vector<fs::path>& engineFolders,
                                  std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<std::string> left = runningByName(names, engineFolders);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

base::Status App::killProcessesByName(const std::vector<std::string>& names) {
  ServerOptions t = serverOptions();
  std::vector<fs::path> folders = engineFolders();
  for (const platform::ProcessEntry& p : matching(names, folders))
    (void)t.killTree(p.pid);
  std::vector<std::string> left = waitGone(names, folders, t.goneWait, t.gonePoll);
  if (left.empty()) return base::Ok();

  // What is left is ended by number, never by name: as administrator a name
  // would reach other users' processes and unrelated programs.
  auto killer = platform::LookPath("kill");
  if (!killer) return killer.error();
  std::vector<std::string> argv = {killer->string(), "-KILL", "--"};
  for (const platform::ProcessEntry& p : matching(left, folders))
    argv.push_back(std::to_string(p.pid));
  base::Status elevated;
  if (argv.size() > 3) elevated = platform::RunElevated(argv, t.elevatedLimit);
  left = waitGone(names, folders, t.goneWaitElevated, t.gonePoll);
  if (left.empty()) return base::Ok();
  std::string list = base::Join(left, ", ");
  if (!elevated)
    return base::Wrap(elevated.error(), "{} laeuft mit Administratorrechten und wurde nicht beendet", list);
  return base::Errorf("{} laesst sich nicht beenden", list);
}

base::Status App::ResetServerState() {
  if (auto st = killProcessesByName(systemPrograms()); !st) {
    emit("server:status");
    emit("server:log",
         base::Json{{"channel", "lifecycle"}, {"line", "Notbremse fehlgeschlagen: " + st.error().message()}});
    return st;
  }
  removeFile(serverPIDPath());
  {
    // The killed run's watcher still reports its exit.
    base::MutexLock lock(&server_.mu);
    if (server_.run) server_.ended.push_back(std::move(server_.run));
  }
  emit("server:status");
  emit("server:log",
       base::Json{{"channel", "lifecycle"},
                  {"line", "ResetServerState: killed velksd-server / sd-server / sd, removed .velksd-server.pid"}});
  return base::Ok();
}

gui::ServerStatus App::ServerStatus() {
  gui::ServerStatus s;
  std::shared_ptr<serverRun> run;
  {
    base::MutexLock lock(&server_.mu);
    s.modelId = server_.currentReq.modelId;
    s.profileId = server_.currentReq.profileId;
    s.port = server_.currentReq.port;
    s.bindAll = server_.currentReq.bindAll;
    if (server_.run && !server_.run->state(server_).reaped) {
      run = server_.run;
      s.running = true;
      s.pid = run->pid;
      auto now = std::chrono::system_clock::now();
      s.startedAt = std::chrono::duration_cast<std::chrono::seconds>(run->startedAt.time_since_epoch()).count();
      s.uptime = std::chrono::duration_cast<std::chrono::seconds>(now - run->startedAt).count();
      s.ready = run->state(server_).ready;
    }
  }
  if (s.ready) return s;
  ProxyProbe probe = proxyModel(portOrDefault(s.port));
  if (!probe.OK) return s;
  s.ready = true;
  base::MutexLock lock(&server_.mu);
  if (run) {
    // Only the run that was probed learns it is ready.
    if (server_.run == run && !run->state(server_).reaped) run->state(server_).ready = true;
  } else {
    s.foreign = true;
    s.modelId = probe.ModelID;
  }
  return s;
}

void App::shutdownServer() {
  std::vector<std::shared_ptr<serverRun>> runs;
  {
    base::MutexLock lock(&server_.mu);
    if (server_.run) runs.push_back(std::move(server_.run));
    runs.insert(runs.end(), server_.ended.begin(), server_.ended.end());
    server_.ended.clear();
  }
  for (auto& r : runs) {
    if (r->exited.wait_for(std::chrono::seconds(0)) != std::future_status::ready) (void)r->proc->KillTree();
  }
  runs.clear();  // joins their threads
}

}  // namespace gui
