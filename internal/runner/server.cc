/*
 * Turns a generation request into a JSON body for an HTTP image engine, posts it and saves the
 * first image of the answer. Command-line flags are gathered into a map, copied into the typed
 * request and serialised; an input image wraps the same base body in the img2img form. Generate
 * settles the output path first, then builds, posts, marks and writes, and a step that fails
 * returns at once. A dry run leaves after printing the body, before any folder is made.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/codec.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/client.h"
#include "image/resolution.h"
#include "runner/runner.h"

namespace runner {

namespace {

constexpr const char* kTxt2ImgRoute = "/sdapi/v1/txt2img";
constexpr const char* kImg2ImgRoute = "/sdapi/v1/img2img";

// std::from_chars takes no leading plus, so one is skipped here. The whole text must be consumed
// and the value finite: "+7.5" gives 7.5, while "7.5x", "inf" and an empty text return false and
// leave out untouched.
bool parseFloat(const std::string& s, double& out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') b++;
  double v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || p != e || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// firstSet gives the value of the first flag that has a non-empty one.
std::string firstSet(const std::map<std::string, std::string>& m, const char* a, const char* b) {
  for (const char* k : {a, b}) {
    if (auto it = m.find(k); it != m.end() && !it->second.empty()) return it->second;
  }
  return "";
}

}  // namespace

// Members appear in the order of these calls. Optional members that are zero or empty are left
// out, but seed and batch_size are written whatever their value.
base::Json ToJSON(const sdTxt2ImgRequest& r) {
  base::Json j = base::Json::object();
  base::Put(j, "prompt", r.Prompt);
  base::PutOmit(j, "negative_prompt", r.NegativePrompt);
  base::PutOmit(j, "width", r.Width);
  base::PutOmit(j, "height", r.Height);
  base::PutOmit(j, "steps", r.Steps);
  base::PutOmitFloat(j, "cfg_scale", r.CfgScale);
  base::Put(j, "seed", r.Seed);
  base::PutOmit(j, "sampler_name", r.SamplerName);
  base::Put(j, "batch_size", r.BatchSize);
  return j;
}

base::Json ToJSON(const sdImg2ImgRequest& r) {
  base::Json j = ToJSON(r.Base);
  base::Put(j, "init_images", r.InitImages);
  base::Put(j, "denoising_strength", base::JsonFloat(r.DenoisingStrength));
  return j;
}

// A token that begins with "-" cannot be a value, so a flag followed by one maps to an empty text.
// Repeats overwrite: {"--steps", "20", "--steps", "30"} leaves "30".
std::map<std::string, std::string> argsToMap(const std::vector<std::string>& args) {
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < args.size(); i++) {
    if (!base::StartsWith(args[i], "-")) continue;
    if (i + 1 < args.size() && !base::StartsWith(args[i + 1], "-")) {
      m[args[i]] = args[i + 1];
      i++;
    } else {
      m[args[i]] = "";
    }
  }
  return m;
}

// A value that does not parse leaves the field as it was. Repeats are settled in the map before
// parsing, so "--steps 20 --steps many" sets no steps at all instead of falling back to 20.
void parseArgsInto(sdTxt2ImgRequest& r, const std::vector<std::string>& args) {
  std::map<std::string, std::string> m = argsToMap(args);
  auto integer = [&](const char* flag, long long& out) {
    long long v = 0;
    if (auto it = m.find(flag); it != m.end() && base::ParseInt64(it->second, v)) out = v;
  };
  integer("--steps", r.Steps);
  integer("-W", r.Width);
  integer("-H", r.Height);
  if (auto it = m.find("--cfg-scale"); it != m.end()) {
    double v = 0;
    if (parseFloat(it->second, v)) r.CfgScale = v;
  }
  // The map keeps no order between different flags, so --sampling-method beats --sampler wherever
  // the two stand.
  if (std::string s = firstSet(m, "--sampling-method", "--sampler"); !s.empty()) r.SamplerName = s;
  if (std::string n = firstSet(m, "-n", "--negative-prompt"); !n.empty()) r.NegativePrompt = n;
}

sdTxt2ImgRequest buildTxt2ImgBody(const GenerateRequest& req) {
  sdTxt2ImgRequest r;
  r.Prompt = req.Prompt;
  r.Seed = req.Seed;
  r.BatchSize = 1;
  // Later arguments win in argsToMap, so this order lets the request's extra arguments override
  // the model's defaults, and those override the profile's.
  std::vector<std::string> all = req.ProfileArgs;
  all.insert(all.end(), req.Model.DefaultArgs.begin(), req.Model.DefaultArgs.end());
  all.insert(all.end(), req.ExtraArgs.begin(), req.ExtraArgs.end());
  parseArgsInto(r, all);
  long long multiple = req.Model.TileSize();
  // With a multiple of 64, 1000 becomes 960 and 40 becomes 0, which ToJSON then omits.
  if (r.Width > 0) r.Width = image::AlignDown(r.Width, multiple);
  if (r.Height > 0) r.Height = image::AlignDown(r.Height, multiple);
  return r;
}

base::Result<img2ImgCall> buildImg2ImgBody(const GenerateRequest& req) {
  auto data = base::ReadFile(req.InputImage);
  if (!data) return base::Wrap(data.error(), "reading input image");
  img2ImgCall call;
  call.route = kImg2ImgRoute;
  call.body.Base = buildTxt2ImgBody(req);
  call.body.InitImages = {base::Base64Encode(*data)};
  call.body.DenoisingStrength = 0.75;
  return call;
}

base::Result<std::string> ServerRunner::post(std::stop_token stop, const std::string& route,
                                             const std::string& body) const {
  http::Request r;
  r.Method = "POST";
  r.URL = baseURL_ + route;
  if (auto p = http::parseURL(r.URL); !p) return base::Wrap(p.error(), "building request");
  r.Header.Set("Content-Type", "application/json");
  r.Body = body;
  r.Timeout = timeout_;
  auto resp = http::Do(r, stop);
  if (!resp) return base::Wrap(resp.error(), "POST {}", route);
  if (resp->Status != 200) return base::Errorf("sd-server returned {}: {}", resp->Status, resp->Body);

  auto doc = base::ParseJSONLarge(resp->Body);
  if (!doc) return base::Wrap(doc.error(), "parsing response");
  std::vector<std::string> images;
  // A null document and an absent or null image list end below as "no images"; a document or list
  // of another type is a parsing error.
  if (!doc->is_null()) {
    const base::Json* list = nullptr;
    if (!doc->is_object()) {
      return base::Errorf("parsing response: json: cannot unmarshal {} into value of type sdResponse",
                          base::JsonTypeName(*doc));
    }
    if (auto it = doc->find("images"); it != doc->end() && !it->is_null()) list = &*it;
    if (list != nullptr) {
      bool ok = list->is_array();
      // One element that is not a string rejects the whole list, though only the first image is
      // used.
      for (size_t i = 0; ok && i < list->size(); i++)
        ok = (*list)[i].is_string();
      if (!ok) return base::Error("parsing response: images: want a list of texts");
      for (const auto& img : *list)
        images.push_back(img.get<std::string>());
    }
  }
  if (images.empty()) return base::Error("sd-server returned no images");
  auto bytes = base::Base64Decode(images.front());
  if (!bytes) return base::Error("decoding image data: illegal base64 data");
  return std::move(*bytes);
}

base::Result<GenerateResult> ServerRunner::Generate(std::stop_token stop, const GenerateRequest& req) {
  auto start = std::chrono::steady_clock::now();
  auto output = outputPath(req.OutputDir, req.Model.ID, console_.UnixNow());
  if (!output) return output.error();

  if (req.DryRun) {
    // The txt2img form also for an input image: a dry run reads no file.
    base::Json body = ToJSON(buildTxt2ImgBody(req));
    console_.Out(fmt::format("dry-run: POST {}{}\n{}\n", baseURL_, kTxt2ImgRoute,
                             base::WriteJSON(body, base::WriteOptions{2, true})));
    return GenerateResult{output->string(), {}};
  }

  if (auto st = base::MkdirAll(req.OutputDir.empty() ? fs::path(".") : fs::path(req.OutputDir)); !st) {
    return base::Wrap(st.error(), "creating output dir");
  }
  std::string route = kTxt2ImgRoute;
  base::Json body;
  if (!req.InputImage.empty()) {
    auto call = buildImg2ImgBody(req);
    if (!call) return call.error();
    route = call->route;
    body = ToJSON(call->body);
  } else {
    body = ToJSON(buildTxt2ImgBody(req));
  }
  auto image = post(stop, route, base::WriteJSON(body));
  if (!image) return image.error();

  std::string marked = markImage(*image, req, console_);
  // The path written can differ from the one asked for when that name is taken, so the message and
  // the result use the returned one.
  auto written = createOutputFile(*output, marked);
  if (!written) return base::Wrap(written.error(), "writing output image");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  console_.Out(fmt::format("\nimage saved: {} ({:.1f}s)\n", written->string(), took.count()));
  return GenerateResult{written->string(), took};
}

}  // namespace runner
