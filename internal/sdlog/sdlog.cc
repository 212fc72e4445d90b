/*
 * Recognises progress bars in engine log lines and turns them into records. Parse runs cheap tests
 * first, then the pattern, then the number checks, and gives nullopt at the first one that fails;
 * ToJSON writes an accepted record out.
 */
#include "sdlog/sdlog.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace sdlog {
namespace {

// Lines longer than this are never bars; the length test keeps an odd log
// line from costing the matcher time.
constexpr size_t kMaxLine = 4096;

// Compiled once, on first use. The closing $ makes the bar end the line, though it may begin
// anywhere.
const RE2& progressRe() {
  static const RE2 re(R"(\|\s+(\d+)/(\d+)\s+-\s+([0-9.]+(?:it/s|s/it|[KMG]B/s))\s*$)");
  return re;
}

}  // namespace

std::string_view KindText(Kind k) {
  return k == Kind::Loading ? "loading" : "sampling";
}

std::optional<Progress> Parse(std::string_view line) {
  if (line.size() >= kMaxLine || line.find('|') == std::string_view::npos) return std::nullopt;
  // These point into line and own nothing, so the speed is copied into the record below.
  re2::StringPiece step, steps, speed;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), progressRe(), &step, &steps, &speed)) {
    return std::nullopt;
  }
  Progress p;
  if (!base::ParseInt64(std::string_view(step.data(), step.size()), p.Step) ||
      !base::ParseInt64(std::string_view(steps.data(), steps.size()), p.Steps) || p.Steps == 0) {
    return std::nullopt;
  }
  p.Speed.assign(speed.data(), speed.size());
  p.Kind = base::EndsWith(p.Speed, "it/s") || base::EndsWith(p.Speed, "s/it") ? Kind::Sampling : Kind::Loading;
  return p;
}

base::Json ToJSON(const Progress& p) {
  base::Json j = base::Json::object();
  base::Put(j, "kind", std::string(KindText(p.Kind)));
  base::Put(j, "step", p.Step);
  base::Put(j, "steps", p.Steps);
  base::Put(j, "speed", p.Speed);
  return j;
}

}  // namespace sdlog
