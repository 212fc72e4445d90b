// Keep times and the status record of the engine.
#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "engine/engine.h"

namespace engine {

base::Json ToJSON(const EngineStatus& s) {
  base::Json j = base::Json::object();
  base::Put(j, "state", s.State);
  base::Put(j, "keep_alive", s.KeepAlive);
  base::Put(j, "unload_in", s.UnloadIn);
  base::Put(j, "active", s.Active);
  base::PutOmit(j, "last_error", s.LastErr);
  base::PutOmit(j, "pid", s.PID);
  return j;
}

// Surrounding quotes are stripped first, so a JSON string and a bare word read alike. Empty text
// and null give a default KeepAlive, and negative times all become -1 second.
base::Result<KeepAlive> ParseKeepAlive(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.front() == '"')
    t.remove_prefix(1);
  while (!t.empty() && t.back() == '"')
    t.remove_suffix(1);
  if (t.empty() || t == "null") return KeepAlive{};
  // A plain decimal number is seconds.
  std::string s(t);
  char* end = nullptr;
  double secs = std::strtod(s.c_str(), &end);
  // strtod also takes hex, exponents, "inf" and "nan"; the letter check sends those on to
  // ParseDuration.
  bool numeric = end != s.c_str() && *end == '\0' && s.find_first_of("xXpPeEnNiI") == std::string::npos;
  if (numeric && std::isfinite(secs)) {
    if (secs < 0) return KeepAlive{std::chrono::seconds(-1), true};
    // Keeps the nanoseconds within 64 bits: 9e9 s becomes 9e18, below the limit of about 9.22e18.
    // A plain "1.5" becomes 1500000000.
    if (secs > 9e9) secs = 9e9;
    return KeepAlive{base::Duration(static_cast<long long>(std::llround(secs * 1e9))), true};
  }
  auto d = base::ParseDuration(t);
  if (!d) {
    return base::Error("keep_alive " + base::Quote(t) + ": erwartet z. B. \"5m\", 300, 0 oder -1",
                       base::ErrorKind::Invalid);
  }
  if (d->count() < 0) return KeepAlive{std::chrono::seconds(-1), true};
  return KeepAlive{*d, true};
}

// The words for negative and zero times read back through ParseKeepAlive as the same values.
std::string FormatKeep(base::Duration d) {
  if (d.count() < 0) return "-1";
  if (d.count() == 0) return "0";
  return base::FormatDuration(d);
}

}  // namespace engine
