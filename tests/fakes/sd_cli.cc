// Stand-in for the engine's sd-cli: same command line and model checks as
// the sd-server stand-in; writes a real PNG at the aligned size. Knobs
// (FAKE_SD_*) in README.md.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "base/strings.h"
#include "fake_common.h"

namespace {

namespace fs = std::filesystem;

// outputPath applies the engine's naming: a known image extension is kept,
// anything else gets ".png"; a batch uses a printf pattern when there is
// one, else name_<i>.
std::string outputPath(std::string path, int index, int count) {
  // The check ignores case and looks at the last extension only: "a.PNG" stays as it is, while
  // "out.v2" becomes "out.v2.png".
  std::string ext = base::ToLower(fs::path(path).extension().string());
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp") path += ".png";
  static const std::regex pattern("%(0?)([0-9]*)d");
  std::smatch m;
  // Only the first match is replaced, and also when the count is 1. With index 7, "img_%03d.png"
  // gives "img_007.png" and "img_%3d.png" is padded with two spaces instead. The search covers the
  // whole path, so a pattern in a directory name counts too.
  if (std::regex_search(path, m, pattern)) {
    std::string num = std::to_string(index);
    size_t width = m[2].length() > 0 ? std::stoul(m[2].str()) : 0;
    if (num.size() < width) num.insert(0, width - num.size(), m[1].length() > 0 ? '0' : ' ');
    return m.prefix().str() + num + m.suffix().str();
  }
  if (count <= 1) return path;
  fs::path p(path);
  // The first image of a batch gets a suffix as well: "out/a.png" with a count of 2 gives
  // "out/a_0.png" and "out/a_1.png".
  return (p.parent_path() / (p.stem().string() + "_" + std::to_string(index) + p.extension().string())).string();
}

}  // namespace

// One process makes one batch: the checks of model, mode and input images come first, then the
// scripted failure, the generation, the optional upscaling and the saving. A failing step returns
// at once, except for the upscaler, whose failure is only logged.
int main(int argc, char** argv) {
  fake::RecordStart(argc, argv);
  fake::Args args = fake::ParseArgs(argc, argv, fake::Program::Cli);
  fake::Model model = fake::LoadModel(args, fake::Program::Cli);

  std::string mode = args.Get("--mode", "img_gen");
  if (mode == "vid_gen" && !model.video) {
    // The engine asserts here instead of reporting an error.
    fake::Err("stable-diffusion.cpp:3612: GGML_ASSERT(sd_version_is_wan(sd_ctx->sd->version)) failed\n");
    std::abort();
  }
  if (mode != "img_gen" || model.video) {
    fake::Error("main.cpp", 720, "fake sd-cli: only img_gen with an image model is simulated (mode " + mode + ")");
    return 1;
  }

  // Input images must decode; the first one gives the size when -W/-H are
  // absent. Reference images are not resized.
  std::vector<std::string> inputs;
  // The initial image goes in before the reference images, because the first entry is the one that
  // sets the default size.
  if (args.Has("--init-img")) inputs.push_back(args.Get("--init-img"));
  for (auto& r : args.refImages)
    inputs.push_back(r);
  int imgW = 0, imgH = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    auto bytes = base::ReadFile(inputs[i]);
    int w = 0, h = 0;
    if (!bytes || !fake::DecodePNG(*bytes, w, h)) {
      fake::Error("main.cpp", 540, "load image from '" + inputs[i] + "' failed");
      return 1;
    }
    if (i == 0) {
      imgW = w;
      imgH = h;
    }
  }

  // This comes after the input checks, so an unreadable image is still reported as such even when
  // a failure is scripted.
  if (auto status = fake::Env("FAKE_SD_CLI_EXIT")) {
    fake::Error("stable-diffusion.cpp", 3335, "generate_image failed");
    return static_cast<int>(fake::EnvInt("FAKE_SD_CLI_EXIT", 1));
  }

  fake::Generation g;
  // An explicit size wins over that of the first input image, and 512 is used when there is
  // neither. Each side is settled on its own.
  g.width = static_cast<int>(args.Int("--width", imgW > 0 ? imgW : 512));
  g.height = static_cast<int>(args.Int("--height", imgH > 0 ? imgH : 512));
  g.seed = args.Int("--seed", 42);
  if (g.seed < 0) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    g.seed = std::rand();
  }
  g.steps = static_cast<int>(args.Int("--steps", 20));
  // At least one image is made, since sizes[0] is read below. The saving loop also reads sizes[i]
  // for each index under the count, so the callback has to run once per image.
  g.count = std::max(1, static_cast<int>(args.Int("--batch-count", 1)));
  g.sampler = fake::SamplerTitle(fake::ResolveSampler(args.Get("--sampling-method")), args.Get("--model").empty());
  g.img2img = args.Has("--init-img");
  g.strength = args.Float("--strength", 0.75);
  g.refImages = static_cast<int>(args.refImages.size());
  g.tae = !args.Get("--taesd").empty();
  g.loadWeights = true;
  g.delayMs = fake::EnvInt("FAKE_SD_DELAY_MS", 0);

  std::vector<std::pair<int, int>> sizes;
  fake::RunGeneration(g, [&](int, int w, int h) { sizes.push_back({w, h}); });

  // ESRGAN stand-in: a readable upscaler file doubles both sides (x2).
  int scale = 1;
  if (std::string up = args.Get("--upscale-model"); !up.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(up, ec)) {
      scale = 2;
      fake::Info("main.cpp", 1142,
                 "upscaling from (" + std::to_string(sizes[0].first) + " x " + std::to_string(sizes[0].second) +
                     ") to (" + std::to_string(sizes[0].first * 2) + " x " + std::to_string(sizes[0].second * 2) + ")");
    } else {
      // The run goes on after this: scale stays 1, and the images are saved at their own size.
      fake::Error("upscaler.cpp", 48, "init model loader from file failed: '" + up + "'");
      fake::Error("main.cpp", 1130, "new_upscaler_ctx failed");
    }
  }

  std::string out = args.Get("--output", "./output.png");
  int saved = 0;
  for (int i = 0; i < g.count; i++) {
    std::string path = outputPath(out, i, g.count);
    std::string bytes = fake::EnvOn("FAKE_SD_CLI_BAD_OUTPUT")
                            ? std::string("this is not a PNG image\n")
                            : fake::EncodePNG(sizes[i].first * scale, sizes[i].second * scale, g.seed + i,
                                              args.Flag("--disable-image-metadata") ? "" : args.Get("--prompt"));
    bool ok = true;
    // With this knob ok stays true, so success is logged and the status is 0 although no file was
    // written.
    if (!fake::EnvOn("FAKE_SD_CLI_NO_OUTPUT")) {
      std::error_code ec;
      if (fs::path parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent, ec);
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << bytes;
      // Closing first flushes the buffer, so a write that fails only at that point still shows in
      // the stream state tested next.
      f.close();
      ok = static_cast<bool>(f);
    }
    if (!ok) {
      fake::Error("main.cpp", 1190, "save result image " + std::to_string(i) + " to '" + path + "' (failure)");
      return 1;
    }
    fake::Info("main.cpp", 1188, "save result image " + std::to_string(i) + " to '" + path + "' (success)");
    saved++;
  }
  fake::Info("main.cpp", 1200, std::to_string(saved) + "/" + std::to_string(g.count) + " images saved");
  return 0;
}
