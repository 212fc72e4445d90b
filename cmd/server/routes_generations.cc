// POST /v1/images/generations: one txt2img call of the engine per request,
// every returned PNG marked, archived and answered as base64 or file URL.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "api_error.h"
#include "base/codec.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine_http.h"
#include "http/client.h"
#include "http/server.h"
#include "imagerecord/record.h"
#include "openaiclient/errortext.h"
#include "provenance/provenance.h"
#include "routes.h"
#include "routes_images.h"
#include "source_images.h"
#include "version/version.h"

namespace server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void ReadFields(base::JsonReader& r, OpenAIRequest& v) {
  r.Field("model", v.model);
  r.Field("prompt", v.prompt);
  r.Field("n", v.n);
  r.Field("size", v.size);
  r.Field("response_format", v.response_format);
  r.Field("quality", v.quality);
  r.Field("style", v.style);
  r.Field("user", v.user);
  r.Field("steps", v.steps);
  r.Field("seed", v.seed);
  r.Field("cfg_scale", v.cfg_scale);
  r.Field("sampling_method", v.sampling_method);
  r.Field("negative_prompt", v.negative_prompt);
  r.Field("layout", v.layout);
  r.Field("images", v.images);
  r.Field("keep_alive", v.keep_alive);
}

base::Json ToJSON(const OpenAIRequest& v) {
  base::Json j = base::Json::object();
  base::PutOmit(j, "model", v.model);
  base::PutOmit(j, "prompt", v.prompt);
  base::PutOmit(j, "n", v.n);
  base::PutOmit(j, "size", v.size);
  base::PutOmit(j, "response_format", v.response_format);
  base::PutOmit(j, "quality", v.quality);
  base::PutOmit(j, "style", v.style);
  base::PutOmit(j, "user", v.user);
  base::PutOmit(j, "steps", v.steps);
  base::PutOmit(j, "seed", v.seed);
  base::PutOmitFloat(j, "cfg_scale", v.cfg_scale);
  base::PutOmit(j, "sampling_method", v.sampling_method);
  base::PutOmit(j, "negative_prompt", v.negative_prompt);
  if (v.layout) base::Put(j, "layout", layout::ToJson(*v.layout));
  if (v.keep_alive) base::Put(j, "keep_alive", *v.keep_alive);
  return j;
}

namespace {

// withStringList appends a member holding a list of texts to a JSON object
// text; base64 images go in without a round trip through Json.
// at, when given, gets where each item's text stands in the result, for
// items that went in verbatim (npos for one that needed escapes).
std::string withStringList(std::string object, std::string_view key, const std::vector<std::string_view>& items,
                           std::vector<size_t>* at = nullptr) {
  if (items.empty() || object.size() < 2 || object.back() != '}') return object;
  size_t total = 0;
  for (std::string_view s : items)
    total += s.size() + 3;
  object.pop_back();
  object.reserve(object.size() + key.size() + total + 8);
  if (object.size() > 1) object += ',';
  base::AppendJSONString(object, key);
  object += ":[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) object += ',';
    if (at != nullptr) at->push_back(base::PlainJSONText(items[i]) ? object.size() + 1 : std::string::npos);
    base::AppendJSONString(object, items[i]);
  }
  object += "]}";
  return object;
}

}  // namespace

std::string encodeOpenAIRequest(const OpenAIRequest& v) {
  std::vector<std::string_view> images(v.images.begin(), v.images.end());
  return withStringList(base::WriteJSON(ToJSON(v)), "images", images);
}

base::Status decodeOpenAIRequest(std::string_view body, OpenAIRequest& out) {
  auto doc = base::ParseJSONLarge(body);
  if (!doc) return doc.error();
  if (doc->is_null()) return base::Ok();
  if (doc->is_object()) {
    // The source images are the bulk of an edit: move them instead of
    // copying them out of the document.
    base::JsonReader probe(*doc, "");
    auto* images = const_cast<base::Json*>(probe.Find("images"));
    if (images != nullptr && images->is_array() &&
        std::all_of(images->begin(), images->end(), [](const base::Json& e) { return e.is_string(); })) {
      out.images.clear();
      for (auto& e : *images)
        out.images.push_back(std::move(e.get_ref<std::string&>()));
      *images = nullptr;
    }
  }
  return base::DecodeRecord(*doc, out, "OpenAIRequest");
}

base::Result<std::pair<int, int>> parseSize(std::string_view text) {
  auto bad = [text] {
    return base::Error(
        "size " + base::Quote(text) +
            " ist ungueltig -- erwartet wird BREITExHOEHE in Pixeln (64 bis 8192), z. B. 1024x1024, oder auto",
        base::ErrorKind::Invalid);
  };
  std::string s = base::ToLower(base::TrimSpace(text));
  size_t x = s.find('x');
  if (x == std::string::npos) return bad();
  long long w = 0, h = 0;
  if (!base::ParseInt64(std::string_view(s).substr(0, x), w) ||
      !base::ParseInt64(std::string_view(s).substr(x + 1), h)) {
    return bad();
  }
  if (w < 64 || w > 8192 || h < 64 || h > 8192) return bad();
  return std::pair<int, int>{static_cast<int>(w), static_cast<int>(h)};
}

long long stepsFromQuality(std::string_view quality, const std::map<std::string, long long>* table) {
  static const std::map<std::string, long long> builtIn = {
      {"hd", 20}, {"high", 16}, {"medium", 8}, {"standard", 8}, {"low", 4}};
  const auto& t = table != nullptr ? *table : builtIn;
  auto it = t.find(base::ToLower(quality));
  return it == t.end() ? 0 : it->second;
}

std::string modelDefault(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == flag) return i + 1 < args.size() ? args[i + 1] : std::string();
  }
  return {};
}

long long modelDefaultInt(const std::vector<std::string>& args, std::string_view flag) {
  long long v = 0;
  return base::ParseInt64(modelDefault(args, flag), v) ? v : 0;
}

double modelDefaultFloat(const std::vector<std::string>& args, std::string_view flag) {
  double v = 0;
  return base::ParseFloat64(modelDefault(args, flag), v) ? v : 0;
}

base::Result<std::string> resolvePrompt(const config::Model& model, int width, int height, const OpenAIRequest& req) {
  if (!req.layout) return req.prompt;
  if (!model.Layout) {
    return base::Error("Modell " + base::Quote(model.ID) + " versteht keine Layouts -- dafuer MOSS-Image starten",
                       base::ErrorKind::Invalid);
  }
  if (!base::TrimSpace(req.prompt).empty()) {
    return base::Error("prompt und layout schliessen sich aus -- die Szene gehoert in layout.summary.caption",
                       base::ErrorKind::Invalid);
  }
  return req.layout->Compile(width, height);
}

base::Status checkImageCount(long long n) {
  if (n <= kMaxImagesPerRequest) return base::Ok();
  return base::Error(fmt::format("n={} ist zu viel -- hoechstens {} Bilder je Auftrag", n, kMaxImagesPerRequest),
                     base::ErrorKind::Invalid);
}

long long randomSeed() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<long long>(1, 2147483647)(rng);
}

namespace {

// jsonPieces is a JSON answer built from small texts and large strings that
// are sent as they are, without joining them into one body.
class jsonPieces {
 public:
  void text(std::string_view t) { cur_ += t; }
  // string adds a JSON string; a plain one (base64) is kept apart unchanged.
  void string(std::string s) {
    if (s.size() < 4096 || !base::PlainJSONText(s)) return base::AppendJSONString(cur_, s);
    cur_ += '"';
    flush();
    size_ += s.size();
    parts_.push_back(std::move(s));
    cur_ += '"';
  }

  void Send(http::ResponseWriter& w) && {
    flush();
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(size_));
    w.WriteHead(200);
    for (std::string& p : parts_) {
      if (!w.Write(p)) return;  // the client went away
      base::FreeString(p);
    }
  }

 private:
  void flush() {
    if (cur_.empty()) return;
    size_ += cur_.size();
    parts_.push_back(std::move(cur_));
    cur_.clear();
  }

  std::vector<std::string> parts_;
  std::string cur_;
  size_t size_ = 0;
};

// engineAnswer is what the route reads of the engine's answer: the texts of
// `images` (other members are ignored), as views into the answer's body, so
// megabytes of base64 are not copied before they are decoded.
struct engineAnswer {
  base::LargeJSON doc;
  std::vector<std::string_view> images;
};

base::Result<engineAnswer> engineImages(std::string_view body) {
  auto doc = base::LargeJSON::Parse(body);
  if (!doc) return doc.error();
  engineAnswer out{std::move(*doc), {}};
  if (!out.doc.doc().is_object()) return base::Error("sd-server answer is no JSON object");
  base::JsonReader r(out.doc.doc(), "");
  const base::Json* images = r.Find("images");
  if (images == nullptr || images->is_null()) return out;
  if (!images->is_array()) return base::Error("images is no list");
  for (const auto& e : *images) {
    auto text = out.doc.Text(e);
    if (!text) return base::Error("images holds a value that is no text");
    out.images.push_back(*text);
  }
  return out;
}

// fetch is http::Do with the answer's buffer sized from its Content-Length,
// so a body of many megabytes is not copied as it grows.
base::Result<http::Response> fetch(const http::Request& call) {
  std::string body;
  http::BodySink sink;
  sink.OnResponse = [&body](const http::Response& head) {
    int64_t n = head.ContentLength();
    if (n > 0 && n <= static_cast<int64_t>(kMaxImageBody) * 4) body.reserve(static_cast<size_t>(n));
    return base::Ok();
  };
  sink.OnData = [&body](std::string_view piece) {
    body.append(piece);
    return base::Ok();
  };
  auto resp = http::Stream(call, sink);
  if (resp) resp->Body = std::move(body);
  return resp;
}

// What the handler reads once when it is built, shared read-only by every
// request.
struct generations {
  engine::EngineLike& engine;
  config::Model model;
  fs::path outputDir;
  RequestLog* log;
  RequestArchive* archive;
  long long defaultSteps;
  double defaultCfg;
  std::string defaultSampler;
};

// writeURLFile keeps a marked PNG in the output folder for url mode. Writing
// failures are not the client's problem: the URL is given all the same.
std::string writeURLFile(const fs::path& dir, std::string_view png) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path path;
  // Two images named in the same nanosecond must not overwrite each other.
  for (int attempt = 0; attempt < 1000; attempt++, ns++) {
    path = abs / fmt::format("openai_{}.png", ns);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd >= 0) {
      if (!base::WriteAll(fd, png)) ::unlink(path.c_str());
      ::close(fd);
    }
    break;
  }
  return "file://" + path.string();
}

std::string sdServerBody(const std::string& prompt, const OpenAIRequest& r, int width, int height, long long batch,
                         long long steps, double cfg, const std::string& sampler, const SourceImages& sources,
                         std::vector<size_t>* at) {
  base::Json j = base::Json::object();
  base::Put(j, "prompt", prompt);
  base::Put(j, "width", width);
  base::Put(j, "height", height);
  base::PutOmit(j, "steps", steps);
  base::PutOmit(j, "batch_size", batch);
  base::PutOmit(j, "seed", r.seed);
  base::PutOmitFloat(j, "cfg_scale", cfg);
  base::PutOmit(j, "sampler_name", sampler);
  base::PutOmit(j, "negative_prompt", r.negative_prompt);
  return withStringList(base::WriteJSON(j), "extra_images", sources.base64, at);
}

// markImage marks one image of the engine's answer: b64 gets the text to
// answer (the engine's own when marking fails), png the image's bytes for the
// archive and url mode.
void markImage(std::string_view img, const provenance::Info& info, std::string& b64, std::string& png) {
  // Decoded once: the PNG bytes serve the mark, the archive and url mode.
  std::optional<std::string> raw = base::Base64Decode(img, true);
  if (!raw) {
    provenance::Marked m = provenance::MarkBase64(img, info);  // gives the decoding error
    base::Logf("KI-Vermerk fehlt: {}", m.error ? m.error->message() : std::string());
    b64 = std::move(m.data);
    return;
  }
  provenance::Marked m = provenance::Mark(*raw, info);
  if (m.error) {
    base::Logf("KI-Vermerk fehlt: {}", m.error->message());
    b64 = std::string(img);
  } else {
    b64 = base::Base64Encode(m.data);
  }
  png = std::move(m.data);
}

// forEachImage runs fn for 0..n-1, on a few threads when there are several
// images: each image of a batch costs some milliseconds to mark.
void forEachImage(size_t n, const std::function<void(size_t)>& fn) {
  size_t workers = std::min<size_t>({n, std::max(1u, std::thread::hardware_concurrency() / 2), 8});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < n;)
      fn(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t k = 1; k < workers; k++)
    helpers.emplace_back(work);
  work();
}  // the helpers are joined here

// choice is a settled parameter and where it came from, for the log line.
template <typename T>
struct choice {
  T value{};
  const char* from = "";
};

// firstSet gives the first candidate that is set (neither zero nor empty),
// in the order given: the request's value, then what the model says; none
// names the source when no candidate is set, and the engine's own default
// applies.
template <typename T>
choice<T> firstSet(std::initializer_list<choice<T>> candidates, const char* none) {
  for (const choice<T>& c : candidates) {
    if (c.value != T{}) return c;
  }
  return {T{}, none};
}

// readRequest reads the body of a POST; what it refuses is not logged.
std::optional<OpenAIRequest> readRequest(http::ServerRequest& req, http::ResponseWriter& res) {
  if (req.Method != "POST") {
    writeAPIError(res, 405, "Method not allowed");
    return std::nullopt;
  }
  // A body over the front's reading limit was never read.
  if (req.BodyTooLarge) {
    writeAPIError(res, 413, fmt::format("Auftrag ist groesser als {} MB", kMaxImageBody >> 20));
    return std::nullopt;
  }
  OpenAIRequest r;
  bool decoded = decodeOpenAIRequest(req.Body, r).has_value();
  // The request's texts are decoded: the body is not needed any more.
  base::FreeString(req.Body);
  if (!decoded) {
    writeAPIError(res, 400, "Invalid request body");
    return std::nullopt;
  }
  // The engine takes a negative seed as "random" and would not report which
  // one it drew; drawing it here keeps the reported seeds true.
  if (r.seed <= 0) r.seed = randomSeed();
  return r;
}

// generation is one request from the moment its body was read, through its
// steps: settle, acquire, callEngine, archive, answer. A step that fails has
// answered the client and gives false. Whatever the outcome, the engine is
// released and the request-log line written when it ends, in that order.
class generation {
 public:
  generation(const generations& g, http::ServerRequest& req, OpenAIRequest r) : g_(g), req_(req), r_(std::move(r)) {
    entry_.At = std::chrono::system_clock::now();
    entry_.Remote = peerAddress(req);
    entry_.Seed = r_.seed;
    entry_.Prompt = r_.prompt;
    base::Logf("openai-in:  prompt={} size={} n={} quality={} steps={} seed={} cfg={:.2f} sampler={}",
               base::Quote(base::Shorten(r_.prompt, 60)), base::Quote(r_.size), r_.n, base::Quote(r_.quality), r_.steps,
               r_.seed, r_.cfg_scale, base::Quote(r_.sampling_method));
  }
  ~generation() {
    if (acquired_) g_.engine.Release(keep_.value, keep_.given);
    entry_.Duration = Clock::now() - start_;
    if (g_.log != nullptr) g_.log->write(entry_);
  }
  generation(const generation&) = delete;
  generation& operator=(const generation&) = delete;

  // settle refuses what the model cannot do and settles everything the
  // engine is sent, each parameter once.
  bool settle(http::ResponseWriter& res) {
    if (g_.model.Video) {
      return fail(res, 400, g_.model.Name + " erzeugt Videos, keine Bilder -- im Server-Tab ein Bildmodell starten");
    }
    if (auto st = checkImageCount(r_.n); !st) return fail(res, 400, st.error().message());
    auto sources = editImages(g_.model, r_.images, r_.layout.has_value(), r_.prompt);
    if (!sources) return fail(res, 400, sources.error().message());
    sources_ = std::move(*sources);
    if (!sources_.base64.empty()) std::tie(width_, height_) = editSize(sources_.width, sources_.height);
    if (!r_.size.empty() && r_.size != "auto") {
      auto size = parseSize(r_.size);
      if (!size) return fail(res, 400, size.error().message());
      std::tie(width_, height_) = *size;
    }
    entry_.Width = width_;
    entry_.Height = height_;

    auto prompt = resolvePrompt(g_.model, width_, height_, r_);
    if (!prompt) return fail(res, 400, prompt.error().message());
    prompt_ = std::move(*prompt);
    entry_.Prompt = prompt_;

    const auto* table = g_.model.QualitySteps ? &*g_.model.QualitySteps : nullptr;
    steps_ = firstSet<long long>({{r_.steps, "request"},
                                  {stepsFromQuality(r_.quality, table), "quality"},
                                  {g_.defaultSteps, "model.default_args"}},
                                 "(none, sd-server default)");
    cfg_ = firstSet<double>({{r_.cfg_scale, "request"}, {g_.defaultCfg, "model.default_args"}},
                            "(none, sd-server default 7.0!)");
    sampler_ = firstSet<std::string>({{r_.sampling_method, "request"}, {g_.defaultSampler, "model.default_args"}},
                                     "(none, sd-server default)");
    batch_ = std::max(r_.n, 1LL);
    base::Logf(
        "openai-out: prompt={} neg={} images={} size={}x{} batch={} steps={} ({}) cfg={:.2f} ({}) sampler={} ({}) "
        "seed={}",
        base::Quote(base::Shorten(prompt_, 60)), base::Quote(base::Shorten(r_.negative_prompt, 40)),
        sources_.base64.size(), width_, height_, batch_, steps_.value, steps_.from, cfg_.value, cfg_.from,
        base::Quote(sampler_.value), sampler_.from, r_.seed);
    entry_.Steps = steps_.value;

    if (r_.keep_alive) {
      auto k = engine::ParseKeepAlive(r_.keep_alive->dump());
      if (!k) return fail(res, 400, k.error().message());
      keep_ = *k;
    }
    return true;
  }

  // acquire waits for the engine, loading the model when it is unloaded. A
  // client that hung up before its turn gives it up without loading it.
  bool acquire(http::ResponseWriter& res) {
    auto acq = acquireFor(g_.engine, req_.Stop);
    if (!acq) {
      return fail(res, 503, "Engine not available: " + acq.error().message(),
                  "Fehler: Engine nicht verfuegbar: " + acq.error().message());
    }
    acquired_ = true;
    url_ = acq->url;
    if (acq->loadTime.count() > 0) {
      loadNote_ = fmt::format(" (Modell geladen in {:.1f} s)", std::chrono::duration<double>(acq->loadTime).count());
    }
    return true;
  }

  // callEngine runs one txt2img call and marks every image it returns.
  bool callEngine(http::ResponseWriter& res) {
    std::vector<size_t> sourcesAt;
    call_.Method = "POST";
    call_.URL = url_ + "/sdapi/v1/txt2img";
    call_.Header.Set("Content-Type", "application/json");
    call_.Body = sdServerBody(prompt_, r_, width_, height_, batch_, steps_.value, cfg_.value, sampler_.value, sources_,
                              &sourcesAt);
    // The source images stand in the engine's body as they are: read them
    // from there, so that the request's own copies go before the answer comes.
    if (std::find(sourcesAt.begin(), sourcesAt.end(), std::string::npos) == sourcesAt.end()) {
      for (size_t i = 0; i < sourcesAt.size(); i++)
        sources_.base64[i] = std::string_view(call_.Body).substr(sourcesAt[i], sources_.base64[i].size());
      for (std::string& img : r_.images)
        base::FreeString(img);
    }
    call_.FollowRedirects = false;
    auto t0 = Clock::now();
    // No time-out and no cancellation: the engine's work runs to its end.
    auto resp = fetch(call_);
    if (!resp) {
      return fail(res, 500, "Failed to contact sd-server: " + resp.error().message(),
                  "Fehler: sd-server nicht erreichbar: " + resp.error().message());
    }
    if (resp->Status != 200) {
      return fail(res, resp->Status, "sd-server: " + openaiclient::ErrorText(resp->Body),
                  fmt::format("Fehler: sd-server {}: {}", resp->Status, base::Shorten(resp->Body, 200)));
    }
    {
      auto answer = engineImages(resp->Body);
      if (!answer)
        return fail(res, 500, "Failed to decode sd-server response", "Fehler: Antwort von sd-server unlesbar");
      created_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      const std::vector<std::string_view>& images = answer->images;
      provenance::Info info{g_.model.ID, version::Version, !sources_.base64.empty()};
      marked_.resize(images.size());
      pngs_.resize(images.size());
      forEachImage(images.size(), [&](size_t i) { markImage(images[i], info, marked_[i], pngs_[i]); });
    }
    base::FreeString(resp->Body);  // the engine's answer is not needed any more
    elapsed_ = Clock::now() - t0;
    return true;
  }

  // archive keeps the request and its images when the settings ask for it;
  // it gives the saved file of each image, empty where none was saved.
  std::vector<std::string> archive() {
    std::vector<std::string> paths(marked_.size());
    if (g_.archive != nullptr) {
      imagerecord::GenerationRecord rec;
      rec.PromptText = r_.layout ? r_.layout->summary.caption : prompt_;
      rec.UsedModel = g_.model.ID;
      rec.PixelWidth = width_;
      rec.PixelHeight = height_;
      rec.StepCount = static_cast<int>(std::clamp<long long>(steps_.value, INT_MIN, INT_MAX));
      rec.UsedSeed = r_.seed;
      rec.ComputeTime = std::chrono::duration_cast<base::Duration>(elapsed_);
      rec.NegativeText = r_.negative_prompt;
      for (std::string_view b64 : sources_.base64) {
        imagerecord::Source src;
        src.Data = base::Base64Decode(b64, true).value_or(std::string());
        rec.SourceImages.push_back(std::move(src));
      }
      if (r_.layout) {
        base::WriteOptions indent;
        indent.indent = 2;
        rec.LayoutJSON = base::WriteJSON(layout::ToJson(*r_.layout), indent);
      }
      paths = g_.archive->save(req_, pngs_, std::move(rec));
      paths.resize(marked_.size());
    }
    base::FreeString(call_.Body);  // the sources were read from it
    return paths;
  }

  // answer sends every image with its seed, as base64 or as a file URL.
  void answer(http::ResponseWriter& res, const std::vector<std::string>& paths) {
    bool urls = r_.response_format == "url";
    // The answer goes out piece by piece: the base64 images of a batch are
    // megabytes each, and joining them into one text would copy them again.
    jsonPieces out;
    out.text(fmt::format("{{\"created\":{},\"data\":", created_.count()));
    if (marked_.empty()) out.text("null");
    for (size_t i = 0; i < marked_.size(); i++) {
      out.text(i == 0 ? "[{" : ",{");
      bool first = true;
      if (urls) {
        std::string url =
            !paths[i].empty() ? "file://" + fs::absolute(paths[i]).string() : writeURLFile(g_.outputDir, pngs_[i]);
        out.text("\"url\":");
        out.string(url);
        first = false;
      } else if (!marked_[i].empty()) {
        out.text("\"b64_json\":");
        out.string(std::move(marked_[i]));
        first = false;
      }
      // Wrapping addition: a seed near the top of the range must not overflow.
      auto seed = static_cast<long long>(static_cast<unsigned long long>(r_.seed) + i);
      if (seed != 0) out.text(fmt::format("{}\"seed\":{}", first ? "" : ",", seed));
      out.text(i + 1 == marked_.size() ? "}]" : "}");
    }
    out.text("}\n");
    entry_.Result = (marked_.empty() ? "Fehler: sd-server lieferte kein Bild" : "ok") + loadNote_;
    std::move(out).Send(res);
  }

 private:
  // fail answers an error; the log line says result, else the message.
  bool fail(http::ResponseWriter& res, int status, const std::string& message, std::string result = {}) {
    entry_.Result = result.empty() ? "Fehler: " + std::string(base::TrimSpace(message)) : std::move(result);
    writeAPIError(res, status, message);
    return false;
  }

  const generations& g_;
  http::ServerRequest& req_;
  OpenAIRequest r_;
  RequestEntry entry_;
  Clock::time_point start_ = Clock::now();

  // settled
  SourceImages sources_;  // views into r_.images, later into call_.Body
  int width_ = 1024, height_ = 1024;
  std::string prompt_;
  choice<long long> steps_;
  choice<double> cfg_;
  choice<std::string> sampler_;
  long long batch_ = 1;
  engine::KeepAlive keep_;  // the keep time of the Release

  // with the engine
  bool acquired_ = false;
  std::string url_;
  std::string loadNote_;
  http::Request call_;               // kept until archived: the sources are read from its body
  std::vector<std::string> marked_;  // base64 to answer (the engine's own where marking failed)
  std::vector<std::string> pngs_;    // the marked images' bytes
  std::chrono::seconds created_{};
  Clock::duration elapsed_{};
};

void serve(const generations& g, http::ServerRequest& req, http::ResponseWriter& res) {
  if (applyCORS(req, res)) return;
  std::optional<OpenAIRequest> r = readRequest(req, res);
  if (!r) return;
  generation gen(g, req, std::move(*r));
  if (!gen.settle(res) || !gen.acquire(res) || !gen.callEngine(res)) return;
  std::vector<std::string> paths = gen.archive();
  gen.answer(res, paths);
}

}  // namespace

Handler handleOpenAIGenerations(engine::EngineLike& engine, const config::Model& model, std::filesystem::path outputDir,
                                RequestLog* log, RequestArchive* archive) {
  auto g = std::make_shared<const generations>(generations{
      engine, model, std::move(outputDir), log, archive, modelDefaultInt(model.DefaultArgs, "--steps"),
      modelDefaultFloat(model.DefaultArgs, "--cfg-scale"), modelDefault(model.DefaultArgs, "--sampling-method")});
  base::Logf("openai-handler ready: steps={} cfg={:.2f} sampler={} (from model.default_args=[{}])", g->defaultSteps,
             g->defaultCfg, base::Quote(g->defaultSampler), base::Join(model.DefaultArgs, " "));
  return [g](http::ServerRequest& req, http::ResponseWriter& w) { serve(*g, req, w); };
}

}  // namespace server
