// Video generation: GenerateVideo with its job submission and polling,
// CancelVideo, and SwitchModel, which restarts the server with another model.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <random>

#include "app.h"
#include "base/codec.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/client.h"
#include "imagerecord/record.h"
#include "openaiclient/errortext.h"
#include "usage/usage.h"
#include "version/version.h"

namespace gui {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotRunning = "Server laeuft nicht -- bitte erst im Server-Tab starten";

struct jobAccepted {
  std::string id;
};
void ReadFields(base::JsonReader& r, jobAccepted& v) {
  r.Field("id", v.id);
}

// The engine names jobs with letters, digits, "_" and "-"; the id goes into
// the addresses of the polls and of the cancel, so nothing else may.
bool plainJobID(std::string_view id) {
  // all_of is true for an empty range, so the empty id is refused separately. The cast is needed
  // because isalnum is undefined for negative char values.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

// sleepUntil waits for the deadline; false when the token stopped first.
bool sleepUntil(std::stop_token stop, Clock::time_point deadline) {
  // Nothing notifies this condition variable. It is of the _any kind because that one takes a stop
  // token, which alone can end the wait early.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is constantly false, so the wait itself gives false and the token decides. A
  // stop that arrives just as the deadline passes still counts as a stop.
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

// The answer does not change how the run ends: an expected status of 0 accepts any status, and
// only a call without an answer is logged.
void cancelJob(const std::string& jobURL, const VideoTimings& t) {
  // Its own time limit and no token: the job's token has already stopped.
  auto r = videoCall({}, "POST", jobURL + "/cancel", "", 0, t.cancelLimit);
  if (!r) base::LogWarn("video cancel", {{"err", r.error().message()}});
}

// Uses the parser for large documents because a completed job carries the whole video as base64 in
// its answer.
base::Result<videoJob> decodeJob(const std::string& body) {
  videoJob job;
  auto doc = base::ParseJSONLarge(body);
  if (!doc) return doc.error();
  if (auto st = base::DecodeRecord(*doc, job, "videoJob"); !st) return st.error();
  return job;
}

// A queued job shows as "queued" whatever stage its progress names. The two counts are taken only
// as a pair, so completed 1 without a total leaves both at their defaults.
videoProgress progressOf(const videoJob& job) {
  videoProgress p;
  if (job.status == "queued") p.stage = "queued";
  if (job.progress) {
    if (job.status != "queued") p.stage = job.progress->stage;
    if (job.progress->completed && job.progress->total) {
      p.completed = *job.progress->completed;
      p.total = *job.progress->total;
    }
    p.elapsedMs = job.progress->elapsed_ms;
  }
  return p;
}

long long randomSeed() {
  // The generator is shared by all callers, and drawing from it changes its state, hence the lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  // Starts at 1 because a seed of 0 is the request to draw one.
  return std::uniform_int_distribution<long long>(1, 2147483647)(rng);
}

long long millisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// ---- records

void ReadFields(base::JsonReader& r, VideoRequest& v) {
  r.Field("prompt", v.prompt);
  r.Field("image", v.image);
  r.Field("imageName", v.imageName);
  r.Field("width", v.width);
  r.Field("height", v.height);
  r.Field("seconds", v.seconds);
  r.Field("steps", v.steps);
  r.Field("seed", v.seed);
  r.Field("lang", v.lang);
}

base::Json ToJSON(const VideoResult& v) {
  base::Json j = base::Json::object();
  j["b64"] = v.b64;
  j["mimeType"] = v.mimeType;
  j["elapsedMs"] = v.elapsedMs;
  j["frames"] = v.frames;
  j["fps"] = v.fps;
  j["seed"] = v.seed;
  j["cancelled"] = v.cancelled;
  j["savedPath"] = v.savedPath;
  j["usage"] = v.usage;
  // The key is left out when there is no error, so a good save has no saveError at all.
  base::PutOmit(j, "saveError", v.saveError);
  return j;
}

base::Json ToJSON(const videoProgress& v) {
  return base::Json{{"stage", v.stage}, {"completed", v.completed}, {"total", v.total}, {"elapsedMs", v.elapsedMs}};
}

void ReadFields(base::JsonReader& r, videoJob::progressPart& v) {
  r.Field("stage", v.stage);
  r.Field("completed", v.completed);
  r.Field("total", v.total);
  r.Field("elapsed_ms", v.elapsed_ms);
}
void ReadFields(base::JsonReader& r, videoJob::resultPart& v) {
  r.Field("mime_type", v.mime_type);
  r.Field("output_format", v.output_format);
  r.Field("fps", v.fps);
  r.Field("frame_count", v.frame_count);
  r.Field("b64_json", v.b64_json);
}
void ReadFields(base::JsonReader& r, videoJob::errorPart& v) {
  r.Field("message", v.message);
}
// Which of progress, result and error is present depends on the status, so code that uses them
// tests them first.
void ReadFields(base::JsonReader& r, videoJob& v) {
  r.Field("status", v.status);
  r.Field("progress", v.progress);
  r.Field("result", v.result);
  r.Field("error", v.error);
}

// ---- the job

base::Json videoBody(const VideoRequest& req, const config::VideoSpec& spec) {
  // Zero and negative lengths count as one second.
  long long seconds = req.seconds > 0 ? req.seconds : 1;
  // A catalogue entry without a usable length still makes a one-second video
  // rather than a single frame.
  long long maxSeconds = spec.MaxSeconds > 0 ? spec.MaxSeconds : 1;
  base::Json j = base::Json::object();
  j["prompt"] = req.prompt;
  j["width"] = req.width;
  j["height"] = req.height;
  j["seed"] = req.seed;
  j["fps"] = spec.FPS;
  // One frame more than rate times seconds: at 24 frames a second and a limit of 5, a request for
  // 9 seconds gives 24 * 5 + 1 = 121.
  j["video_frames"] = spec.FPS * std::min(maxSeconds, seconds) + 1;
  j["output_format"] = "webm";
  // Without a positive count the key is left out and the choice of steps stays with the engine.
  if (req.steps > 0) j["sample_params"] = base::Json{{"sample_steps", req.steps}};
  // Cuts the data URL at its first comma: "data:image/png;base64,iVBO,RW" sends "iVBO,RW". A
  // picture without a comma is not sent.
  if (size_t comma = req.image.find(','); comma != std::string::npos) j["init_image"] = req.image.substr(comma + 1);
  return j;
}

// Gives the body when the status equals expect, or for any status when expect is 0. Any other
// status becomes an error with the text taken from the answer.
base::Result<std::string> videoCall(std::stop_token stop, const std::string& method, const std::string& url,
                                    const std::string& body, int expect, std::chrono::milliseconds limit) {
  http::Request r;
  r.Method = method;
  r.URL = url;
  r.Header.Set("Content-Type", "application/json");
  r.Header.Set("X-VELKSD-Client", "gui");
  r.Body = body;
  r.Timeout = limit;
  auto resp = http::Do(r, stop);
  // A call ended by the token must be told apart from a lost connection, so the token is looked at
  // before the transport error is passed on.
  if (!resp) return stop.stop_requested() ? base::Canceled() : resp.error();
  if (expect != 0 && resp->Status != expect) {
    return base::Errorf("server status {}: {}", resp->Status, openaiclient::ErrorText(resp->Body));
  }
  return std::move(resp->Body);
}

VideoRun runVideoJob(std::stop_token stop, const std::string& baseURL, const base::Json& body,
                     const VideoTimings& timings, const VideoProgressFn& progress) {
  VideoRun run;
  // The submission runs to its end whatever the token says: only once the
  // job has an id can the engine be told to drop it.
  auto submitted =
      videoCall({}, "POST", baseURL + "/sdcpp/v1/vid_gen", base::WriteJSON(body), 202, timings.submitLimit);
  if (!submitted) {
    run.status = submitted.error();
    return run;
  }
  jobAccepted accepted;
  if (auto st = base::DecodeRecord(std::string_view(*submitted), accepted, "jobAccepted"); !st) {
    run.status = st.error();
    return run;
  }
  if (!plainJobID(accepted.id)) {
    run.status = base::Error("Server-Antwort ohne brauchbare Auftrags-ID: " + base::Quote(accepted.id));
    return run;
  }
  const std::string jobURL = baseURL + "/sdcpp/v1/jobs/" + accepted.id;

  int misses = 0;
  Clock::time_point tick = Clock::now();
  while (true) {
    // tick is a point in time rather than a pause, so polls keep their distance: with an interval
    // of 1000 ms, a poll that took 300 ms is followed by a wait of 700.
    tick += timings.poll;
    // The one place that sends the cancel. On the first pass it also catches a stop that came
    // during the submission, before any poll is made.
    if (stop.stop_requested() || !sleepUntil(stop, tick)) {
      cancelJob(jobURL, timings);
      run.status = base::Canceled();
      return run;
    }
    auto polled = videoCall(stop, "GET", jobURL, "", 200, timings.pollLimit);
    base::Result<videoJob> job = polled ? decodeJob(*polled) : base::Result<videoJob>(polled.error());
    if (!job) {
      // A cancel that cut the poll short is no lost connection.
      if (stop.stop_requested()) continue;
      // Counts misses in a row: with a limit of 5, four are forgiven and the fifth ends the run
      // with the last error as its cause.
      if (++misses >= timings.misses) {
        run.status = base::Wrap(job.error(), "Verbindung zum Server verloren");
        return run;
      }
      tick = std::max(tick, Clock::now());  // a slow poll does not make the next ones come in a rush
      continue;
    }
    misses = 0;
    run.job = std::move(*job);
    const std::string& status = run.job.status;
    if (status == "failed") {
      std::string why =
          run.job.error && !run.job.error->message.empty() ? run.job.error->message : "unbekannter Fehler";
      run.status = base::Error("Video fehlgeschlagen: " + why);
      return run;
    }
    if (status == "cancelled") {
      run.status = base::Canceled();
      return run;
    }
    if (status == "completed") {
      // An empty video counts as an error here, so callers need no check of their own.
      if (!run.job.result || run.job.result->b64_json.empty())
        run.status = base::Error("Die Engine lieferte kein Video");
      return run;
    }
    if (progress) progress(progressOf(run.job));
    tick = std::max(tick, Clock::now());
  }
}

// The checks come before the job is registered: a running server, a known model, and one that
// makes videos. A cancelled run is a good result with cancelled set, and a failed save still
// returns the video, with the reason in saveError.
base::Result<VideoResult> App::GenerateVideo(const VideoRequest& req) {
  const int port = serverPort();
  ProxyProbe probe = proxyModel(port);
  if (!probe.OK) return base::Error(kNotRunning);
  const std::string& model = probe.ModelID;
  auto entry = findModelEntry(model);
  if (!entry) return entry.error();
  if (!entry->Video) return base::Errorf("{} erzeugt keine Videos", entry->Name);
  VideoRequest sent = req;
  // Drawn here rather than by the engine, so that the result, the file and the record can name the
  // seed used.
  if (sent.seed == 0) sent.seed = randomSeed();

  generateState::Registration job = video_.begin();
  const Clock::time_point start = Clock::now();
  const imagerecord::LocalTime created = imagerecord::LocalTime::Now();
  usage::Watch watch(std::chrono::seconds(1), watchUsage());
  VideoRun run = runVideoJob(job.token(), fmt::format("http://127.0.0.1:{}", port), videoBody(sent, *entry->Video),
                             videoTimings_, [this](const videoProgress& p) { emit("video:progress", ToJSON(p)); });
  VideoResult res;
  res.elapsedMs = millisSince(start);
  res.seed = sent.seed;
  // Filled in before the outcome is looked at, so a cancelled result also carries time, seed and
  // usage.
  res.usage = usage::Text(watch.Stop(), req.lang);
  if (!run.status) {
    if (!run.status.error().Is(base::ErrorKind::Canceled)) return run.status.error();
    res.cancelled = true;
    return res;
  }
  // Refers into run.job: only the base64 text is moved out, and output_format is still read for
  // the save below.
  videoJob::resultPart& out = *run.job.result;
  res.b64 = std::move(out.b64_json);
  res.mimeType = out.mime_type;
  res.frames = static_cast<int>(out.frame_count);
  res.fps = static_cast<int>(out.fps);

  // Marked before both the return and the save, so the panel and the file get the same bytes.
  markedMedia media = markMedia(std::move(res.b64), {model, version::Version, false}, "video");
  res.b64 = std::move(media.b64);
  // Stands when markMedia gave no bytes; otherwise the outcome of the save replaces it.
  base::Status saved = base::Error("illegal base64 data");
  if (media.bytes) {
    imagerecord::GenerationRecord rec;
    rec.PromptText = req.prompt;
    rec.UsedModel = model;
    if (auto s = GetSettings()) rec.UsedProfile = s->ActiveProfile;
    rec.PixelWidth = req.width;
    rec.PixelHeight = req.height;
    rec.StepCount = req.steps;
    rec.UsedSeed = sent.seed;
    rec.ComputeTime = Clock::now() - start;
    rec.CreatedTime = created;
    rec.AppVersion = version::Version;
    rec.FrameCount = res.frames;
    rec.FrameRate = res.fps;
    rec.PeakUsage = res.usage;
    if (!req.image.empty()) {
      // recordSources takes a picture request, so the single start picture is wrapped in one.
      GenerateRequest picture;
      picture.images = {req.image};
      picture.imageNames = {req.imageName};
      rec.SourceImages = recordSources(picture);
    }
    imagerecord::Saved s = imagerecord::SaveVideo(outputDir(), *media.bytes, out.output_format, req.lang, rec);
    res.savedPath = s.path.string();
    saved = s.status;
  }
  noteSaveFailure(saved, "video", res.saveError);
  return res;
}

void App::CancelVideo() {
  // Only signals the job; the polling loop in runVideoJob then tells the engine and ends the run.
  video_.cancel();
}

base::Status App::SwitchModel(const std::string& modelId) {
  // Checked before anything is stopped, so a model with missing files leaves a running server as
  // it is.
  auto missing = missingFilesFor(modelId);
  if (!missing) return missing.error();
  if (!missing->empty()) {
    return base::Errorf("{} ist nicht vollstaendig geladen -- es fehlt noch: {}", modelId, base::Join(*missing, ", "));
  }
  OwnServer own = ownServer();
  StartServerReq next;
  if (own.running) {
    if (auto st = StopServer(); !st) return st;
    // Keeps the profile, port and binding the server was started with, even if the settings have
    // changed since; only the model is replaced.
    next = own.request;
  } else {
    auto s = GetSettings();
    if (!s) return s.error();
    next.profileId = s->ActiveProfile;
    next.port = s->ServerPort;
    next.bindAll = s->ServerBindAll.value_or(false);
  }
  next.modelId = modelId;
  return StartServer(next);
}

}  // namespace gui
