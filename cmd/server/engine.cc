#include "engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <list>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/engine.h"
#include "config/ffmpeg.h"
#include "http/client.h"
#include "platform/folders.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/procinfo.h"
#include "start.h"

namespace server {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

std::string String(engineState s) {
  switch (s) {
    case engineState::loading:
      return "loading";
    case engineState::loaded:
      return "loaded";
    case engineState::unloading:
      return "unloading";
    default:
      return "unloaded";
  }
}

namespace {

// Console text goes out at once, one write per call: the control panel reads
// it from a pipe, and lines of several threads must not mix.
void toStdout(std::string_view text) {
  base::WriteAll(1, text);
}
void toStderr(std::string_view text) {
  base::WriteAll(2, text);
}

// openLog truncates the log at the first start of a run and appends later;
// the child then opens it for appending itself.
base::Status openLog(const fs::path& path, bool truncate) {
  if (auto st = base::MkdirAll(path.parent_path().empty() ? fs::path(".") : path.parent_path()); !st) return st;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return base::Error(base::ErrnoText(errno));
  ::close(fd);
  return base::Ok();
}

// One sd-server child. Its stopping flag and its death value belong to it
// alone, so a stop aimed at one child never hides the crash of the next.
struct child {
  std::unique_ptr<platform::Process> proc;
  int pid = 0;
  bool stopping = false;  // REQUIRES: Engine::Impl::mu held

  std::mutex deathMu;
  std::optional<std::string> death;  // the wait result, once the child ended

  bool died(std::string& why) {
    std::lock_guard<std::mutex> lock(deathMu);
    if (!death) return false;
    why = *death;
    return true;
  }
};

// The thread that waits for one child; done is set as its last step, so
// joining a done waiter never blocks.
struct waiter {
  std::shared_ptr<child> c;
  std::atomic<bool> done{false};
  std::jthread thread;
};

}  // namespace

struct Engine::Impl {
  EngineOptions o;

  std::mutex mu;
  std::condition_variable cond;
  std::shared_ptr<child> cmd;
  int port = 0;
  std::string url;
  engineState state = engineState::unloaded;
  std::optional<base::Error> lastErr;
  long long active = 0;
  base::Duration keepAlive{};
  base::Duration keep{};
  SteadyTime idleSince{};
  bool firstLog = true;
  std::list<waiter> waiters;

  explicit Impl(EngineOptions opts) : o(std::move(opts)) {
    if (!o.now) o.now = [] { return std::chrono::steady_clock::now(); };
    if (!o.out) o.out = toStdout;
    if (!o.err) o.err = toStderr;
    port = o.port;
    keepAlive = o.keepAlive;
    keep = o.keepAlive;
    idleSince = o.now();
  }

  // REQUIRES: mu held
  base::Error failLocked(base::Error err) {
    state = engineState::unloaded;
    lastErr = err;
    cmd.reset();
    url.clear();
    cond.notify_all();
    return err;
  }

  // REQUIRES: mu held
  void stopLocked() {
    if (!cmd) return;
    cmd->stopping = true;
    if (state == engineState::loaded) state = engineState::unloading;
    (void)cmd->proc->Kill();
  }

  // REQUIRES: mu held
  void reapWaitersLocked() {
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
  }

  // startLocked runs a load; it releases lk for the readiness wait.
  // REQUIRES: mu held through lk, state unloaded
  base::Status startLocked(std::unique_lock<std::mutex>& lk) {
    state = engineState::loading;
    lastErr.reset();

    // Held until the readiness wait ends: until the child listens, no other
    // program is given the port.
    auto picked = config::PickEnginePort(port);
    if (!picked) return failLocked(picked.error());
    platform::PortReservation reserved = std::move(*picked);
    port = reserved.port();
    std::string addr = fmt::format("http://localhost:{}", port);

    bool truncate = firstLog;
    firstLog = false;
    if (auto st = openLog(o.logPath, truncate); !st) {
      return failLocked(base::Errorf("opening log file {}: {}", o.logPath, st.error().message()));
    }

    platform::SpawnOptions so;
    so.argv.push_back(o.bin);
    if (o.args) {
      for (std::string& a : o.args(port))
        so.argv.push_back(std::move(a));
    }
    so.dir = o.dir;
    so.out = platform::Stdio::ToFile(o.logPath, true);
    so.err = platform::Stdio::SameAsStdout();
    // The access key is for this server's callers; the engine never gets it.
    std::vector<std::string> env;
    for (std::string& kv : platform::Environ()) {
      if (!base::StartsWith(kv, "VELKSD_API_KEY=")) env.push_back(std::move(kv));
    }
    if (std::string ff = config::FindFFmpeg(); !ff.empty())
      env = platform::WithEnv(std::move(env), "SD_FFMPEG_PATH", ff);
    so.env = std::move(env);
    auto spawned = platform::Spawn(so);
    if (!spawned) return failLocked(base::Wrap(spawned.error(), "starting sd-server"));

    auto c = std::make_shared<child>();
    c->proc = std::move(*spawned);
    c->pid = c->proc->Pid();
    cmd = c;
    if (o.started) o.started(c->pid);
    o.out(fmt::format("Modell wird geladen (sd-server PID {}, Port {}) ...\n", c->pid, port));

    reapWaitersLocked();
    waiter& w = waiters.emplace_back();
    w.c = c;
    w.thread = std::jthread([this, &w] {
      platform::WaitStatus ws = w.c->proc->Wait();
      {
        std::lock_guard<std::mutex> lock(w.c->deathMu);
        w.c->death = ws.String();
      }
      onExit(w.c, ws);
      w.done = true;
    });

    lk.unlock();
    auto ready = waitReady(
        addr, o.timings, [&c](std::string& why) { return c->died(why); }, o.out);
    reserved = {};
    if (ready && o.warm) (void)o.warm(addr);
    lk.lock();

    if (!ready) {
      (void)c->proc->Kill();
      return failLocked(base::Errorf("Engine wurde nicht bereit: {} (siehe {})", ready.error().message(), o.logPath));
    }
    // A child told to stop while it loaded must not count as loaded: its end
    // is on its way.
    if (cmd != c || c->stopping) {
      return failLocked(base::Errorf("Engine hat sich beim Laden beendet (siehe {})", o.logPath));
    }
    url = addr;
    state = engineState::loaded;
    idleSince = o.now();
    keep = keepAlive;
    if (auto st = config::WriteEngineURL(url); !st) {
      o.err(fmt::format("Engine-Adresse liess sich nicht festhalten: {}\n", st.error().message()));
    }
    o.out("Modell geladen -- Engine bereit\n");
    cond.notify_all();
    return base::Ok();
  }

  void onExit(const std::shared_ptr<child>& c, const platform::WaitStatus& ws) {
    std::lock_guard<std::mutex> lock(mu);
    if (c != cmd) {
      // An earlier child (a failed load): its PID file goes when it still
      // names this child, so no file outlives its process.
      if (readEnginePID() == c->pid) removeEnginePID();
      return;
    }
    bool wasStopping = c->stopping;
    c->stopping = false;
    cmd.reset();
    url.clear();
    if (state == engineState::loaded || state == engineState::unloading) state = engineState::unloaded;
    config::RemoveEngineURL();
    removeEnginePID();
    if (!wasStopping) {
      o.err(
          fmt::format("sd-server hat sich unerwartet beendet ({}) -- der naechste Auftrag startet ihn neu. Siehe {}\n",
                      ws.String(), o.logPath));
    }
    cond.notify_all();
  }
};

Engine::Engine(EngineOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Engine::~Engine() {
  std::list<waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopLocked();
    // Children of failed loads were killed already; killing again costs
    // nothing and keeps the joins below from ever waiting on a live child.
    for (waiter& w : impl_->waiters) {
      if (!w.done) (void)w.c->proc->Kill();
    }
    waiters.swap(impl_->waiters);
  }
  // Every child has been sent SIGKILL, so each waiter ends once onExit ran.
  for (waiter& w : waiters)
    w.thread.join();
}

namespace {

base::Error canceledAcquire() {
  return base::Error("context canceled", base::ErrorKind::Canceled);
}

}  // namespace

base::Result<Acquired> Engine::Acquire(std::stop_token stop) {
  Impl& e = *impl_;
  // A caller that gives up while it waits for a load or an unload is woken.
  std::stop_callback wake(stop, [&e] {
    std::lock_guard<std::mutex> l(e.mu);
    e.cond.notify_all();
  });
  std::unique_lock<std::mutex> lk(e.mu);
  base::Duration loadTime{};
  while (true) {
    switch (e.state) {
      case engineState::loaded:
        e.active++;
        return Acquired{e.url, loadTime};
      case engineState::loading:
        e.cond.wait(lk);
        if (e.state == engineState::unloaded && e.lastErr) return *e.lastErr;
        if (stop.stop_requested() && e.state != engineState::loaded) return canceledAcquire();
        break;
      case engineState::unloading:
        e.cond.wait(lk);
        if (stop.stop_requested()) return canceledAcquire();
        break;
      default: {
        if (stop.stop_requested()) return canceledAcquire();
        // The load time is real time, whatever clock the idle logic uses.
        auto t0 = std::chrono::steady_clock::now();
        if (auto st = e.startLocked(lk); !st) return st.error();
        loadTime = std::chrono::steady_clock::now() - t0;
        break;
      }
    }
  }
}

void Engine::Release(base::Duration keep, bool keepGiven) {
  Impl& e = *impl_;
  std::lock_guard<std::mutex> lock(e.mu);
  if (e.active > 0) e.active--;
  e.keep = keepGiven ? keep : e.keepAlive;
  e.idleSince = e.o.now();
  if (e.active == 0 && e.keep.count() == 0 && e.state == engineState::loaded) {
    e.o.out("Modell wird entladen (keep_alive 0)\n");
    e.stopLocked();
  }
}

base::Status Engine::Unload() {
  Impl& e = *impl_;
  std::lock_guard<std::mutex> lock(e.mu);
  if (e.state != engineState::loaded) return base::Ok();
  if (e.active > 0) return base::Error("es laeuft gerade ein Auftrag");
  e.o.out("Modell wird entladen (auf Anforderung)\n");
  e.stopLocked();
  return base::Ok();
}

void Engine::Stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stopLocked();
}

EngineStatus Engine::Status() {
  Impl& e = *impl_;
  std::lock_guard<std::mutex> lock(e.mu);
  EngineStatus s;
  s.State = String(e.state);
  s.KeepAlive = formatKeep(e.keep);
  s.Active = e.active;
  if (e.state == engineState::loaded && e.active == 0 && e.keep.count() > 0) {
    base::Duration left = e.keep - (e.o.now() - e.idleSince);
    if (left.count() < 0) left = base::Duration::zero();
    s.UnloadIn = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }
  if (e.lastErr) s.LastErr = e.lastErr->message();
  if ((e.state == engineState::loading || e.state == engineState::loaded) && e.cmd) s.PID = e.cmd->pid;
  return s;
}

void Engine::watchIdle(std::stop_token stop, base::Duration period) {
  Impl& e = *impl_;
  std::mutex tickMu;
  std::condition_variable_any tick;
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += period;
    {
      std::unique_lock<std::mutex> lk(tickMu);
      tick.wait_until(lk, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    SteadyTime t = e.o.now();
    std::lock_guard<std::mutex> lock(e.mu);
    if (e.state == engineState::loaded && e.active == 0 && e.keep.count() > 0 && t - e.idleSince >= e.keep) {
      e.o.out(fmt::format("Modell wird entladen ({} ohne Auftrag)\n", formatKeep(e.keep)));
      e.stopLocked();
    }
  }
}

std::string enginePIDPath() {
  return (pidFilePath().parent_path() / ".velksd-engine.pid").string();
}

void writeEnginePID(int pid) {
  (void)base::WriteFileAtomic(enginePIDPath(), std::to_string(pid), fs::perms(0644));
}

int readEnginePID() {
  auto text = base::ReadFile(enginePIDPath());
  if (!text) return 0;
  long long n = 0;
  if (!base::ParseInt64(base::TrimSpace(*text), n) || n < INT32_MIN || n > INT32_MAX) return 0;
  return static_cast<int>(n);
}

void removeEnginePID() {
  std::error_code ec;
  fs::remove(enginePIDPath(), ec);
}

base::Status terminateProcess(int pid) {
  // 0 and negative numbers name process groups, -1 every process we may
  // signal: never a target here.
  if (pid <= 0) return base::Errorf("terminating process {}: invalid process id", pid);
  if (::kill(pid, SIGKILL) != 0) return base::Errorf("terminating process {}: {}", pid, base::ErrnoText(errno));
  return base::Ok();
}

bool checkProcess(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; it only waits for its parent to collect it.
  auto read = base::ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string stat = read ? *read : std::string();
  size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size()) {
    char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  return true;
}

bool isEngineProcess(int pid, const std::vector<std::string>& programs) {
  // The exact name: velksd-server, the server itself, contains "sd-server".
  if (pid <= 0 || pid == ::getpid()) return false;
  if (platform::ProcessProgramName(pid) == platform::ExeName("sd-server")) return true;
  for (const std::string& p : programs) {
    if (platform::ProcessRunsFile(pid, p)) return true;
  }
  return false;
}

base::Status waitReady(const std::string& url, const EngineTimings& t, const std::function<bool(std::string&)>& died,
                       const ConsoleWriter& out) {
  auto deadline = std::chrono::steady_clock::now() + t.readyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string why;
    if (died && died(why)) return base::Errorf("die Engine hat sich beendet, bevor sie bereit war ({})", why);
    http::Request req;
    req.URL = url + "/sdapi/v1/samplers";
    req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t.readyRequestLimit);
    req.FollowRedirects = false;
    auto res = http::Do(req);
    if (res && res->Status == 200) return base::Ok();
    if (out) {
      out(".");
    } else {
      toStdout(".");
    }
    std::this_thread::sleep_for(t.readyPoll);
  }
  return base::Errorf("timeout after {}", base::FormatDuration(t.readyLimit));
}

base::Status warmup(const std::string& url) {
  http::Request req;
  req.Method = "POST";
  req.URL = url + "/sdapi/v1/txt2img";
  req.Header.Set("Content-Type", "application/json");
  req.Body = R"({"prompt":"warmup","width":64,"height":64,"steps":1,"batch_size":1,"seed":0})";
  req.Timeout = std::chrono::seconds(300);
  req.FollowRedirects = false;
  auto res = http::Do(req);
  if (!res) return res.error();
  if (res->Status != 200) return base::Errorf("server returned {}", res->Status);
  return base::Ok();
}

}  // namespace server
