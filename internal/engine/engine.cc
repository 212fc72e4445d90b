// The engine object: the only place that starts and stops sd-server.
#include "engine/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/engine.h"
#include "config/ffmpeg.h"
#include "engine/internal.h"
#include "platform/ports.h"
#include "platform/process.h"

namespace engine {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

std::string String(State s) {
  switch (s) {
    case State::loading:
      return "loading";
    case State::loaded:
      return "loaded";
    case State::unloading:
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

// One sd-server child. Its death value belongs to it alone, so the end of
// one child is never taken for the end of the next.
struct child {
  std::unique_ptr<platform::Process> proc;
  int pid = 0;

  base::Mutex deathMu;
  std::optional<std::string> death GUARDED_BY(deathMu);  // the wait result, once the child ended

  bool died(std::string& why) EXCLUDES(deathMu) {
    base::MutexLock lock(&deathMu);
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
  const Options o;
  const base::Duration keepAlive;

  base::Mutex mu;
  base::CondVar cond;
  std::shared_ptr<child> cmd GUARDED_BY(mu);
  // The current child was told to stop: its end is no crash, and a load it
  // was in fails. A new child starts without it.
  bool stopping GUARDED_BY(mu) = false;
  int port GUARDED_BY(mu) = 0;
  std::string url GUARDED_BY(mu);
  State state GUARDED_BY(mu) = State::unloaded;
  std::optional<base::Error> lastErr GUARDED_BY(mu);
  long long active GUARDED_BY(mu) = 0;
  base::Duration keep GUARDED_BY(mu){};
  SteadyTime idleSince GUARDED_BY(mu){};
  bool firstLog GUARDED_BY(mu) = true;
  std::list<waiter> waiters GUARDED_BY(mu);

  static Options withDefaults(Options opts) {
    if (!opts.now) opts.now = [] { return std::chrono::steady_clock::now(); };
    if (!opts.out) opts.out = toStdout;
    if (!opts.err) opts.err = toStderr;
    return opts;
  }

  explicit Impl(Options opts) : o(withDefaults(std::move(opts))), keepAlive(o.keepAlive) {
    port = o.port;
    keep = o.keepAlive;
    idleSince = o.now();
  }

  base::Error failLocked(base::Error err) REQUIRES(mu) {
    state = State::unloaded;
    lastErr = err;
    cmd.reset();
    stopping = false;
    url.clear();
    cond.SignalAll();
    return err;
  }

  void stopLocked() REQUIRES(mu) {
    if (!cmd) return;
    stopping = true;
    if (state == State::loaded) state = State::unloading;
    (void)cmd->proc->Kill();
  }

  void reapWaitersLocked() REQUIRES(mu) {
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
  }

  // startLocked runs a load from the unloaded state; it lets go of mu for
  // the readiness wait.
  base::Status startLocked() REQUIRES(mu) {
    state = State::loading;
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

    auto spawned = spawnChild();
    if (!spawned) return failLocked(base::Wrap(spawned.error(), "starting sd-server"));
    auto c = std::make_shared<child>();
    c->proc = std::move(*spawned);
    c->pid = c->proc->Pid();
    cmd = c;
    stopping = false;
    if (o.started) o.started(c->pid);
    o.out(fmt::format("Modell wird geladen (sd-server PID {}, Port {}) ...\n", c->pid, port));
    watchChild(c);

    mu.Unlock();
    auto ready = WaitReady(
        addr, o.timings, [&c](std::string& why) { return c->died(why); }, o.out);
    reserved = {};
    if (ready && o.warm) (void)o.warm(addr);
    mu.Lock();

    if (!ready) {
      (void)c->proc->Kill();
      return failLocked(base::Errorf("Engine wurde nicht bereit: {} (siehe {})", ready.error().message(), o.logPath));
    }
    // A child told to stop while it loaded must not count as loaded: its end
    // is on its way.
    if (cmd != c || stopping) {
      return failLocked(base::Errorf("Engine hat sich beim Laden beendet (siehe {})", o.logPath));
    }
    url = addr;
    state = State::loaded;
    idleSince = o.now();
    keep = keepAlive;
    if (auto st = WriteEngineURL(url); !st) {
      o.err(fmt::format("Engine-Adresse liess sich nicht festhalten: {}\n", st.error().message()));
    }
    o.out("Modell geladen -- Engine bereit\n");
    cond.SignalAll();
    return base::Ok();
  }

  // spawnChild starts sd-server for the current port, its console into the
  // log.
  base::Result<std::unique_ptr<platform::Process>> spawnChild() REQUIRES(mu) {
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
    return platform::Spawn(so);
  }

  // watchChild starts the thread that waits for the child's end.
  void watchChild(const std::shared_ptr<child>& c) REQUIRES(mu) {
    reapWaitersLocked();
    waiter& w = waiters.emplace_back();
    w.c = c;
    w.thread = std::jthread([this, &w] {
      platform::WaitStatus ws = w.c->proc->Wait();
      {
        base::MutexLock lock(&w.c->deathMu);
        w.c->death = ws.String();
      }
      onExit(w.c, ws);
      w.done = true;
    });
  }

  void onExit(const std::shared_ptr<child>& c, const platform::WaitStatus& ws) EXCLUDES(mu) {
    base::MutexLock lock(&mu);
    if (c != cmd) {
      // An earlier child (a failed load): its PID file goes when it still
      // names this child, so no file outlives its process.
      if (ReadEnginePID() == c->pid) RemoveEnginePID();
      return;
    }
    bool wasStopping = stopping;
    stopping = false;
    cmd.reset();
    url.clear();
    if (state == State::loaded || state == State::unloading) state = State::unloaded;
    RemoveEngineURL();
    RemoveEnginePID();
    if (!wasStopping) {
      o.err(
          fmt::format("sd-server hat sich unerwartet beendet ({}) -- der naechste Auftrag startet ihn neu. Siehe {}\n",
                      ws.String(), o.logPath));
    }
    cond.SignalAll();
  }
};

Engine::Engine(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Engine::~Engine() {
  Impl& e = *impl_;
  std::list<waiter> waiters;
  {
    base::MutexLock lock(&e.mu);
    e.stopLocked();
    // Children of failed loads were killed already; killing again costs
    // nothing and keeps the joins below from ever waiting on a live child.
    for (waiter& w : e.waiters) {
      if (!w.done) (void)w.c->proc->Kill();
    }
    waiters.swap(e.waiters);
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
    base::MutexLock l(&e.mu);
    e.cond.SignalAll();
  });
  base::MutexLock lock(&e.mu);
  base::Duration loadTime{};
  while (true) {
    switch (e.state) {
      case State::loaded:
        e.active++;
        return Acquired{e.url, loadTime};
      case State::loading:
        e.cond.Wait(&e.mu);
        if (e.state == State::unloaded && e.lastErr) return *e.lastErr;
        if (stop.stop_requested() && e.state != State::loaded) return canceledAcquire();
        break;
      case State::unloading:
        e.cond.Wait(&e.mu);
        if (stop.stop_requested()) return canceledAcquire();
        break;
      default: {
        if (stop.stop_requested()) return canceledAcquire();
        // The load time is real time, whatever clock the idle logic uses.
        auto t0 = std::chrono::steady_clock::now();
        if (auto st = e.startLocked(); !st) return st.error();
        loadTime = std::chrono::steady_clock::now() - t0;
        break;
      }
    }
  }
}

void Engine::Release(base::Duration keep, bool keepGiven) {
  Impl& e = *impl_;
  base::MutexLock lock(&e.mu);
  if (e.active > 0) e.active--;
  e.keep = keepGiven ? keep : e.keepAlive;
  e.idleSince = e.o.now();
  if (e.active == 0 && e.keep.count() == 0 && e.state == State::loaded) {
    e.o.out("Modell wird entladen (keep_alive 0)\n");
    e.stopLocked();
  }
}

base::Status Engine::Unload() {
  Impl& e = *impl_;
  base::MutexLock lock(&e.mu);
  if (e.state != State::loaded) return base::Ok();
  if (e.active > 0) return base::Error("es laeuft gerade ein Auftrag");
  e.o.out("Modell wird entladen (auf Anforderung)\n");
  e.stopLocked();
  return base::Ok();
}

void Engine::Stop() {
  Impl& e = *impl_;
  base::MutexLock lock(&e.mu);
  e.stopLocked();
}

EngineStatus Engine::Status() {
  Impl& e = *impl_;
  base::MutexLock lock(&e.mu);
  EngineStatus s;
  s.State = String(e.state);
  s.KeepAlive = FormatKeep(e.keep);
  s.Active = e.active;
  if (e.state == State::loaded && e.active == 0 && e.keep.count() > 0) {
    base::Duration left = e.keep - (e.o.now() - e.idleSince);
    if (left.count() < 0) left = base::Duration::zero();
    s.UnloadIn = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }
  if (e.lastErr) s.LastErr = e.lastErr->message();
  if ((e.state == State::loading || e.state == State::loaded) && e.cmd) s.PID = e.cmd->pid;
  return s;
}

void Engine::WatchIdle(std::stop_token stop, base::Duration period) {
  Impl& e = *impl_;
  // Only for sleeping until the next look or the stop.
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
    base::MutexLock lock(&e.mu);
    if (e.state == State::loaded && e.active == 0 && e.keep.count() > 0 && t - e.idleSince >= e.keep) {
      e.o.out(fmt::format("Modell wird entladen ({} ohne Auftrag)\n", FormatKeep(e.keep)));
      e.stopLocked();
    }
  }
}

}  // namespace engine
