// Image and video generation through the management server: the records the
// page sends and gets back, the job slot that keeps one job of a kind
// running, and the steps of a job that are tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "config/models.h"
#include "imagerecord/record.h"
#include "layout/layout.h"
#include "openaiclient/client.h"
#include "provenance/provenance.h"

namespace gui {

// GenerateRequest is what the page sends to GenerateImage.
struct GenerateRequest {
  std::string prompt;
  int steps = 0;       // 0 or less: the server's choice
  long long seed = 0;  // 0: the server draws one
  int width = 0;       // 0 or less: 1024
  int height = 0;      // 0 or less: 1024
  std::string negativePrompt;
  std::optional<layout::Draft> layout;  // replaces the prompt
  std::vector<std::string> images;      // data URLs of the source images
  std::vector<std::string> imageNames;  // their file names, by position; may be shorter
  std::string lang;                     // of the record and the usage text
};
void ReadFields(base::JsonReader& r, GenerateRequest& v);

struct GenerateResult {
  std::string b64;  // the marked PNG (unmarked when marking failed)
  long long elapsedMs = 0;
  long long bytes = 0;  // length of the base64 text as the server sent it
  bool cancelled = false;
  long long seed = 0;
  std::string savedPath;
  std::string usage;
  std::string saveError;  // left out of the JSON when empty
};
base::Json ToJSON(const GenerateResult& v);

// SourceFile is a picture handed to the page: its base name and a data URL,
// empty when the file is no readable picture.
struct SourceFile {
  std::string name;
  std::string url;
};
base::Json ToJSON(const SourceFile& v);

struct VideoRequest {
  std::string prompt;
  std::string image;  // start picture as a data URL; empty: none
  std::string imageName;
  int width = 0;
  int height = 0;
  int seconds = 0;     // 0 or less: 1
  int steps = 0;       // 0 or less: the engine's choice
  long long seed = 0;  // 0: drawn here
  std::string lang;
};
void ReadFields(base::JsonReader& r, VideoRequest& v);

struct VideoResult {
  std::string b64;
  std::string mimeType;
  long long elapsedMs = 0;
  int frames = 0;
  int fps = 0;
  long long seed = 0;
  bool cancelled = false;
  std::string savedPath;
  std::string usage;
  std::string saveError;  // left out of the JSON when empty
};
base::Json ToJSON(const VideoResult& v);

// videoProgress is the payload of video:progress.
struct videoProgress {
  std::string stage;
  long long completed = 0;
  long long total = 0;
  long long elapsedMs = 0;
};
base::Json ToJSON(const videoProgress& v);

// videoJob is the engine's job status as the server passes it through.
struct videoJob {
  struct progressPart {
    std::string stage;
    std::optional<long long> completed;
    std::optional<long long> total;
    long long elapsed_ms = 0;
  };
  struct resultPart {
    std::string mime_type;
    std::string output_format;
    long long fps = 0;
    long long frame_count = 0;
    std::string b64_json;
  };
  struct errorPart {
    std::string message;
  };
  std::string status;
  std::optional<progressPart> progress;
  std::optional<resultPart> result;
  std::optional<errorPart> error;
};
void ReadFields(base::JsonReader& r, videoJob::progressPart& v);
void ReadFields(base::JsonReader& r, videoJob::resultPart& v);
void ReadFields(base::JsonReader& r, videoJob::errorPart& v);
void ReadFields(base::JsonReader& r, videoJob& v);

// generateState is the slot of one kind of job. A new job cancels the one
// still registered; a job that ends releases only its own registration, so
// it never clears the slot of the job that superseded it.
class generateState {
 public:
  // Registration keeps a job registered for its life; its token is stopped
  // when the job is superseded or cancelled, and when the registration ends.
  class Registration {
   public:
    Registration(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration();
    std::stop_token token() const { return source_.get_token(); }

   private:
    friend class generateState;
    Registration(generateState* slot, uint64_t id, std::stop_source source)
        : slot_(slot), id_(id), source_(std::move(source)) {}
    generateState* slot_;
    uint64_t id_;
    std::stop_source source_;
  };

  // begin cancels the registered job, if any, and registers a new one.
  Registration begin() EXCLUDES(mu_);
  // cancel stops the registered job, if any, and clears the slot.
  void cancel() EXCLUDES(mu_);
  // busy tells whether a job is registered.
  bool busy() const EXCLUDES(mu_);

 private:
  void end(uint64_t id, std::stop_source& source) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  uint64_t current_ GUARDED_BY(mu_) = 0;                  // 0: idle
  std::optional<std::stop_source> stop_ GUARDED_BY(mu_);  // the registered job's
};

// imageRequestOf gives the client's request for the page's: the client name
// is "gui", by which the server knows its own front end.
openaiclient::ImageRequest imageRequestOf(const GenerateRequest& req);

// recordSources gives the source images of a request for its record: the
// decoded bytes of each data URL (what decodes before a fault, nothing without
// a comma) with the file name at its position.
std::vector<imagerecord::Source> recordSources(const GenerateRequest& req);

// markedMedia is the picture or video of a finished job, decoded once: the
// bytes to save and the base64 text for the page, both marked when marking
// worked.
struct markedMedia {
  std::string b64;
  std::optional<std::string> bytes;  // nullopt: the text does not decode
};

// markMedia marks a job's base64 media; a failure is logged as "<kind> not
// marked as AI-generated" and leaves the media as it came.
markedMedia markMedia(std::string b64, const provenance::Info& info, std::string_view kind);

// noteSaveFailure logs a failed save as "<kind> not saved" and keeps its
// message for the page.
void noteSaveFailure(const base::Status& saved, std::string_view kind, std::string& saveError);

// kMaxSourceBytes: the largest file readSource reads (100 MiB).
inline constexpr int64_t kMaxSourceBytes = 104857600;

// readSource reads one local picture into a data URL; its media type comes
// from the content, never from the name.
base::Result<SourceFile> readSource(const std::string& path);

// videoBody gives the job submission for the request (with its final seed)
// and the model's video spec.
base::Json videoBody(const VideoRequest& req, const config::VideoSpec& spec);

// VideoTimings are the times a video job keeps; tests shorten them.
struct VideoTimings {
  std::chrono::milliseconds poll{1000};
  // Submission waits while the server loads the model, which may take the
  // engine's whole readiness wait (180 s).
  std::chrono::milliseconds submitLimit{std::chrono::minutes(5)};
  // A poll that takes longer than this counts as a miss. A finished job's
  // answer holds the whole video, which still arrives in well under it.
  std::chrono::milliseconds pollLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds cancelLimit{std::chrono::seconds(10)};
  int misses = 5;  // polls in a row that may fail before the job is lost
};

using VideoProgressFn = std::function<void(const videoProgress&)>;

// runVideoJob submits the body under baseURL and polls the job until it
// ends. A cancellation (the token, or the engine reporting "cancelled") is
// an error of kind Canceled; the job's last status comes with every outcome.
struct VideoRun {
  videoJob job;
  base::Status status;
};
VideoRun runVideoJob(std::stop_token stop, const std::string& baseURL, const base::Json& body,
                     const VideoTimings& timings, const VideoProgressFn& progress);

// videoCall is one exchange with the server with the panel's headers: the
// body when not empty, the expected status (0: any) and a time limit (0:
// none of its own). It gives the answer's body; a stopped token gives the
// cancellation.
base::Result<std::string> videoCall(std::stop_token stop, const std::string& method, const std::string& url,
                                    const std::string& body, int expect, std::chrono::milliseconds limit);

}  // namespace gui
