// POST /sdcpp/v1/vid_gen: the job request goes to the engine unchanged; each
// accepted job keeps the model loaded until it has ended and been picked up.
#include "routes_video.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <optional>

#include "api_error.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine_http.h"
#include "http/client.h"
#include "http/server.h"

namespace server {

// The thread sets done as its last step, so the join in reapLocked is short even though it runs
// under mu_. Reaping at each Start keeps the list from growing with the number of jobs served.
void VideoWatchers::Start(std::function<void(std::stop_token)> work) {
  base::MutexLock lock(&mu_);
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  watcher& w = watchers_.emplace_back();
  w.done = done;
  w.thread = std::jthread([work = std::move(work), done](std::stop_token stop) {
    work(stop);
    done->store(true);
  });
  // After Shutdown the work still runs, only with its stop already requested: serveVideo's closure
  // has an engine to release and must not be dropped.
  if (shutdown_) w.thread.request_stop();
}

void VideoWatchers::Shutdown() {
  std::list<watcher> all;
  {
    base::MutexLock lock(&mu_);
    shutdown_ = true;
    // The threads move to a local list so that the joins happen without mu_; a second Shutdown
    // finds the list empty.
    all.swap(watchers_);
  }
  // Each thread is told to stop before the first join, so the wait is about the slowest one and
  // not the sum.
  for (watcher& w : all)
    w.thread.request_stop();
  all.clear();  // joins
}

size_t VideoWatchers::Running() {
  base::MutexLock lock(&mu_);
  size_t n = 0;
  for (const watcher& w : watchers_)
    n += w.done->load() ? 0 : 1;
  return n;
}

void VideoWatchers::reapLocked() {
  watchers_.remove_if([](const watcher& w) { return w.done->load(); });
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // isalnum is undefined for negative values, which a plain char can give for bytes from 0x80
    // up.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

RequestEntry videoEntry(std::string_view body, std::string peer) {
  RequestEntry e;
  e.At = std::chrono::system_clock::now();
  e.Remote = std::move(peer);
  auto doc = base::ParseJSONLarge(body);
  if (!doc || !doc->is_object()) return e;
  // Each value on its own: one of the wrong type leaves only itself empty.
  auto read = [](const base::Json& obj, std::string_view key, auto& out) {
    base::JsonReader r(obj, "");
    r.Field(key, out);
  };
  read(*doc, "prompt", e.Prompt);
  read(*doc, "width", e.Width);
  read(*doc, "height", e.Height);
  read(*doc, "seed", e.Seed);
  base::JsonReader r(*doc, "");
  if (const base::Json* params = r.Find("sample_params"); params != nullptr && params->is_object()) {
    read(*params, "sample_steps", e.Steps);
  }
  return e;
}

namespace {

struct jobStatusBody {
  std::string status;
  struct failure {
    std::string message;
  };
  // Stays empty for a missing error and for "error":null.
  std::optional<failure> error;
};

void ReadFields(base::JsonReader& r, jobStatusBody::failure& v) {
  r.Field("message", v.message);
}
void ReadFields(base::JsonReader& r, jobStatusBody& v) {
  r.Field("status", v.status);
  r.Field("error", v.error);
}

struct jobAccepted {
  std::string id;
};
void ReadFields(base::JsonReader& r, jobAccepted& v) {
  r.Field("id", v.id);
}

// sleepFor waits d unless stopped first; false when stopped.
bool sleepFor(std::stop_token stop, base::Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies cv: the constant false makes the wait last the full d past spurious wakeups,
  // and a stop request ends it early.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// A transport error, a status other than 200, a body that is no JSON and a field of the wrong type
// all come back as an error, which waitVideoJob counts as one miss.
base::Result<JobStatus> videoJobStatus(const std::string& address, base::Duration timeout, std::stop_token stop) {
  http::Request call;
  call.URL = address;
  call.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  call.FollowRedirects = false;
  auto resp = http::Do(call, std::move(stop));
  if (!resp) return resp.error();
  if (resp->Status != 200) return base::Errorf("status {}", resp->Status);
  jobStatusBody body;
  auto doc = base::ParseJSONLarge(resp->Body);
  if (!doc) return doc.error();
  if (auto st = base::DecodeRecord(*doc, body, "videoJob"); !st) return st.error();
  return JobStatus{body.status, body.error ? body.error->message : std::string()};
}

// The pause also follows the last miss: with the defaults a silent engine is given up after at
// most about 5 * (30 s + 2 s) = 160 s, one that refuses connections after about 10 s.
std::string waitVideoJob(const std::string& address, const VideoTimings& t, std::stop_token stop) {
  int misses = 0;
  while (misses < t.missLimit) {
    if (stop.stop_requested()) return {};
    auto st = videoJobStatus(address, t.statusTimeout, stop);
    if (!st) {
      misses++;
    } else if (st->status == "failed") {
      return "Fehler: " + base::Shorten(st->message, 200);
    } else if (st->status == "cancelled") {
      return "abgebrochen";
    } else if (st->status == "completed") {
      return "ok (Video)";
    } else {
      // A readable status that is none of the three endings, even an unknown one, starts the count
      // over.
      misses = 0;
    }
    // A read cut off by a stop counts as a miss first, but the stop is noticed here and the result
    // stays empty.
    if (!sleepFor(stop, t.poll)) return {};
  }
  return "Fehler: sd-server antwortet nicht mehr";
}

namespace {

struct videoRoute {
  std::string modelName;
  bool video;
  engine::EngineLike& engine;
  RequestLog* log;
  std::shared_ptr<VideoWatchers> watchers;
};

void writeNow(RequestLog* log, RequestEntry& e, std::string result) {
  e.Result = std::move(result);
  e.Duration = base::Duration(0);
  if (log != nullptr) log->write(e);
}

// The refusals down to the size check touch neither engine nor log. After a successful acquire
// each path releases once: here when the submission fails or is not accepted, in the watcher when
// it is.
void serveVideo(const videoRoute& v, http::ServerRequest& req, http::ResponseWriter& res) {
  if (applyCORS(req, res)) return;
  if (req.Method != "POST") return writeAPIError(res, 405, "Method not allowed");
  if (!v.video) {
    return writeAPIError(res, 400,
                         v.modelName + " erzeugt Bilder, keine Videos -- im Server-Tab ein Videomodell starten");
  }
  if (req.BodyTooLarge || req.Body.size() > kMaxVideoBody)
    return writeAPIError(res, 400, "Invalid request body: request body too large");

  // Has to be read before req.Body is moved into the call. The clock starts ahead of the acquire,
  // so a job's logged time includes the wait for the engine.
  RequestEntry entry = videoEntry(req.Body, peerAddress(req));
  auto start = std::chrono::steady_clock::now();
  // A client that hung up before its turn gives it up without loading the model.
  auto acq = acquireFor(v.engine, req.Stop);
  if (!acq) {
    writeNow(v.log, entry, "Fehler: Engine nicht verfuegbar: " + acq.error().message());
    return writeAPIError(res, 503, "Engine not available: " + acq.error().message());
  }

  http::Request call;
  call.Method = "POST";
  call.URL = acq->url + "/sdcpp/v1/vid_gen";
  call.Header.Set("Content-Type", "application/json");
  call.Body = std::move(req.Body);
  call.FollowRedirects = false;
  // The call does not get req.Stop: a client that hangs up now does not cut it short, and a job
  // the engine has taken still gets its watcher.
  auto resp = http::Do(call);
  if (!resp) {
    v.engine.Release(base::Duration(0), false);
    writeNow(v.log, entry, "Fehler: sd-server nicht erreichbar: " + resp.error().message());
    return writeAPIError(res, 502, "Failed to contact sd-server: " + resp.error().message());
  }

  jobAccepted job;
  // Without a usable id there is nothing to poll, so a 202 with {"id":7} is logged as an error and
  // the engine released at once, while the client still gets the 202.
  bool accepted = resp->Status == 202 &&
                  base::DecodeRecord(std::string_view(resp->Body), job, "videoJob").has_value() && !job.id.empty();
  if (accepted) {
    std::string address = acq->url + "/sdcpp/v1/jobs/" + escapePathSegment(job.id);
    VideoTimings timings = v.watchers->timings();
    engine::EngineLike& engine = v.engine;
    RequestLog* log = v.log;
    // The closure refers to the engine and the log themselves, not to v, which may be gone before
    // the job ends; both must outlive the watchers.
    v.watchers->Start([address, timings, &engine, log, entry, start](std::stop_token stop) mutable {
      std::string result = waitVideoJob(address, timings, stop);
      if (!result.empty()) {
        entry.Result = result;
        entry.Duration = std::chrono::steady_clock::now() - start;
        if (log != nullptr) log->write(entry);
        // The log line is already written; the engine is held on so that the client can fetch the
        // result. A stop shortens the hold, and the release follows either way.
        sleepFor(stop, timings.pickup);
      }
      engine.Release(base::Duration(0), false);
    });
  } else {
    v.engine.Release(base::Duration(0), false);
    writeNow(v.log, entry, fmt::format("Fehler: sd-server {}: {}", resp->Status, base::Shorten(resp->Body, 200)));
  }
  http::WriteBody(res, resp->Status, "application/json", resp->Body);
}

}  // namespace

Handler handleVideoJobs(const config::Model& model, engine::EngineLike& engine, RequestLog* log,
                        std::shared_ptr<VideoWatchers> watchers) {
  // The name and the video flag are copied, so model need not outlive the handler; engine and log
  // are only borrowed.
  auto v = std::make_shared<const videoRoute>(
      videoRoute{model.Name, model.Video.has_value(), engine, log, std::move(watchers)});
  return [v](http::ServerRequest& req, http::ResponseWriter& w) { serveVideo(*v, req, w); };
}

Handler handleVideoJobs(const config::Model& model, engine::EngineLike& engine, RequestLog* log) {
  return handleVideoJobs(model, engine, log, std::make_shared<VideoWatchers>());
}

}  // namespace server
