// The engine as the request handlers see it.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json.h"
#include "base/result.h"

namespace server {

// engineStatus: what /velksd/status reports.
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

// parseKeepAlive reads "5m", 300, 0, -1, "null" or empty (not given); a JSON
// string value may be passed with its quotes.
base::Result<KeepAlive> parseKeepAlive(std::string_view text);
// formatKeep: "-1" for negative, "0" for zero, else 5m0s, 1m30s, 1.5s, 250ms.
std::string formatKeep(base::Duration d);

}  // namespace server
