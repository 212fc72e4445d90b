// The video job pass-through below its handler factory in routes.h: the
// watcher that follows each accepted job to its end, holding the engine.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "base/mutex.h"
#include "base/result.h"
#include "routes.h"

namespace server {

struct VideoTimings {
  base::Duration poll = std::chrono::seconds(2);            // between two status reads
  base::Duration statusTimeout = std::chrono::seconds(30);  // per status read
  int missLimit = 5;                                        // failed reads in a row before giving up
  base::Duration pickup = std::chrono::seconds(15);         // the engine stays held after the job ended
};

// VideoWatchers owns the watcher threads of accepted jobs. Shutdown (also run
// by the destructor) stops every watcher and joins it; a stopped watcher
// releases the engine and writes no request-log line.
class VideoWatchers {
 public:
  explicit VideoWatchers(VideoTimings t = {}) : timings_(t) {}
  ~VideoWatchers() { Shutdown(); }
  VideoWatchers(const VideoWatchers&) = delete;
  VideoWatchers& operator=(const VideoWatchers&) = delete;

  const VideoTimings& timings() const { return timings_; }
  void Start(std::function<void(std::stop_token)> work) EXCLUDES(mu_);
  void Shutdown() EXCLUDES(mu_);
  // Running counts the watchers that have not finished yet.
  size_t Running() EXCLUDES(mu_);

 private:
  struct watcher {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reapLocked() REQUIRES(mu_);

  VideoTimings timings_;
  base::Mutex mu_;
  std::list<watcher> watchers_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
};

// handleVideoJobs with the watcher registry given (the three-argument form in
// routes.h makes its own, owned by the handler).
Handler handleVideoJobs(const config::Model& model, engine::EngineLike& engine, RequestLog* log,
                        std::shared_ptr<VideoWatchers> watchers);

// videoEntry reads what the request log shows of a job request; a body that
// is no JSON leaves everything empty.
RequestEntry videoEntry(std::string_view body, std::string peer);

struct JobStatus {
  std::string status;
  std::string message;  // of the job's error, if any
};
base::Result<JobStatus> videoJobStatus(const std::string& address, base::Duration timeout, std::stop_token stop = {});

// waitVideoJob polls the job's status until it ends and gives the result text
// for the request log; empty when stopped first.
std::string waitVideoJob(const std::string& address, const VideoTimings& t, std::stop_token stop = {});

// escapePathSegment percent-encodes everything but unreserved characters, so
// a job id can never change the path it is put into.
std::string escapePathSegment(std::string_view s);

}  // namespace server
