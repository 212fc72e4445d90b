// The engine: the one sd-server child that velksd-server loads on demand,
// shares among its requests and unloads when idle, together with the
// hand-off files through which later commands and other programs find the
// server and its engine.
//
//   engine::Options o;
//   o.bin = "bin/sd-server";
//   o.args = engine::ServerArgs(model, settings, activeProfile, tuningPath);
//   o.logPath = logPath;
//   o.started = engine::WriteEnginePID;
//   engine::Engine e(o);
//   auto acq = e.Acquire(stop);      // loads sd-server when it is unloaded
//   if (acq) {
//     ... call acq->url ...
//     e.Release(keep, keepGiven);    // one Release for every Acquire
//   }
//
// Request handlers see the engine through EngineLike, so that their tests
// can stand in a fixed address.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/result.h"
#include "config/models.h"
#include "config/settings.h"

namespace engine {

// EngineStatus: what /velksd/status reports.
struct EngineStatus {
  std::string State = "unloaded";
  std::string KeepAlive;
  long long UnloadIn = -1;
  long long Active = 0;
  std::string LastErr;  // omitted when empty
  long long PID = 0;    // omitted when 0
};

base::Json ToJSON(const EngineStatus& s);

struct Acquired {
  std::string url;            // engine address, "http://localhost:<port>"
  base::Duration loadTime{};  // time this call spent loading; 0 when already loaded
};

// EngineLike: every successful Acquire is matched by exactly one Release.
class EngineLike {
 public:
  virtual ~EngineLike() = default;
  // Acquire waits while the engine loads or unloads, loads it when unloaded,
  // and counts one active use. The stop token is consulted only before a load
  // is started.
  virtual base::Result<Acquired> Acquire(std::stop_token stop) = 0;
  // Release ends one use; keepGiven false means the server's default keep time.
  virtual void Release(base::Duration keep, bool keepGiven) = 0;
  // Unload unloads on request; "es laeuft gerade ein Auftrag" while a request
  // holds the engine.
  virtual base::Status Unload() = 0;
  virtual EngineStatus Status() = 0;
};

// Keep times: negative never unloads when idle, 0 unloads as soon as no request
// uses the engine, positive unloads after that long without use.
struct KeepAlive {
  base::Duration value{};
  bool given = false;
};

// ParseKeepAlive reads "5m", 300, 0, -1, "null" or empty (not given); a JSON
// string value may be passed with its quotes.
base::Result<KeepAlive> ParseKeepAlive(std::string_view text);
// FormatKeep: "-1" for negative, "0" for zero, else 5m0s, 1m30s, 1.5s, 250ms.
std::string FormatKeep(base::Duration d);

// Timings the server fixes (180 s readiness, 2 s poll, 5 s idle tick) are
// fields here so tests run in milliseconds.
struct Timings {
  base::Duration readyLimit = std::chrono::seconds(180);
  base::Duration readyPoll = std::chrono::seconds(2);
  base::Duration readyRequestLimit = std::chrono::seconds(2);
};

// Clock gives the time the idle clock and Status use; empty: the steady clock.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// ConsoleWriter receives console text as printed (line ends included);
// empty: written at once to standard output or standard error.
using ConsoleWriter = std::function<void(std::string_view)>;

struct Options {
  std::string bin;                                       // sd-server program
  std::function<std::vector<std::string>(int)> args;     // argument list for a port
  std::string dir;                                       // child's working folder; empty: ours
  std::string logPath;                                   // sd-server.log
  std::function<base::Status(const std::string&)> warm;  // warm-up hook (Metal only) or empty
  std::function<void(int)> started;                      // called with every child's PID
  int port = 0;                                          // preferred engine port
  base::Duration keepAlive = std::chrono::seconds(300);
  Timings timings;
  Clock now;          // empty: std::chrono::steady_clock::now
  ConsoleWriter out;  // progress lines; empty: standard output
  ConsoleWriter err;  // the crash line and address-file failures; empty: standard error
};

class Engine : public EngineLike {
 public:
  explicit Engine(Options opts);
  ~Engine() override;  // stops a running child and joins the waiter threads
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  base::Result<Acquired> Acquire(std::stop_token stop) override;
  void Release(base::Duration keep, bool keepGiven) override;
  base::Status Unload() override;
  EngineStatus Status() override;
  // Stop ends a running or loading child; the next Acquire loads anew.
  void Stop();
  // WatchIdle unloads a model idle for its keep time; it runs until the
  // token is stopped, looking every period.
  void WatchIdle(std::stop_token stop, base::Duration period);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ServerArgs gives the engine's argument function for a port: the model's
// files, the tuned profile and model arguments, then the fixed last
// arguments. It reads tuning.json afresh at every call, so a changed tuning
// applies at the next load; activeProfile is asked each time as well.
std::function<std::vector<std::string>(int)> ServerArgs(config::Model model, config::Settings settings,
                                                        std::function<config::Profile()> activeProfile,
                                                        std::filesystem::path tuningPath);

// Warmup posts the tiny txt2img request of the Metal warm-up.
base::Status Warmup(const std::string& url);

// Programs: the sd-server programs that the settings name, for every
// backend; an engine that runs one of them is ours whatever its name.
std::vector<std::string> Programs(const config::Settings& settings);
// IsEngineProcess: the process is alive and runs one of the programs (the
// very file, also when started through a symlink of another name), or a
// program named exactly "sd-server" (never our own velksd-server, whose name
// merely contains it).
bool IsEngineProcess(int pid, const std::vector<std::string>& programs = {});

// The hand-off files lie in VelkSd of the per-user cache folder, else in the
// working folder. A PID file holds the number alone; a missing, unreadable
// or malformed one reads as 0. Removing a missing file is no error.
//
// The server PID file, .velksd-server.pid: written by a start with its own
// PID. Looking up its path makes the folder (0755) when it is missing.
std::filesystem::path ServerPIDPath();
int ReadServerPID();
base::Status WriteServerPID(int pid);
void RemoveServerPID();
// The engine PID file, .velksd-engine.pid beside it: the engine child that
// runs now.
std::filesystem::path EnginePIDPath();
void WriteEnginePID(int pid);
int ReadEnginePID();
void RemoveEnginePID();
// The engine address file, engine.url (.velksd-engine.url in the working
// folder): one line, the address of the loaded engine. It is replaced
// through a temporary file and a rename, so a reader sees the old address,
// the new one or none, never half of one.
std::filesystem::path EngineURLPath();
base::Status WriteEngineURL(const std::string& address);
// ReadEngineURL gives the trimmed content, or the empty text.
std::string ReadEngineURL();
void RemoveEngineURL();
// RemoveHandOffFiles removes all three.
void RemoveHandOffFiles();

}  // namespace engine
