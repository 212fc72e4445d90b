// Making one image for the generator: the request it fills, the result, and
// the two ways to run it (sd-cli for this one image, or a running sd-server).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/models.h"

namespace runner {

namespace fs = std::filesystem;

struct GenerateRequest {
  config::Model Model;  // a copy whose DefaultArgs are already tuned
  std::string Prompt;
  std::string InputImage;  // "" for none
  long long Seed = 0;      // never negative
  bool DryRun = false;
  std::string OutputDir;
  std::string ModelsDir;
  std::string SDBinary;                  // sd-cli for the active profile's backend
  std::string WorkDir;                   // sd-cli's working folder; "" = ours
  std::vector<std::string> ProfileArgs;  // already tuned
  std::vector<std::string> ExtraArgs;
};

struct GenerateResult {
  std::string OutputPath;
  std::chrono::duration<double> Duration{0};  // 0 in a dry run
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<GenerateResult> Generate(std::stop_token stop, const GenerateRequest& req) = 0;
  virtual base::Status Close() = 0;
};

// Console is where a runner writes its own lines (dry run, notes, "image
// saved", warnings); tests catch them. The defaults are stdout and stderr.
struct Console {
  std::function<void(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
  // UnixNow gives the Unix time in seconds that names the output file.
  std::function<long long()> UnixNow;
};
Console StdConsole();

// CLIRunner starts sd-cli for one image, with the generator's console.
class CLIRunner final : public Runner {
 public:
  explicit CLIRunner(Console console = StdConsole()) : console_(std::move(console)) {}
  base::Result<GenerateResult> Generate(std::stop_token stop, const GenerateRequest& req) override;
  base::Status Close() override { return base::Ok(); }

  // buildArgs gives sd-cli's argument list for the output file.
  std::vector<std::string> buildArgs(const std::string& outputPath, const GenerateRequest& req) const;

 private:
  Console console_;
};

// ServerRunner posts one request to a running sd-server.
class ServerRunner final : public Runner {
 public:
  // baseURL without trailing "/"; timeout bounds each whole exchange.
  ServerRunner(std::string baseURL, std::chrono::milliseconds timeout, Console console = StdConsole())
      : baseURL_(std::move(baseURL)), timeout_(timeout), console_(std::move(console)) {}
  base::Result<GenerateResult> Generate(std::stop_token stop, const GenerateRequest& req) override;
  // Close: every request has its own connection, so nothing stays open.
  base::Status Close() override { return base::Ok(); }

  const std::string& baseURL() const { return baseURL_; }

  // post sends the JSON body to the route and gives the first image's bytes.
  base::Result<std::string> post(std::stop_token stop, const std::string& route, const std::string& body) const;

 private:
  std::string baseURL_;
  std::chrono::milliseconds timeout_;
  Console console_;
};

// The body of POST /sdapi/v1/txt2img; zero and empty members are left out
// except prompt, seed and batch_size.
struct sdTxt2ImgRequest {
  std::string Prompt;
  std::string NegativePrompt;
  long long Width = 0;
  long long Height = 0;
  long long Steps = 0;
  double CfgScale = 0;
  long long Seed = 0;
  std::string SamplerName;
  long long BatchSize = 1;
};

// The body of POST /sdapi/v1/img2img: the txt2img members, then the image.
struct sdImg2ImgRequest {
  sdTxt2ImgRequest Base;
  std::vector<std::string> InitImages;  // standard base64, no data: prefix
  double DenoisingStrength = 0.75;
};

base::Json ToJSON(const sdTxt2ImgRequest& r);
base::Json ToJSON(const sdImg2ImgRequest& r);

// buildTxt2ImgBody: prompt and seed of the request, the engine flags read
// from profile, model and extra arguments, the size aligned down silently.
sdTxt2ImgRequest buildTxt2ImgBody(const GenerateRequest& req);
// buildImg2ImgBody reads the input image; it gives the route with the body.
struct img2ImgCall {
  std::string route;
  sdImg2ImgRequest body;
};
base::Result<img2ImgCall> buildImg2ImgBody(const GenerateRequest& req);

// argsToMap: each flag with the token after it as value unless that begins
// with "-"; a later occurrence wins.
std::map<std::string, std::string> argsToMap(const std::vector<std::string>& args);
void parseArgsInto(sdTxt2ImgRequest& r, const std::vector<std::string>& args);

// OutputName: "<model id>_<unix seconds>.png".
std::string OutputName(const std::string& modelID, long long unixSeconds);
// outputPath joins the output name onto the folder; a model id that would
// lead outside the folder is refused.
base::Result<fs::path> outputPath(const std::string& dir, const std::string& modelID, long long unixSeconds);
// createOutputFile creates path with the data without replacing any file: when
// the name is taken it tries "<stem>_1.png", "<stem>_2.png", ... and gives
// the path it created.
base::Result<fs::path> createOutputFile(const fs::path& path, std::string_view data);

// shellJoin gives the arguments as one line for display: arguments with a
// blank, tab, line feed, quote or backslash in double quotes.
std::string shellJoin(const std::vector<std::string>& args);

// markImage gives the image with its provenance marks, or the unchanged bytes
// after a warning on the console's error stream.
std::string markImage(std::string_view data, const GenerateRequest& req, const Console& console);

}  // namespace runner
