// The engine object: the only place that starts and stops sd-server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "engine_like.h"

namespace server {

enum class engineState { unloaded = 0, loading = 1, loaded = 2, unloading = 3 };
std::string String(engineState s);

// Timings the server fixes (180 s readiness, 2 s poll, 5 s idle tick) are
// fields here so tests run in milliseconds.
struct EngineTimings {
  base::Duration readyLimit = std::chrono::seconds(180);
  base::Duration readyPoll = std::chrono::seconds(2);
  base::Duration readyRequestLimit = std::chrono::seconds(2);
};

// Clock gives the time the idle clock and Status use; empty: the steady clock.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// ConsoleWriter receives console text as printed (line ends included);
// empty: written at once to standard output or standard error.
using ConsoleWriter = std::function<void(std::string_view)>;

struct EngineOptions {
  std::string bin;                                       // sd-server program
  std::function<std::vector<std::string>(int)> args;     // argument list for a port
  std::string dir;                                       // child's working folder; empty: ours
  std::string logPath;                                   // sd-server.log
  std::function<base::Status(const std::string&)> warm;  // warm-up hook (Metal only) or empty
  std::function<void(int)> started;                      // called with every child's PID
  int port = 0;                                          // preferred engine port
  base::Duration keepAlive = std::chrono::seconds(300);
  EngineTimings timings;
  Clock now;          // empty: std::chrono::steady_clock::now
  ConsoleWriter out;  // progress lines; empty: standard output
  ConsoleWriter err;  // the crash line and address-file failures; empty: standard error
};

class Engine : public EngineLike {
 public:
  explicit Engine(EngineOptions opts);
  ~Engine() override;  // stops a running child and joins the waiter threads

  base::Result<Acquired> Acquire(std::stop_token stop) override;
  void Release(base::Duration keep, bool keepGiven) override;
  base::Status Unload() override;
  EngineStatus Status() override;
  void Stop();
  // watchIdle runs until the token is stopped, checking every period.
  void watchIdle(std::stop_token stop, base::Duration period);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Engine PID file (.velksd-engine.pid beside the server PID file).
std::string enginePIDPath();
void writeEnginePID(int pid);
int readEnginePID();
void removeEnginePID();

// Process functions for processes that are not our own children.
base::Status terminateProcess(int pid);
bool checkProcess(int pid);
// isEngineProcess: the process runs one of the programs (the very file, also
// when started through a symlink of another name), or a program named
// exactly "sd-server" (never our own velksd-server, whose name merely
// contains it).
bool isEngineProcess(int pid, const std::vector<std::string>& programs = {});

// waitReady polls GET <url>/sdapi/v1/samplers until it answers 200, the child
// dies (died() gives its wait result text) or the limit runs out. A dot goes
// to out (empty: standard output) after every failed poll.
base::Status waitReady(const std::string& url, const EngineTimings& t, const std::function<bool(std::string&)>& died,
                       const ConsoleWriter& out = {});
// warmup posts the tiny txt2img request of the Metal warm-up.
base::Status warmup(const std::string& url);

}  // namespace server
