// Stand-in for the engine's sd-server: same command line, start-up order,
// routes, answers and console lines, with knobs (FAKE_SD_*) that let tests
// make it slow, broken or crashing. See README.md.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "fake_common.h"

namespace {

using fake::JSON;
namespace fs = std::filesystem;

// Serves the engine's HTTP routes from one Engine object that the handler threads and a single job
// thread share. A request passes through dispatch to its route, which turns the body into a
// GenRequest. The synchronous routes generate while the client waits, whereas the native ones
// queue a Job that worker picks up and clients poll. Either way generateLocked makes the images,
// one generation at a time under genMu_, and jobsMu_ guards the queue and the job table. Video
// jobs get a WebM file built here byte by byte, unless a knob names a file to send instead.
long long unixNow() {
  return static_cast<long long>(std::time(nullptr));
}

// ---- samplers --------------------------------------------------------------

const std::vector<std::string> kSchedulers = {"discrete",   "karras",      "exponential", "ays",
                                              "gits",       "sgm_uniform", "simple",      "smoothstep",
                                              "kl_optimal", "lcm",         "bong_tangent"};

// ---- WebM ------------------------------------------------------------------

// One VP9 key frame of 64x64 grey pixels (27 bytes, made once with libvpx);
// repeating it gives a video that real decoders play frame by frame.
const unsigned char kVP9Frame[] = {0x82, 0x49, 0x83, 0x42, 0x00, 0x03, 0xf0, 0x03, 0xf6, 0x00, 0x38, 0x24, 0x1c, 0x18,
                                   0x4a, 0x00, 0x00, 0x30, 0x60, 0x00, 0x00, 0x13, 0xb8, 0x18, 0x00, 0x00, 0x00};

// EBML ids already carry their length marker, so they are written as they are, without leading
// zero bytes: 0xA3 takes one byte, 0x4286 two and 0x1A45DFA3 four. Zero bytes after the first
// non-zero one are kept.
std::string ebmlID(uint32_t id) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto b = static_cast<unsigned char>(id >> shift);
    if (b != 0 || !s.empty()) s += static_cast<char>(b);
  }
  return s;
}

// Writes n as an EBML size in the fewest bytes that fit, where w bytes carry 7 * w bits. The value
// with all bits set means "unknown size" in EBML, hence the - 1: 126 fits in one byte as FE, but
// 127 moves on to two bytes, 40 7F.
std::string ebmlSize(uint64_t n) {
  int w = 1;
  while (w < 8 && n >= (uint64_t{1} << (7 * w)) - 1)
    w++;
  std::string s(static_cast<size_t>(w), '\0');
  for (int i = w - 1; i >= 0; i--, n >>= 8)
    s[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
  // The position of the highest set bit in the first byte tells a reader how many bytes the size
  // takes: 0x80 for one, 0x40 for two, down to 0x01 for eight.
  s[0] = static_cast<char>(static_cast<unsigned char>(s[0]) | (0x80 >> (w - 1)));
  return s;
}

// Nested elements are built from the inside out: the data of a parent is the joined output of el
// for its children, so each size is known when it is written.
std::string el(uint32_t id, const std::string& data) {
  return ebmlID(id) + ebmlSize(data.size()) + data;
}

// Big-endian, in as few bytes as possible, with one zero byte for 0. A width pads on the left but
// never cuts: 1000 gives 03 E8, and with width 4 it gives 00 00 03 E8.
std::string uintBytes(uint64_t v, int width = 0) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  } while (v != 0);
  while (static_cast<int>(s.size()) < width)
    s.insert(s.begin(), '\0');
  return s;
}

// The bits go through an integer, so the result is big-endian whatever the byte order of the
// machine. The width of 8 keeps leading zero bytes, without which the element would have a length
// that no float has.
std::string floatBytes(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return uintBytes(bits, 8);
}

// MakeWebM builds EBML header + Segment(SeekHead, Void, Info, Tracks,
// Clusters, Cues): the layout common muxers write, with room after the
// SeekHead for later entries.
std::string MakeWebM(int frames, int fps) {
  frames = std::max(frames, 1);
  // fps divides below, and one of those divisions is unsigned, where a negative value would turn
  // into a huge one. With frames at 1 or more there is also at least one cluster.
  fps = std::max(fps, 1);
  std::string header = el(0x1A45DFA3, el(0x4286, uintBytes(1)) + el(0x42F7, uintBytes(1)) + el(0x42F2, uintBytes(4)) +
                                          el(0x42F3, uintBytes(8)) + el(0x4282, "webm") + el(0x4287, uintBytes(4)) +
                                          el(0x4285, uintBytes(2)));
  // Times are in milliseconds, and the duration keeps its fraction: 33 frames at 16 fps last
  // 2062.5.
  std::string info =
      el(0x1549A966, el(0x2AD7B1, uintBytes(1000000)) + el(0x4D80, "stable-diffusion.cpp") +
                         el(0x5741, "stable-diffusion.cpp") + el(0x4489, floatBytes(frames * 1000.0 / fps)));
  std::string video = el(0xB0, uintBytes(64)) + el(0xBA, uintBytes(64));
  std::string tracks =
      el(0x1654AE6B, el(0xAE, el(0xD7, uintBytes(1)) + el(0x73C5, uintBytes(1)) + el(0x83, uintBytes(1)) +
                                  el(0x86, "V_VP9") + el(0x23E383, uintBytes(1000000000ull / fps)) + el(0xE0, video)));
  // Clusters of at most 30 s, so block times fit their 16-bit field.
  std::vector<std::pair<long long, std::string>> clusters;
  for (int i = 0; i < frames; i++) {
    // The time is computed from the frame number and not added up, so rounding does not build up:
    // at 16 fps the frames start at 0, 62, 125 and 187 ms.
    long long t = static_cast<long long>(i) * 1000 / fps;
    // A block's time is relative to its cluster and stored as a signed 16-bit number, which ends
    // at 32767. At 1 fps the frames at 0 to 30 s share the first cluster and the one at 31 s opens
    // the second.
    if (clusters.empty() || t - clusters.back().first > 30000) clusters.push_back({t, ""});
    auto rel = static_cast<uint16_t>(t - clusters.back().first);
    // A simple block holds the track number 1 in EBML form, the two-byte relative time, the
    // key-frame flag and then the frame data.
    std::string block =
        "\x81" + uintBytes(rel, 2) + "\x80" + std::string(reinterpret_cast<const char*>(kVP9Frame), sizeof kVP9Frame);
    clusters.back().second += el(0xA3, block);
  }
  std::string clusterBytes;
  std::vector<std::pair<long long, size_t>> cuePoints;  // time, offset within clusterBytes
  for (auto& [t, blocks] : clusters) {
    // The offset is taken before the cluster is appended, so it points at the cluster's first
    // byte.
    cuePoints.push_back({t, clusterBytes.size()});
    clusterBytes += el(0x1F43B675, el(0xE7, uintBytes(static_cast<uint64_t>(t))) + blocks);
  }
  // SeekPositions have a fixed width so the SeekHead's length is known first.
  auto seek = [](uint32_t id, uint64_t pos) {
    // Four bytes hold positions below 4 GiB. A larger one would make uintBytes return more bytes,
    // and the length measured next would no longer be right.
    return el(0x4DBB, el(0x53AB, ebmlID(id)) + el(0x53AC, uintBytes(pos, 4)));
  };
  // Measured with zeros in place of the positions, which are not known yet because they depend on
  // this very length.
  size_t seekHeadLen = el(0x114D9B74, seek(0x1549A966, 0) + seek(0x1654AE6B, 0) + seek(0x1C53BB6B, 0)).size();
  // The 62 zero bytes plus one byte of id and one of size make a gap of 64 bytes.
  std::string voidEl = el(0xEC, std::string(62, '\0'));
  // Positions count from the first byte of the Segment's data, which is the start of the SeekHead,
  // and not from the start of the file. The sums must follow the order in which body is joined
  // below; moving a piece there means changing them too.
  uint64_t infoPos = seekHeadLen + voidEl.size();
  uint64_t tracksPos = infoPos + info.size();
  uint64_t clustersPos = tracksPos + tracks.size();
  uint64_t cuesPos = clustersPos + clusterBytes.size();
  std::string cueData;
  for (auto& [t, off] : cuePoints) {
    cueData += el(0xBB, el(0xB3, uintBytes(static_cast<uint64_t>(t))) +
                            el(0xB7, el(0xF7, uintBytes(1)) + el(0xF1, uintBytes(clustersPos + off))));
  }
  std::string seekHead =
      el(0x114D9B74, seek(0x1549A966, infoPos) + seek(0x1654AE6B, tracksPos) + seek(0x1C53BB6B, cuesPos));
  std::string body = seekHead + voidEl + info + tracks + clusterBytes + el(0x1C53BB6B, cueData);
  // The Segment's size always takes 8 bytes, as streaming muxers reserve it.
  std::string segment = ebmlID(0x18538067) + "\x01" + uintBytes(body.size(), 7) + body;
  return header + segment;
}

// ---- multipart -------------------------------------------------------------

struct Part {
  // The content is kept as raw bytes, since it can be an image. The flag below is true when the
  // part's header has a filename, even an empty one.
  std::string name, filename, contentType, content;
  bool isFile = false;
};

// The key must stand at the start or after a space or semicolon, so a search for "name" does not
// stop inside "filename=". The match is case-sensitive. A quoted value ends at the next quote with
// no handling of escapes, or runs to the end when that quote is missing. An absent key gives "".
std::string headerParam(const std::string& header, const std::string& key) {
  size_t p = 0;
  while ((p = header.find(key + "=", p)) != std::string::npos) {
    if (p == 0 || header[p - 1] == ' ' || header[p - 1] == ';') {
      p += key.size() + 1;
      if (p < header.size() && header[p] == '"') {
        size_t e = header.find('"', p + 1);
        return header.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
      }
      size_t e = header.find(';', p);
      return std::string(base::TrimSpace(header.substr(p, e == std::string::npos ? std::string::npos : e - p)));
    }
    p++;
  }
  return "";
}

// parseMultipart splits a multipart/form-data body; nullopt when malformed.
std::optional<std::vector<Part>> parseMultipart(const std::string& contentType, const std::string& body) {
  std::string boundary = headerParam(contentType, "boundary");
  if (boundary.empty()) return std::nullopt;
  std::string delim = "--" + boundary;
  // Text before the first delimiter is skipped.
  size_t pos = body.find(delim);
  if (pos == std::string::npos) return std::nullopt;
  std::vector<Part> parts;
  while (true) {
    // Each round starts with pos on a delimiter. After it, "--" ends the body and a line break
    // opens a part; anything else is malformed.
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return std::nullopt;
    Part part;
    for (auto& line : base::Split(body.substr(pos, headEnd - pos), "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = base::ToLower(line.substr(0, colon));
      std::string value(base::TrimSpace(line.substr(colon + 1)));
      if (key == "content-disposition") {
        part.name = headerParam(value, "name");
        part.filename = headerParam(value, "filename");
        part.isFile = value.find("filename=") != std::string::npos;
      } else if (key == "content-type") {
        part.contentType = value;
      }
    }
    size_t start = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter and not to the content, so binary
    // data is returned without extra bytes. A body that stops without a further delimiter is
    // refused as a whole.
    size_t next = body.find("\r\n" + delim, start);
    if (next == std::string::npos) return std::nullopt;
    part.content = body.substr(start, next - start);
    parts.push_back(std::move(part));
    // Skips just the line break, which leaves pos on the "--" of the delimiter as the next round
    // expects.
    pos = next + 2;
  }
}

// ---- generation ------------------------------------------------------------

struct GenRequest {
  std::string prompt, negative;
  int width = 512, height = 512;  // as asked, before alignment
  // A negative seed asks for a random one, which is drawn before the generation starts. Image i of
  // a batch uses the seed plus i.
  long long seed = 42;
  int steps = 20;
  int batch = 1;
  double cfg = 7.0;
  std::string sampler;  // engine name, "" = none resolved
  bool img2img = false;
  double strength = 0.75;
  int refImages = 0;
  bool metadata = true;
  bool video = false;
  int frames = 33;
  int fps = 16;
};

// The images are PNG bytes whatever output format was asked for. For a video the list stays empty.
struct GenResult {
  int width = 0, height = 0;  // aligned
  std::vector<std::string> images;
};

// A job goes from queued to generating and then to completed or failed, or from queued straight to
// cancelled. The table and the queue share it. Once it is queued, its status, times and results
// change only under jobsMu_, while the worker reads req without that lock, so req must stay as it
// is from then on.
struct Job {
  std::string id, kind;
  // Zero means the moment has not come yet, and clients see it as null.
  long long created = 0, started = 0, completed = 0;
  std::string status = "queued";
  JSON error;   // null until the end
  JSON result;  // null until the end
  GenRequest req;
  std::string outputFormat;
  // A steady clock measures how long ago the job ended, so a change of the system time cannot make
  // it expire early. The time shown to clients is the separate wall-clock field.
  std::chrono::steady_clock::time_point finishedAt;
};

// Handlers run on several threads at once next to the job thread. Where both locks are needed,
// genMu_ is taken before jobsMu_; taking them the other way round could deadlock with worker. The
// arguments, the model and the page are not changed once requests are served, so they are read
// without a lock.
class Engine {
 public:
  Engine(fake::Args args, fake::Model model, bool weightsLoaded)
      : args_(std::move(args)), model_(std::move(model)), weightsLoaded_(weightsLoaded) {}

  void Serve(const std::string& host, int port);

 private:
  // ---- answers ----
  static void json(httplib::Response& res, int status, const JSON& j) {
    res.status = status;
    // Text that is not valid UTF-8 gets replacement characters here, where the default handler
    // would throw while the answer is being written.
    res.set_content(j.dump(-1, ' ', false, JSON::error_handler_t::replace), "application/json");
  }
  static void error(httplib::Response& res, int status, const std::string& text) {
    json(res, status, JSON{{"error", text}});
  }

  void dispatch(const std::string& method, const httplib::Request& req, httplib::Response& res);
  void routeGet(const httplib::Request& req, httplib::Response& res);
  void routePost(const httplib::Request& req, httplib::Response& res, const std::string& contentType);
  void routeJob(const std::string& method, const std::string& path, httplib::Response& res);

  void sdapi(const httplib::Request& req, httplib::Response& res, bool img2img);
  void openaiGenerations(const httplib::Request& req, httplib::Response& res);
  void openaiEdits(const httplib::Request& req, httplib::Response& res, const std::string& contentType);
  void nativeJob(const httplib::Request& req, httplib::Response& res, bool video);

  GenRequest defaults() const;
  GenResult generate(GenRequest r);  // a synchronous request: waits for the generation lock
  GenResult generateLocked(const GenRequest& r) REQUIRES(genMu_);
  std::string parameters(const GenRequest& r, int w, int h) const;
  JSON capabilities() const;
  JSON jobJSON(const Job& j) const REQUIRES(jobsMu_);
  void worker();

  fake::Args args_;
  fake::Model model_;
  std::string html_ = "Stable Diffusion Server is running";

  base::Mutex genMu_;  // one generation at a time
  // True after an eager load or once the first generation has begun, so the loading of the weights
  // is simulated once per process.
  bool weightsLoaded_ GUARDED_BY(genMu_) = false;

  base::Mutex jobsMu_;
  base::CondVar jobsCv_;
  std::map<std::string, std::shared_ptr<Job>> jobs_ GUARDED_BY(jobsMu_);
  std::deque<std::shared_ptr<Job>> queue_ GUARDED_BY(jobsMu_);
  // Tells apart the ids of jobs created within the same second.
  unsigned counter_ GUARDED_BY(jobsMu_) = 0;

  // Atomic because handler threads can finish their answers at the same time.
  std::atomic<long long> answered_{0};
};

// Each generation route starts from these command-line values and then puts the request's own
// fields on top.
GenRequest Engine::defaults() const {
  GenRequest r;
  r.width = static_cast<int>(args_.Int("--width", 512));
  r.height = static_cast<int>(args_.Int("--height", 512));
  r.seed = args_.Int("--seed", 42);
  r.steps = static_cast<int>(args_.Int("--steps", 20));
  r.cfg = args_.Float("--cfg-scale", 7.0);
  r.sampler = fake::ResolveSampler(args_.Get("--sampling-method"));
  r.strength = args_.Float("--strength", 0.75);
  r.metadata = !args_.Flag("--disable-image-metadata");
  return r;
}

// The text goes into the PNG metadata and into the infotexts of the sdapi answer. The size is
// passed separately because the metadata takes the size the generation settled on, while sdapi
// passes the size as asked.
std::string Engine::parameters(const GenRequest& r, int w, int h) const {
  std::ostringstream s;
  s << r.prompt << "\n";
  if (!r.negative.empty()) s << "Negative prompt: " << r.negative << "\n";
  s << "Steps: " << r.steps << ", CFG scale: " << r.cfg << ", Seed: " << r.seed << ", Size: " << w << "x" << h
    << ", Model: " << fs::path(model_.path).filename().string()
    << ", Sampler: " << (r.sampler.empty() ? "default" : r.sampler) << ", Version: stable-diffusion.cpp, SDCPP: "
    << JSON{{"generator", "stable-diffusion.cpp"}, {"version", "master-827-97d2990+"}, {"commit", "97d29908"}}.dump();
  return s.str();
}

GenResult Engine::generateLocked(const GenRequest& r) {
  fake::Generation g;
  g.width = r.width;
  g.height = r.height;
  g.seed = r.seed;
  g.steps = r.steps;
  // A batch does not apply to video, which is simulated as a single generation.
  g.count = r.video ? 1 : r.batch;
  g.sampler = fake::SamplerTitle(r.sampler, model_.video || args_.Get("--model").empty());
  g.img2img = r.img2img;
  g.strength = r.strength;
  g.refImages = r.refImages;
  g.video = r.video;
  g.frames = r.frames;
  g.tae = !args_.Get("--taesd").empty();
  // Has to be read before the flag is set two lines below, or no generation would ever show the
  // loading.
  g.loadWeights = !weightsLoaded_;
  g.delayMs = fake::EnvInt("FAKE_SD_DELAY_MS", 0);
  weightsLoaded_ = true;
  GenResult out;
  // The callback runs for each image with its index and final size. The seed plus that index goes
  // into the encoding, so the images of a batch have different seeds.
  std::tie(out.width, out.height) = fake::RunGeneration(g, [&](int i, int w, int h) {
    if (!r.video) out.images.push_back(fake::EncodePNG(w, h, r.seed + i, r.metadata ? parameters(r, w, h) : ""));
  });
  return out;
}

// ---- routes ----------------------------------------------------------------

bool isGenerationRoute(const std::string& method, const std::string& path) {
  // Both the scripted error answers and the count that ends the process rely on this list, so a
  // new generation route has to be added here as well as in routePost.
  static const std::vector<std::string> routes = {"/sdapi/v1/txt2img", "/sdapi/v1/img2img", "/v1/images/generations",
                                                  "/v1/images/edits",  "/sdcpp/v1/img_gen", "/sdcpp/v1/vid_gen"};
  return method == "POST" && std::find(routes.begin(), routes.end(), path) != routes.end();
}

// Every method and path ends up here. The content type comes from the replacement header when the
// pre-routing handler in Serve has hidden a multipart type from the library.
void Engine::dispatch(const std::string& method, const httplib::Request& req, httplib::Response& res) {
  std::string contentType = req.has_header("X-Fake-Multipart-Content-Type")
                                ? req.get_header_value("X-Fake-Multipart-Content-Type")
                                : req.get_header_value("Content-Type");
  // Recorded before the scripted crash, so the request that ends the process is in the record too.
  fake::RecordRequest(method, req.path, contentType, req.body);
  if (auto crash = fake::Env("FAKE_SD_CRASH_ROUTE"); crash && *crash == req.path) ::kill(::getpid(), SIGKILL);
  if (method == "OPTIONS") {
    res.status = 204;
    return;
  }
  // Checked before the split by method, because a status query is a GET and a cancellation is a
  // POST; routeJob checks the method itself.
  if (base::StartsWith(req.path, "/sdcpp/v1/jobs/")) return routeJob(method, req.path, res);
  if (method == "GET") return routeGet(req, res);
  if (method == "POST") return routePost(req, res, contentType);
  res.status = 404;
}

// None of these answers takes a lock, so they are served while a generation is running.
void Engine::routeGet(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  if (p == "/") {
    res.set_content(html_, "text/html");
  } else if (p == "/sdapi/v1/samplers") {
    JSON list = JSON::array();
    for (auto& s : fake::Samplers())
      list.push_back({{"aliases", {s}}, {"name", s}, {"options", JSON::object()}});
    json(res, 200, list);
  } else if (p == "/sdapi/v1/schedulers") {
    JSON list = JSON::array();
    for (auto& s : kSchedulers)
      list.push_back({{"label", s}, {"name", s}});
    json(res, 200, list);
  } else if (p == "/sdapi/v1/sd-models") {
    json(res, 200,
         JSON::array({{{"title", fs::path(model_.path).filename().string()},
                       {"model_name", model_.stem},
                       {"filename", model_.path},
                       {"hash", "8888888888"},
                       {"sha256", "8888888888"},
                       {"config", nullptr}}}));
  } else if (p == "/sdapi/v1/options") {
    json(res, 200, {{"samples_format", "png"}, {"sd_model_checkpoint", model_.stem}});
  } else if (p == "/sdapi/v1/loras" || p == "/sdapi/v1/upscalers") {
    json(res, 200, JSON::array());
  } else if (p == "/sdapi/v1/latent-upscale-modes") {
    json(res, 200, JSON::array({{{"name", "Latent"}}, {{"name", "Latent (nearest)"}}}));
  } else if (p == "/v1/models") {
    json(res, 200, {{"data", JSON::array({{{"id", "sd-cpp-local"}, {"object", "model"}, {"owned_by", "local"}}})}});
  } else if (p == "/sdcpp/v1/capabilities") {
    json(res, 200, capabilities());
  } else {
    res.status = 404;
  }
}

void Engine::routePost(const httplib::Request& req, httplib::Response& res, const std::string& contentType) {
  const std::string& p = req.path;
  // Either knob is enough: a body alone comes with status 500, and a status alone comes with the
  // default text. This happens before the body is looked at, so invalid requests get the same
  // answer and the native routes queue no job.
  if (isGenerationRoute("POST", p) && (fake::Env("FAKE_SD_ERROR_STATUS") || fake::Env("FAKE_SD_ERROR_BODY"))) {
    res.status = static_cast<int>(fake::EnvInt("FAKE_SD_ERROR_STATUS", 500));
    res.set_content(fake::Env("FAKE_SD_ERROR_BODY").value_or(R"({"error":"generate_image returned no results"})"),
                    "application/json");
    return;
  }
  if (p == "/sdapi/v1/txt2img") return sdapi(req, res, false);
  if (p == "/sdapi/v1/img2img") return sdapi(req, res, true);
  if (p == "/v1/images/generations") return openaiGenerations(req, res);
  if (p == "/v1/images/edits") return openaiEdits(req, res, contentType);
  if (p == "/sdcpp/v1/img_gen") return nativeJob(req, res, false);
  if (p == "/sdcpp/v1/vid_gen") return nativeJob(req, res, true);
  res.status = 404;
}

// decodeImage reads raw base64 or a data URL holding a PNG.
bool decodeImage(const std::string& text, int& w, int& h) {
  std::string_view b64 = text;
  if (base::StartsWith(b64, "data:")) {
    // The search finds the start of "base64,", whose 7 characters are dropped with everything
    // before them: "data:image/png;base64,iVBO" leaves "iVBO".
    size_t comma = b64.find("base64,");
    if (comma == std::string_view::npos) return false;
    b64.remove_prefix(comma + 7);
  }
  auto bytes = base::Base64Decode(b64, true);
  return bytes && fake::DecodePNG(*bytes, w, h);
}

void loadImageFailed() {
  fake::Error("media_io.cpp", 538, "load image from 'memory' failed");
}

// extractExtraArgs takes <sd_cpp_extra_args>{...}</sd_cpp_extra_args> out of
// the prompt and applies the native fields it knows; false when not JSON.
bool extractExtraArgs(GenRequest& r) {
  const std::string open = "<sd_cpp_extra_args>", close = "</sd_cpp_extra_args>";
  // Only the first block is taken out. The prompt "a
  // cat<sd_cpp_extra_args>{"seed":7}</sd_cpp_extra_args>" becomes "a cat" with seed 7. Values
  // found here replace those already in the request, so callers run this after reading their own
  // fields.
  size_t a = r.prompt.find(open);
  if (a == std::string::npos) return true;
  size_t b = r.prompt.find(close, a);
  if (b == std::string::npos) return false;
  // Parsing without exceptions returns a discarded value for bad text, which the next line turns
  // into a plain refusal.
  JSON extra = JSON::parse(r.prompt.substr(a + open.size(), b - a - open.size()), nullptr, false);
  if (extra.is_discarded() || !extra.is_object()) return false;
  r.prompt.erase(a, b + close.size() - a);
  // Members of the wrong type are passed over and do not make the block invalid.
  if (extra.contains("seed") && extra["seed"].is_number()) r.seed = extra["seed"].get<long long>();
  if (extra.contains("width") && extra["width"].is_number()) r.width = extra["width"].get<int>();
  if (extra.contains("height") && extra["height"].is_number()) r.height = extra["height"].get<int>();
  if (extra.contains("batch_count") && extra["batch_count"].is_number()) r.batch = extra["batch_count"].get<int>();
  if (extra.contains("sample_params") && extra["sample_params"].is_object()) {
    auto& sp = extra["sample_params"];
    if (sp.contains("sample_steps") && sp["sample_steps"].is_number()) r.steps = sp["sample_steps"].get<int>();
  }
  return true;
}

long long randomSeed() {
  // Like the engine: rand() after srand(time), so requests in one second match.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return std::rand();
}

// The seed is settled before waiting for the lock, so it depends on when the request came in and
// not on when its turn comes. The lock is held for the whole generation, which makes synchronous
// requests wait for each other and for a running job.
GenResult Engine::generate(GenRequest r) {
  if (r.seed < 0) r.seed = randomSeed();
  base::MutexLock lock(&genMu_);
  return generateLocked(r);
}

// Fields of the wrong type make the JSON library throw, and the handler around the parsing answers
// those with status 500. Missing values and bad ranges are answered with 400 from within the
// block.
void Engine::sdapi(const httplib::Request& req, httplib::Response& res, bool img2img) {
  if (req.body.empty()) return error(res, 400, "empty body");
  if (model_.video) return error(res, 400, "loaded model does not support img_gen");
  GenRequest r = defaults();
  JSON j;
  try {
    j = JSON::parse(req.body);
    bool hasW = j.contains("width"), hasH = j.contains("height");
    if ((hasW && j["width"].get<int>() <= 0) || (hasH && j["height"].get<int>() <= 0)) {
      return error(res, 400, "width and height must be positive");
    }
    r.prompt = j.value("prompt", std::string());
    if (r.prompt.empty()) return error(res, 400, "prompt required");
    r.negative = j.value("negative_prompt", std::string());
    // Without a size in the request this route takes 512 and not the size from the command line.
    r.width = hasW ? j["width"].get<int>() : 512;
    r.height = hasH ? j["height"].get<int>() : 512;
    r.steps = std::clamp(j.value("steps", r.steps), 1, 100);
    r.cfg = j.value("cfg_scale", r.cfg);
    // A missing seed means a random one here, unlike the other routes, which fall back to the
    // command line.
    r.seed = j.value("seed", -1LL);
    r.batch = std::clamp(j.value("batch_size", 1), 1, 8);
    // A name that does not resolve leaves the command-line sampler in place and is not an error.
    if (std::string s = fake::ResolveSampler(j.value("sampler_name", std::string())); !s.empty()) r.sampler = s;
    if (!extractExtraArgs(r)) return error(res, 400, "invalid sd_cpp_extra_args");
    // The first entry already ends the request, whether its path is missing or not, so only an
    // empty list gets past this loop.
    for (auto& l : j.value("lora", JSON::array())) {
      std::string path = l.value("path", std::string());
      if (path.empty()) return error(res, 400, "lora.path required");
      return error(res, 400, "invalid lora path: " + path);
    }
    if (r.cfg < 0) return error(res, 400, "invalid params");
    for (auto& e : j.value("extra_images", JSON::array())) {
      int w = 0, h = 0;
      if (e.is_string() && decodeImage(e.get<std::string>(), w, h)) {
        r.refImages++;
      } else {
        // An extra image that cannot be read is logged and not counted, but the request goes on.
        loadImageFailed();
      }
    }
    if (img2img) {
      r.img2img = true;
      // The -1 stands for a missing value, so a negative number in the request also keeps the
      // default. Values above 1 are lowered to 1.
      double ds = j.value("denoising_strength", -1.0);
      if (ds >= 0) r.strength = std::min(ds, 1.0);
      auto inits = j.value("init_images", JSON::array());
      int w = 0, h = 0;
      if (!inits.empty() && inits[0].is_string() && decodeImage(inits[0].get<std::string>(), w, h)) {
        // The image sets only the sides the request body left out. This runs after the extra
        // arguments, so it also replaces a side that came from there alone.
        if (!hasW) r.width = w;
        if (!hasH) r.height = h;
      } else {
        loadImageFailed();
      }
    }
  } catch (const std::exception& e) {
    return json(res, 500, {{"error", "server_error"}, {"message", e.what()}});
  }
  GenResult out = generate(r);
  JSON images = JSON::array();
  JSON seeds = JSON::array();
  for (size_t i = 0; i < out.images.size(); i++) {
    images.push_back(base::Base64Encode(out.images[i]));
    seeds.push_back(r.seed + static_cast<long long>(i));
  }
  JSON info = {{"prompt", r.prompt},
               {"seed", r.seed},
               {"cfg_scale", r.cfg},
               {"width", r.width},
               {"height", r.height},
               {"steps", r.steps},
               {"sampler_name", r.sampler.empty() ? "NONE" : r.sampler},
               {"sd_model_name", model_.stem},
               {"version", "stable-diffusion.cpp"},
               {"infotexts", JSON::array({parameters(r, r.width, r.height)})},
               {"all_prompts", JSON::array({r.prompt})},
               {"all_negative_prompts", JSON::array({r.negative})},
               {"all_seeds", seeds}};
  if (!r.negative.empty()) info["negative_prompt"] = r.negative;
  if (img2img) info["denoising_strength"] = r.strength;
  // The info member is a string that itself holds JSON, so a client has to parse it a second time.
  // The parsed request is sent back as the parameters.
  json(res, 200,
       {{"images", images}, {"info", info.dump(-1, ' ', false, JSON::error_handler_t::replace)}, {"parameters", j}});
}

// openaiAnswer runs the generation and answers in the OpenAI shape.
void openaiAnswer(httplib::Response& res, const GenResult& out, const std::string& format) {
  // The format is only repeated in the answer; the image bytes are passed on as they were made.
  JSON data = JSON::array();
  for (auto& img : out.images)
    data.push_back({{"b64_json", base::Base64Encode(img)}});
  res.status = 200;
  res.set_content(JSON{{"created", unixNow()}, {"data", data}, {"output_format", format}}.dump(), "application/json");
}

// Leaves w and h alone unless both numbers are valid, which lets callers ignore the result and
// keep their defaults: "768x512" sets both, while "auto" or an empty string changes nothing.
bool parseSize(const std::string& s, int& w, int& h) {
  size_t x = s.find('x');
  long long a = 0, b = 0;
  if (x == std::string::npos || !base::ParseInt64(s.substr(0, x), a) || !base::ParseInt64(s.substr(x + 1), b) ||
      a <= 0 || b <= 0) {
    return false;
  }
  w = static_cast<int>(a);
  h = static_cast<int>(b);
  return true;
}

// No seed is read from the body itself, so repeated requests use the command-line seed unless the
// extra arguments in the prompt bring another.
void Engine::openaiGenerations(const httplib::Request& req, httplib::Response& res) {
  if (req.body.empty()) return error(res, 400, "empty body");
  if (model_.video) return error(res, 400, "loaded model does not support img_gen");
  GenRequest r = defaults();
  std::string format;
  try {
    JSON j = JSON::parse(req.body);
    r.prompt = j.value("prompt", std::string());
    if (r.prompt.empty()) return error(res, 400, "prompt required");
    r.batch = std::clamp(j.value("n", 1), 1, 8);
    parseSize(j.value("size", std::string()), r.width, r.height);
    format = j.value("output_format", std::string("png"));
    if (format != "png" && format != "jpeg" && format != "webp") {
      return error(res, 400, "invalid output_format, must be one of [png, jpeg, webp]");
    }
    if (!extractExtraArgs(r)) return error(res, 400, "invalid sd_cpp_extra_args");
  } catch (const std::exception& e) {
    return json(res, 500, {{"error", "server_error"}, {"message", e.what()}});
  }
  GenResult out = generate(r);
  openaiAnswer(res, out, format);
}

void Engine::openaiEdits(const httplib::Request& req, httplib::Response& res, const std::string& contentType) {
  if (!base::StartsWith(contentType, "multipart/form-data")) {
    return error(res, 400, "Content-Type must be multipart/form-data");
  }
  if (model_.video) return error(res, 400, "loaded model does not support img_gen");
  auto parts = parseMultipart(contentType, req.body);
  if (!parts) return error(res, 400, "Content-Type must be multipart/form-data");
  std::map<std::string, std::string> fields;
  // These point into parts, which therefore must not be changed or go away while they are in use.
  std::vector<const Part*> images, plainImages;
  for (auto& part : *parts) {
    if (part.name == "image[]") {
      images.push_back(&part);
    } else if (part.name == "image") {
      plainImages.push_back(&part);
    } else if (!part.isFile) {
      // emplace keeps the first value when a field is sent twice.
      fields.emplace(part.name, part.content);
    }
  }
  // Parts named "image" count only when no "image[]" part was sent; the two are never mixed.
  if (images.empty()) images = plainImages;
  GenRequest r = defaults();
  r.prompt = fields["prompt"];
  if (r.prompt.empty()) return error(res, 400, "prompt required");
  if (images.empty()) return error(res, 400, "at least one image[] required");
  // A missing field has to be told apart with count, because the lookup with brackets would give
  // an empty string and fail the format check.
  std::string format = fields.count("output_format") ? fields["output_format"] : "png";
  if (format != "png" && format != "jpeg") return error(res, 400, "invalid output_format, must be one of [png, jpeg]");
  long long n = 1;
  if (base::ParseInt64(fields["n"], n)) r.batch = static_cast<int>(std::clamp(n, 1LL, 8LL));
  int w = 0, h = 0;
  for (size_t i = 0; i < images.size(); i++) {
    int iw = 0, ih = 0;
    if (!fake::DecodePNG(images[i]->content, iw, ih)) {
      loadImageFailed();
      // An image that cannot be read is skipped. The generation runs even when none could be read,
      // and then keeps the default size.
      continue;
    }
    if (w == 0) {
      w = iw;
      h = ih;
    }
    r.refImages++;
  }
  // The size is settled in steps, each overriding the one before: the command line, then the first
  // readable image, then a valid size field.
  if (w > 0) {
    r.width = w;
    r.height = h;
  }
  parseSize(fields["size"], r.width, r.height);
  r.img2img = true;
  GenResult out = generate(r);
  openaiAnswer(res, out, format);
}

// Native fields: a missing or wrongly typed member keeps the default.
long long nInt(const JSON& j, const char* key, long long def) {
  // A number with a fraction is accepted and cut off, so 20.7 gives 20.
  return j.contains(key) && j[key].is_number() ? j[key].get<long long>() : def;
}
double nFloat(const JSON& j, const char* key, double def) {
  return j.contains(key) && j[key].is_number() ? j[key].get<double>() : def;
}
std::string nStr(const JSON& j, const char* key, const std::string& def) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : def;
}

// All checks are made here, while the client waits, so a bad request gets its error at once and
// never becomes a job. The generation itself is left to worker, and the client follows it through
// the returned poll address.
void Engine::nativeJob(const httplib::Request& req, httplib::Response& res, bool video) {
  if (req.body.empty()) return error(res, 400, "empty body");
  if (video && !model_.video) return error(res, 400, "loaded model does not support vid_gen");
  if (!video && model_.video) return error(res, 400, "loaded model does not support img_gen");
  JSON j;
  try {
    j = JSON::parse(req.body);
  } catch (const std::exception& e) {
    return json(res, 400, {{"error", "invalid json"}, {"message", e.what()}});
  }
  if (!j.is_object()) return json(res, 400, {{"error", "invalid json"}, {"message", "expected a JSON object"}});
  GenRequest r = defaults();
  r.video = video;
  r.prompt = nStr(j, "prompt", "");
  r.negative = nStr(j, "negative_prompt", "");
  r.width = static_cast<int>(nInt(j, "width", r.width));
  r.height = static_cast<int>(nInt(j, "height", r.height));
  r.seed = nInt(j, "seed", r.seed);
  if (!video) r.batch = static_cast<int>(std::clamp(nInt(j, "batch_count", 1), 1LL, 8LL));
  if (j.contains("sample_params") && j["sample_params"].is_object()) {
    const JSON& sp = j["sample_params"];
    r.steps = static_cast<int>(nInt(sp, "sample_steps", r.steps));
    if (std::string s = fake::ResolveSampler(nStr(sp, "sample_method", "")); !s.empty()) r.sampler = s;
    if (sp.contains("guidance") && sp["guidance"].is_object()) r.cfg = nFloat(sp["guidance"], "txt_cfg", r.cfg);
  }
  if (j.contains("embed_image_metadata") && j["embed_image_metadata"].is_boolean()) {
    r.metadata = j["embed_image_metadata"].get<bool>();
  }
  std::string format = nStr(j, "output_format", video ? "webm" : "png");
  if (!video && format != "png" && format != "jpeg" && format != "webp") {
    return error(res, 400, "invalid output_format, must be one of [png, jpeg, webp]");
  }
  if (video && format != "webm" && format != "webp" && format != "avi") {
    return error(res, 400, "invalid output_format, must be one of [webm, webp, avi]");
  }
  // The range check also covers the value from the command line, which is used when the request
  // has none.
  r.strength = nFloat(j, "strength", r.strength);
  if (r.strength < 0 || r.strength > 1) {
    fake::Error("common.cpp", 2384, "error: can only work with strength in [0.0, 1.0]");
    return error(res, 400, "invalid generation parameters");
  }
  if (j.contains("lora") && j["lora"].is_array() && !j["lora"].empty()) {
    fake::Error("common.cpp", 2410, "error: lora not found: " + j["lora"][0].value("path", std::string()));
    return error(res, 400, "invalid generation parameters");
  }
  std::string init = nStr(j, "init_image", "");
  // The image only has to be readable; unlike in sdapi, its size is not taken over.
  if (!init.empty()) {
    int w = 0, h = 0;
    if (!decodeImage(init, w, h)) {
      loadImageFailed();
      return error(res, 400, "invalid generation parameters");
    }
    r.img2img = true;
  }
  if (j.contains("ref_images") && j["ref_images"].is_array()) {
    for (auto& e : j["ref_images"]) {
      int w = 0, h = 0;
      // One unreadable reference image refuses the whole request here, while sdapi and openaiEdits
      // log it and carry on.
      if (!e.is_string() || !decodeImage(e.get<std::string>(), w, h)) {
        loadImageFailed();
        return error(res, 400, "invalid generation parameters");
      }
      r.refImages++;
    }
  }
  if (video) {
    r.frames = static_cast<int>(nInt(j, "video_frames", 33));
    r.fps = static_cast<int>(nInt(j, "fps", 16));
  }
  // Drawn when the request arrives, so the time a job spends in the queue has no effect on its
  // seed.
  if (r.seed < 0) r.seed = randomSeed();

  auto job = std::make_shared<Job>();
  {
    base::MutexLock lock(&jobsMu_);
    // Only waiting jobs count, since worker takes a job off the queue when it starts on it. One
    // running and 64 waiting jobs are therefore possible.
    if (queue_.size() >= 64) return error(res, 429, "job queue is full");
    char id[40];
    // The id joins the time in seconds and the counter, both in hex: the first job at second
    // 1700000000 is "job_6553f100_00000001". Even a 64-bit time needs just 30 characters with the
    // final zero, so the buffer is large enough.
    std::snprintf(id, sizeof id, "job_%08llx_%08x", static_cast<unsigned long long>(unixNow()), ++counter_);
    job->id = id;
    job->kind = video ? "vid_gen" : "img_gen";
    job->created = unixNow();
    job->req = r;
    job->outputFormat = format;
    // The table and the queue are filled under the same lock, so a job is never seen in one but
    // not the other.
    jobs_[job->id] = job;
    queue_.push_back(job);
  }
  // One wake-up is enough for the single worker. If it is busy, it finds the job when it looks at
  // the queue again.
  jobsCv_.Signal();
  // The status is written as a fixed word because the worker may already have changed the job's
  // own, which must not be read without the lock. The other members used here no longer change.
  json(res, 202,
       {{"created", job->created},
        {"id", job->id},
        {"kind", job->kind},
        {"poll_url", "/sdcpp/v1/jobs/" + job->id},
        {"status", "queued"}});
}

// The position counts from 1 for the job that is next, and is 0 for a job that is not waiting.
JSON Engine::jobJSON(const Job& j) const {
  int position = 0;
  if (j.status == "queued") {
    for (size_t i = 0; i < queue_.size(); i++) {
      if (queue_[i]->id == j.id) position = static_cast<int>(i) + 1;
    }
  }
  auto time = [](long long t) { return t == 0 ? JSON(nullptr) : JSON(t); };
  return {{"completed", time(j.completed)},
          {"created", j.created},
          {"error", j.error},
          {"id", j.id},
          {"kind", j.kind},
          {"queue_position", position},
          {"result", j.result},
          {"started", time(j.started)},
          {"status", j.status}};
}

void Engine::routeJob(const std::string& method, const std::string& path, httplib::Response& res) {
  std::string rest = path.substr(std::string("/sdcpp/v1/jobs/").size());
  // The suffix is cut off before the id is checked, since the check allows no slash. A path with
  // any other slash in it gets 404.
  bool cancel = base::EndsWith(rest, "/cancel");
  if (cancel) rest.resize(rest.size() - std::string("/cancel").size());
  bool validID = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!validID || method != (cancel ? "POST" : "GET")) {
    res.status = 404;
    return;
  }
  base::MutexLock lock(&jobsMu_);
  auto it = jobs_.find(rest);
  if (it == jobs_.end()) return error(res, 404, "job not found");
  Job& job = *it->second;
  bool finished = job.status == "completed" || job.status == "failed" || job.status == "cancelled";
  // With the default times a finished job is served for 10 minutes, answered with 410 for one more
  // minute and then forgotten. Nothing runs in the background for this: a job is removed only when
  // someone asks for it after that time.
  if (finished) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job.finishedAt)
                   .count();
    long long keep = fake::EnvInt("FAKE_SD_JOB_KEEP_MS", 600000);
    long long expired = fake::EnvInt("FAKE_SD_JOB_EXPIRED_MS", 60000);
    if (age >= keep + expired) {
      // The reference to the job may be dangling after this, so the function has to return without
      // touching it.
      jobs_.erase(it);
      return error(res, 404, "job not found");
    }
    if (age >= keep) return error(res, 410, "job expired");
  }
  // Cancelling a job that has already ended is not an error: neither branch applies, and the
  // client gets its unchanged state with 200.
  if (cancel && job.status == "generating") {
    return error(res, 409, "job is currently generating and cannot be interrupted yet");
  }
  if (cancel && job.status == "queued") {
    // Status and queue change together under jobsMu_, so a job with status queued is sure to be
    // found here. Erasing at the end position would be undefined behaviour.
    queue_.erase(std::find(queue_.begin(), queue_.end(), it->second));
    job.status = "cancelled";
    job.error = {{"code", "cancelled"}, {"message", "job cancelled by client"}};
    job.completed = unixNow();
    job.finishedAt = std::chrono::steady_clock::now();
  }
  json(res, 200, jobJSON(job));
}

// Runs for the life of the process and handles one job per round. It waits for work, then for the
// generation lock, and only then takes a job, so a job can still be cancelled while a synchronous
// request is generating.
void Engine::worker() {
  while (true) {
    {
      base::MutexLock lock(&jobsMu_);
      // The condition is tested again after each wake-up, since a wait can also end without a
      // signal.
      while (queue_.empty())
        jobsCv_.Wait(&jobsMu_);
    }
    // The job counts as generating only once it holds the generation lock.
    base::MutexLock gen(&genMu_);
    std::shared_ptr<Job> job;
    {
      // jobsMu_ was released while waiting for the generation lock, so that polls and
      // cancellations could go through. The queue may have changed in the meantime and has to be
      // looked at afresh.
      base::MutexLock lock(&jobsMu_);
      if (queue_.empty()) continue;  // cancelled meanwhile
      job = queue_.front();
      queue_.pop_front();
      job->status = "generating";
      job->started = unixNow();
    }
    // Runs without jobsMu_, so clients can poll and queue further jobs during a long generation.
    GenResult out = generateLocked(job->req);
    std::string video;
    std::string failure;
    if (job->req.video) {
      if (auto file = fake::Env("FAKE_SD_VIDEO_FILE")) {
        auto bytes = base::ReadFile(*file);
        if (bytes) {
          video = *bytes;
        } else {
          // An unreadable file fails the job, which lets a test reach this error by naming a file
          // that does not exist.
          failure = "failed to encode generated video container";
        }
      } else {
        video = MakeWebM(job->req.frames, job->req.fps);
      }
    }
    // Comes after the generation, so a scripted failure still takes the full time, and its text
    // replaces an earlier one.
    if (fake::EnvOn("FAKE_SD_JOB_FAIL")) {
      failure = job->req.video ? "generate_video returned no results" : "generate_image returned no results";
    }
    // The outcome is stored together with the status and the end time under one lock, so a poll
    // never sees a completed job without its result.
    base::MutexLock lock(&jobsMu_);
    if (!failure.empty()) {
      job->status = "failed";
      job->error = {{"code", "generation_failed"}, {"message", failure}};
    } else if (job->req.video) {
      // The keys must cover the video formats that nativeJob accepts. The lookup with at throws
      // for others, and an exception leaving this thread would end the process.
      static const std::map<std::string, std::string> mimes = {
          {"webm", "video/webm"}, {"webp", "image/webp"}, {"avi", "video/x-msvideo"}};
      job->status = "completed";
      job->result = {{"b64_json", base::Base64Encode(video)},
                     {"fps", job->req.fps},
                     {"frame_count", job->req.frames},
                     {"mime_type", mimes.at(job->outputFormat)},
                     {"output_format", job->outputFormat}};
    } else {
      JSON images = JSON::array();
      for (size_t i = 0; i < out.images.size(); i++) {
        images.push_back({{"b64_json", base::Base64Encode(out.images[i])}, {"index", i}});
      }
      job->status = "completed";
      job->result = {{"images", images}, {"output_format", job->outputFormat}};
    }
    job->completed = unixNow();
    job->finishedAt = std::chrono::steady_clock::now();
  }
}

// Built anew for each request from the same defaults the routes use, so what is announced matches
// what a request without fields would get. The limits for batch and queue repeat the 8 and 64 in
// nativeJob and have to change with them.
JSON Engine::capabilities() const {
  GenRequest d = defaults();
  JSON imgDefaults = {{"width", d.width},
                      {"height", d.height},
                      {"seed", d.seed},
                      {"batch_count", 1},
                      {"strength", d.strength},
                      {"output_format", "png"},
                      {"sample_params",
                       {{"sample_method", d.sampler.empty() ? "default" : d.sampler},
                        {"scheduler", args_.Get("--scheduler", "default")},
                        {"sample_steps", d.steps},
                        {"guidance", {{"txt_cfg", d.cfg}}}}}};
  JSON vidDefaults = imgDefaults;
  vidDefaults.erase("batch_count");
  vidDefaults["output_format"] = "webm";
  vidDefaults["video_frames"] = 33;
  vidDefaults["fps"] = 16;
  JSON imgFormats = {"png", "jpeg", "webp"};
  JSON vidFormats = {"webm", "webp", "avi"};
  JSON features = {{"init_image", true}, {"mask_image", true},    {"ref_images", true},
                   {"lora", true},       {"cancel_queued", true}, {"cancel_generating", false}};
  std::string mode = model_.video ? "vid_gen" : "img_gen";
  // A list of pairs that begin with a string becomes an object in this JSON library, so this gives
  // a single member named after the mode.
  JSON byMode = {{mode, model_.video ? vidDefaults : imgDefaults}};
  return {
      {"model", {{"name", fs::path(model_.path).filename().string()}, {"stem", model_.stem}, {"path", model_.path}}},
      {"current_mode", mode},
      {"supported_modes", JSON::array({mode})},
      {"defaults", model_.video ? vidDefaults : imgDefaults},
      {"defaults_by_mode", byMode},
      {"output_formats", model_.video ? vidFormats : imgFormats},
      {"output_formats_by_mode", {{mode, model_.video ? vidFormats : imgFormats}}},
      {"features", features},
      {"features_by_mode", {{mode, features}}},
      {"samplers", fake::Samplers()},
      {"schedulers", kSchedulers},
      {"loras", JSON::array()},
      {"upscalers", JSON::array()},
      {"limits",
       {{"min_width", 64},
        {"max_width", 4096},
        {"min_height", 64},
        {"max_height", 4096},
        {"max_batch_count", 8},
        {"max_queue_size", 64}}}};
}

// Does not return: each way out is an _exit. The handlers are set before the port is bound, and
// the worker starts only after binding has worked, so a taken port ends the process before any job
// thread exists.
void Engine::Serve(const std::string& host, int port) {
  if (auto page = args_.Get("--serve-html-path"); !page.empty()) {
    // A page that cannot be read leaves the built-in text in place.
    if (auto bytes = base::ReadFile(page)) html_ = *bytes;
  }
  httplib::Server svr;
  // Long generations hold a worker each; status polls must still be served.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    // The library parses multipart bodies and drops the raw bytes; tests need
    // those bytes, so the content type is hidden from it and parsed here.
    // Answers are never compressed, like the engine's build of the library.
    auto& req = const_cast<httplib::Request&>(creq);
    std::string ct = req.get_header_value("Content-Type");
    if (base::StartsWith(base::ToLower(ct), "multipart/form-data")) {
      // The header map can hold a name several times and set_header adds an entry, so the old one
      // has to go first. The true type travels on in a header of its own, which dispatch reads.
      req.headers.erase("Content-Type");
      req.set_header("Content-Type", "application/octet-stream");
      req.set_header("X-Fake-Multipart-Content-Type", ct);
    }
    req.headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Browsers refuse "*" for requests with credentials, so the caller's origin is sent back when
    // there is one.
    std::string origin = req.get_header_value("Origin");
    res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Access-Control-Allow-Methods", "*");
    res.set_header("Access-Control-Allow-Headers", "*");
  });
  long long exitAfter = fake::EnvInt("FAKE_SD_EXIT_AFTER", 0);
  // The logger runs once the answer is written, so the client has it.
  svr.set_logger([this, exitAfter](const httplib::Request& req, const httplib::Response&) {
    // Only generation routes count, whatever their answer was, and for the native routes the
    // accepted job is the answer. With a value of 3 the process ends with status 1 right after the
    // third one.
    if (exitAfter > 0 && isGenerationRoute(req.method, req.path) && ++answered_ >= exitAfter) _exit(1);
  });
  // The library has a separate call for each method, so the same handler is registered six times
  // with the method name stored in it. It keeps a plain pointer to the Engine, which has to
  // outlive the server.
  for (const char* method : {"GET", "POST", "OPTIONS", "PUT", "DELETE", "PATCH"}) {
    std::string m = method;
    auto h = [this, m](const httplib::Request& req, httplib::Response& res) { dispatch(m, req, res); };
    if (m == "GET") svr.Get(".*", h);
    if (m == "POST") svr.Post(".*", h);
    if (m == "OPTIONS") svr.Options(".*", h);
    if (m == "PUT") svr.Put(".*", h);
    if (m == "DELETE") svr.Delete(".*", h);
    if (m == "PATCH") svr.Patch(".*", h);
  }
  // A port held by another program: the engine ends quietly with status 0.
  if (!svr.bind_to_port(host, port)) _exit(0);
  std::thread jobs([this] { worker(); });
  jobs.detach();  // lives as long as the process
  svr.listen_after_bind();
  // Ends the process without running destructors, because the detached worker may still be using
  // this object and its locks.
  _exit(0);
}

}  // namespace

// The order of the steps is what a test sees: a scripted failure at the start comes before the
// model checks, and the port is opened last of all.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  fake::RecordStart(argc, argv);
  fake::Args args = fake::ParseArgs(argc, argv, fake::Program::Server);
  if (auto status = fake::Env("FAKE_SD_EXIT_AT_START")) {
    fake::Error("main.cpp", 92, "new_sd_ctx_t failed");
    return static_cast<int>(fake::EnvInt("FAKE_SD_EXIT_AT_START", 1));
  }
  fake::Model model = fake::LoadModel(args, fake::Program::Server);
  if (args.Flag("--eager-load")) fake::LoadingBars();
  // The waiting happens before the port is bound, so until then clients cannot connect, as with a
  // slow start. The knob below keeps the process in that state for good.
  fake::SleepMs(fake::EnvInt("FAKE_SD_READY_DELAY_MS", 0));
  if (fake::EnvOn("FAKE_SD_NEVER_READY")) {
    while (true)
      ::pause();
  }
  std::string host = args.Get("--listen-ip", "127.0.0.1");
  int port = static_cast<int>(args.Int("--listen-port", 1234));
  // Printed before Serve binds the port, so the line also appears when the port is taken and the
  // process is about to end.
  fake::Info("main.cpp", 148, "listening on: http://" + host + ":" + std::to_string(port));
  // Gets the same flag that decided about the loading bars above, so weights loaded at the start
  // are not loaded again by the first generation.
  Engine engine(args, model, args.Flag("--eager-load"));
  engine.Serve(host, port);
}
