// The readiness wait of a starting engine and the Metal warm-up.
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "engine/internal.h"
#include "http/client.h"

namespace engine {

// Polls until the engine answers 200. A failed request or another status counts as not ready yet,
// so a refused connection costs one round. The died check comes first in each round, so an exit is
// reported with its reason instead of running into the time limit. The deadline is tested at the
// top of a round, so the last request and sleep can end after it.
base::Status WaitReady(const std::string& url, const Timings& t, const std::function<bool(std::string&)>& died,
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
      base::WriteAll(1, ".");
    }
    std::this_thread::sleep_for(t.readyPoll);
  }
  return base::Errorf("timeout after {}", base::FormatDuration(t.readyLimit));
}

base::Status Warmup(const std::string& url) {
  http::Request req;
  req.Method = "POST";
  req.URL = url + "/sdapi/v1/txt2img";
  req.Header.Set("Content-Type", "application/json");
  // A single step at 64x64 makes a real generation run at little cost; the returned image is
  // ignored and the status alone decides.
  req.Body = R"({"prompt":"warmup","width":64,"height":64,"steps":1,"batch_size":1,"seed":0})";
  req.Timeout = std::chrono::seconds(300);
  req.FollowRedirects = false;
  auto res = http::Do(req);
  if (!res) return res.error();
  if (res->Status != 200) return base::Errorf("server returned {}", res->Status);
  return base::Ok();
}

}  // namespace engine
