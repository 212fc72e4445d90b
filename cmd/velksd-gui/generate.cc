// Image generation: GenerateImage and its cancel, the source pictures
// (dropped files, the photo library) and showing a saved file.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "app.h"
#include "base/codec.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/sniff.h"
#include "imagerecord/record.h"
#include "netaddr/netaddr.h"
#include "openaiclient/client.h"
#include "platform/desktop.h"
#include "provenance/provenance.h"
#include "usage/usage.h"
#include "version/version.h"

namespace gui {
namespace {

constexpr const char* kNotRunning = "Server laeuft nicht -- bitte erst im Server-Tab starten";
constexpr int kDefaultSide = 1024;

// Stands in for the size in the record only: 0 or -5 gives 1024, 768 stays 768. The request to the
// server keeps the page's own value.
int sideOr1024(int v) {
  return v <= 0 ? kDefaultSide : v;
}

// Cuts off rather than rounds: 1999999 ns gives 1.
long long millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// decodePrefix decodes standard base64 up to its first fault: whole groups
// of four, the last one possibly padded.
std::string decodePrefix(std::string_view text) {
  // A text without a fault is done here; the scan below is only for a damaged one.
  if (auto all = base::Base64Decode(text, true)) return std::move(*all);
  // end is the length of the good part and grows by whole groups. For "QUJDRA==xx" it takes "QUJD"
  // and "RA==", stops at 8 and yields "ABCD". A tail of fewer than four characters is dropped.
  size_t end = 0;
  while (end + 4 <= text.size()) {
    std::string_view g = text.substr(end, 4);
    bool plain = std::all_of(g.begin(), g.end(), isBase64Char);
    bool padded = isBase64Char(g[0]) && isBase64Char(g[1]) &&
                  ((g[2] == '=' && g[3] == '=') || (isBase64Char(g[2]) && g[3] == '='));
    if (!plain && !padded) break;
    end += 4;
    // Padding closes the data. Taking further groups would put '=' in the middle, and the final
    // decode would lose everything.
    if (padded) break;
  }
  return base::Base64Decode(text.substr(0, end)).value_or(std::string());
}

}  // namespace

// ---- records

void ReadFields(base::JsonReader& r, GenerateRequest& v) {
  r.Field("prompt", v.prompt);
  r.Field("steps", v.steps);
  r.Field("seed", v.seed);
  r.Field("width", v.width);
  r.Field("height", v.height);
  r.Field("negativePrompt", v.negativePrompt);
  r.Field("layout", v.layout);
  r.Field("images", v.images);
  r.Field("imageNames", v.imageNames);
  r.Field("lang", v.lang);
}

base::Json ToJSON(const GenerateResult& v) {
  base::Json j = base::Json::object();
  j["b64"] = v.b64;
  j["elapsedMs"] = v.elapsedMs;
  j["bytes"] = v.bytes;
  j["cancelled"] = v.cancelled;
  j["seed"] = v.seed;
  j["savedPath"] = v.savedPath;
  j["usage"] = v.usage;
  base::PutOmit(j, "saveError", v.saveError);
  return j;
}

base::Json ToJSON(const SourceFile& v) {
  return base::Json{{"name", v.name}, {"url", v.url}};
}

// ---- the job slot

generateState::Registration::Registration(Registration&& o) noexcept
    : slot_(std::exchange(o.slot_, nullptr)), id_(o.id_), source_(std::move(o.source_)) {}

// A moved-from registration has no slot, so only the last holder releases the job.
generateState::Registration::~Registration() {
  if (slot_ != nullptr) slot_->end(id_, source_);
}

// The older job is only signalled, not waited for, and may still be winding down when the new one
// starts. Its later end must not touch the slot: with A as 1 and B as 2, end(1) sees current_ 2
// and returns, end(2) clears.
generateState::Registration generateState::begin() {
  base::MutexLock lock(&mu_);
  // request_stop runs the token's callbacks on this thread while mu_ is held, so such a callback
  // must not call back into this object.
  if (stop_) stop_->request_stop();
  std::stop_source fresh;
  // A copy shares its stop state with the source moved into the registration, which is how cancel
  // reaches the job's token.
  stop_ = fresh;
  // Ids begin at 1, which keeps 0 free to mean idle.
  current_ = ++next_;
  return Registration(this, current_, std::move(fresh));
}

// The slot counts as idle at once, even while the job is still returning. That job's own end then
// finds 0 instead of its id and changes nothing.
void generateState::cancel() {
  base::MutexLock lock(&mu_);
  if (stop_) stop_->request_stop();
  stop_.reset();
  current_ = 0;
}

bool generateState::busy() const {
  base::MutexLock lock(&mu_);
  return current_ != 0;
}

void generateState::end(uint64_t id, std::stop_source& source) {
  base::MutexLock lock(&mu_);
  // Stops the token for a superseded job too; a repeated request has no effect.
  source.request_stop();
  if (current_ != id) return;  // superseded: the slot is the newer job's
  stop_.reset();
  current_ = 0;
}

// ---- source pictures

std::vector<imagerecord::Source> recordSources(const GenerateRequest& req) {
  std::vector<imagerecord::Source> out;
  for (size_t i = 0; i < req.images.size(); i++) {
    imagerecord::Source s;
    const std::string& url = req.images[i];
    if (size_t comma = url.find(','); comma != std::string::npos) s.Data = decodePrefix(url.substr(comma + 1));
    if (i < req.imageNames.size()) s.Name = req.imageNames[i];
    // An entry goes in even when its data or name is empty, so the sources keep the positions of
    // the request's images.
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<SourceFile> readSource(const std::string& path) {
  SourceFile f;
  f.name = fs::path(path).filename().string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved first, because building the message may change errno.
    int e = errno;
    return base::Error("stat " + path + ": " + base::ErrnoText(e),
                       e == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Generic);
  }
  auto tooBig = [&] { return base::Errorf("{}: kein Bild oder zu gross", f.name); };
  // Checked before reading, so a folder or pipe is never opened and a huge file never loaded. The
  // limit itself is allowed: 104857600 bytes pass, one more does not.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxSourceBytes) return tooBig();
  auto data = base::ReadFile(path);
  if (!data) return data.error();
  if (static_cast<int64_t>(data->size()) > kMaxSourceBytes) return tooBig();  // it grew after the lookup
  std::string_view type = http::SniffContentType(*data);
  if (!base::StartsWith(type, "image/")) return base::Errorf("{}: kein Bild", f.name);
  // Base64 turns 3 bytes into 4 characters, so a file at the limit becomes about 140 million
  // characters of text.
  f.url = "data:" + std::string(type) + ";base64," + base::Base64Encode(*data);
  return f;
}

void App::FilesDropped(const std::vector<std::string>& paths) {
  base::Json list = base::Json::array();
  for (const std::string& p : paths) {
    auto f = readSource(p);
    if (!f) {
      base::LogWarn("dropped file ignored", {{"err", f.error().message()}});
      // A refused file keeps its place with an empty url, so the page gets one entry per dropped
      // path, in order, and can name the ones that failed.
      list.push_back(ToJSON(SourceFile{fs::path(p).filename().string(), ""}));
      continue;
    }
    list.push_back(ToJSON(*f));
  }
  emit("images:dropped", list);
}

bool App::PhotosAvailable() {
  return false;
}

base::Result<std::vector<SourceFile>> App::PickPhotos(int limit) {
  fs::path tmp = fs::temp_directory_path() / "velksd-photos-XXXXXX";
  std::string pattern = tmp.string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::Error("mkdtemp " + tmp.string() + ": " + base::ErrnoText(errno));
  // This desktop has no photo library to pick from: the picker answers as
  // on the platforms without one.
  (void)limit;
  std::error_code ec;
  fs::remove_all(pattern, ec);
  return base::Error("photos: not supported on this platform");
}

base::Status App::RevealFile(const std::string& path) {
  if (path.empty()) return base::Error("kein Pfad angegeben", base::ErrorKind::Invalid);
  return platform::RevealInFileManager(path);
}

// ---- GenerateImage

openaiclient::ImageRequest imageRequestOf(const GenerateRequest& req) {
  openaiclient::ImageRequest ir;
  ir.Prompt = req.prompt;
  ir.Steps = req.steps;
  ir.Seed = req.seed;
  // Sizes and steps go out unchanged, zero or negative included; their defaults are not applied
  // here.
  ir.Width = req.width;
  ir.Height = req.height;
  ir.NegativePrompt = req.negativePrompt;
  ir.Layout = req.layout;
  ir.Images = req.images;
  ir.Client = "gui";
  return ir;
}

// Three outcomes: undecodable text gives no bytes, a failed marking gives the decoded bytes
// unmarked, and success gives marked bytes. The caller can save in the last two.
markedMedia markMedia(std::string b64, const provenance::Info& info, std::string_view kind) {
  markedMedia out;
  out.bytes = base::Base64Decode(b64, true);
  const std::string warning = std::string(kind) + " not marked as AI-generated";
  if (!out.bytes) {
    base::LogWarn(warning, {{"err", "illegal base64 data"}});
  } else if (provenance::Marked m = provenance::Mark(*out.bytes, info); m.error) {
    base::LogWarn(warning, {{"err", m.error->message()}});
  } else {
    out.bytes = std::move(m.data);
    // Encoded again from the marked bytes, so the page shows exactly what is saved.
    b64 = base::Base64Encode(*out.bytes);
  }
  out.b64 = std::move(b64);
  return out;
}

void noteSaveFailure(const base::Status& saved, std::string_view kind, std::string& saveError) {
  if (saved) return;
  base::LogWarn(std::string(kind) + " not saved", {{"err", saved.error().message()}});
  saveError = saved.error().message();
}

base::Result<GenerateResult> App::GenerateImage(const GenerateRequest& req) {
  OwnServer own = ownServer();
  const int port = own.request.port > 0 ? static_cast<int>(own.request.port) : netaddr::kDefaultPort;
  // The panel's own server is trusted to come up; any other must answer now.
  if (!own.running && !proxyModel(port).OK) return base::Error(kNotRunning);

  // Held until the function returns, so the slot stays busy through marking and saving. The token
  // goes only to Generate: a cancel after that no longer discards the picture.
  generateState::Registration job = generate_.begin();
  usage::Watch watch(std::chrono::seconds(1), watchUsage());

  openaiclient::Generated got =
      openaiclient::Generate(job.token(), fmt::format("http://127.0.0.1:{}", port), imageRequestOf(req));
  // Stopped before marking and saving, so the peak covers the generation alone.
  const usage::Peak peak = watch.Stop();

  GenerateResult res;
  if (!got.status) {
    // A cancellation is a result, not an error: the page gets cancelled and the elapsed time.
    // Every other failure goes back as the error.
    if (!got.status.error().Is(base::ErrorKind::Canceled)) return got.status.error();
    res.cancelled = true;
    res.elapsedMs = millis(got.image.Elapsed);
    return res;
  }
  res.b64 = std::move(got.image.B64);
  res.elapsedMs = millis(got.image.Elapsed);
  res.bytes = static_cast<long long>(got.image.Length);
  // The server's seed wins when it names one: asked 0 and answered 42 gives 42, asked 7 and
  // answered 0 gives 7. If both are 0, it stays 0.
  res.seed = got.image.Seed != 0 ? got.image.Seed : req.seed;
  res.usage = usage::Text(peak, req.lang);

  std::string model = own.request.modelId;
  std::string profile = own.request.profileId;
  if (model.empty()) {
    // No server started from here in this run: the settings name what the
    // user last chose.
    if (auto s = GetSettings()) {
      // If the settings cannot be read, both names stay empty and the finished picture is still
      // delivered.
      model = s->ActiveModel;
      profile = s->ActiveProfile;
    }
  }

  markedMedia media = markMedia(std::move(res.b64), {model, version::Version, !req.images.empty()}, "image");
  res.b64 = std::move(media.b64);
  // Preset for media that did not decode: Save is then skipped, and this text reaches the page as
  // saveError.
  base::Status saved = base::Error("illegal base64 data");
  if (media.bytes) {
    imagerecord::GenerationRecord rec;
    // With a layout its caption stands for the prompt, as the layout replaces the prompt in the
    // request.
    rec.PromptText = req.layout ? req.layout->summary.caption : req.prompt;
    rec.UsedModel = model;
    rec.UsedProfile = profile;
    rec.PixelWidth = sideOr1024(req.width);
    rec.PixelHeight = sideOr1024(req.height);
    rec.StepCount = std::max(req.steps, 0);
    rec.UsedSeed = res.seed;
    rec.ComputeTime = got.image.Elapsed;
    rec.CreatedTime = imagerecord::LocalTime::Now();
    rec.AppVersion = version::Version;
    rec.PeakUsage = res.usage;
    rec.NegativeText = req.negativePrompt;
    rec.SourceImages = recordSources(req);
    if (req.layout) rec.LayoutJSON = base::WriteJSON(layout::ToJson(*req.layout), base::WriteOptions{2, true});
    imagerecord::Saved s = imagerecord::Save(outputDir(), *media.bytes, req.lang, rec);
    res.savedPath = s.path.string();
    saved = s.status;
  }
  // A failed save does not fail the call, so the page still gets the picture along with saveError.
  noteSaveFailure(saved, "image", res.saveError);
  return res;
}

// Only signals and does not wait; the running GenerateImage returns by itself once Generate
// reports the cancellation.
void App::CancelGenerate() {
  generate_.cancel();
}

}  // namespace gui
