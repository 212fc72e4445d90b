// The panel's calls to the management server's own routes, and what they
// answer. All go to 127.0.0.1, where the server asks no access key.
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"

namespace gui {

// EngineStatus: the server's engine state as /velksd/status reports it. The
// zero record (State empty) means the server did not answer.
struct EngineStatus {
  std::string State;  // "unloaded", "loading", "loaded", "unloading"
  std::string KeepAlive;
  long long UnloadIn = 0;
  long long Active = 0;
  std::string LastError;
  long long PID = 0;
};
void ReadFields(base::JsonReader& r, EngineStatus& v);
// ToJSON: state, keep_alive, unload_in, active, last_error (left out when
// empty), pid.
base::Json ToJSON(const EngineStatus& v);

// ProxyProbe: what the readiness probe (GET /v1/models) learnt: whether a
// server answered with status 200, and the first model it lists (the one it
// was started for; empty when it lists none or did not answer).
struct ProxyProbe {
  std::string ModelID;
  bool OK = false;
};

// The time limits of the calls; tests shorten them.
struct ServerCallLimits {
  std::chrono::milliseconds Probe{1500};
  std::chrono::milliseconds Status{1500};
  std::chrono::milliseconds Unload{5000};
};

}  // namespace gui
