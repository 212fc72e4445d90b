#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "config/engine.h"
#include "config/paths.h"
#include "image/resolution.h"
#include "platform/process.h"
#include "runner/dedupe.h"
#include "runner/runner.h"

namespace runner {

namespace {

// ownLoraDir: sd-cli gets the models folder's LoRA folder unless one of the
// argument lists names a folder itself.
bool ownLoraDir(const GenerateRequest& req) {
  return !NamesFlag(config::kLoraDirFlag, {&req.ProfileArgs, &req.Model.DefaultArgs, &req.ExtraArgs});
}

}  // namespace

std::vector<std::string> CLIRunner::buildArgs(const std::string& outputPath, const GenerateRequest& req) const {
  const config::Model& m = req.Model;
  auto path = [&](const std::string& name) {
    std::string p = config::FindModelFile(req.ModelsDir, name).string();
    // sd-cli runs in another folder: relative paths would point there.
    return req.WorkDir.empty() ? p : config::AbsPath(p);
  };
  std::vector<std::string> args;
  auto file = [&](const char* flag, const std::string& name) {
    if (name.empty()) return;
    args.push_back(flag);
    args.push_back(path(name));
  };
  // The engine reads a single-file checkpoint only through -m; weights that
  // need separate text encoders only through --diffusion-model.
  args.push_back(m.HasSeparateTextEncoder() ? "--diffusion-model" : "-m");
  args.push_back(path(m.FileName));
  file("--vae", m.VAEFile);
  file("--llm", m.LLMFile);
  file("--llm_vision", m.LLMVisionFile);
  // Without its CLIP-L and T5-XXL encoders a FLUX-style model cannot read
  // the prompt. No tokenizer argument: the engine has its tokenizers built in
  // and refuses the flag.
  file("--clip_l", m.ClipLFile);
  file("--t5xxl", m.T5XXLFile);
  if (!req.InputImage.empty()) {
    args.push_back("-r");
    args.push_back(req.InputImage);
  }
  args.insert(args.end(), {"-p", req.Prompt, "-o", outputPath, "--disable-image-metadata"});
  if (ownLoraDir(req)) {
    std::string loras = config::LoraDir(req.ModelsDir).string();
    args.push_back(config::kLoraDirFlag);
    args.push_back(req.WorkDir.empty() ? loras : config::AbsPath(loras));
  }
  args.insert(args.end(), req.ProfileArgs.begin(), req.ProfileArgs.end());
  args.insert(args.end(), m.DefaultArgs.begin(), m.DefaultArgs.end());
  if (req.Seed >= 0) {
    args.push_back("-s");
    args.push_back(std::to_string(req.Seed));
  }
  args.insert(args.end(), req.ExtraArgs.begin(), req.ExtraArgs.end());

  args = DedupeBoolFlags(args);
  image::AlignResolutionInArgs(args, m.TileSize(), console_.Out);
  if (!m.UpscaleModelFile.empty()) {
    image::Resolution r = image::ResolutionFromArgs(args);
    if (m.UpscaleThresholdPx == 0 || std::max(r.Width, r.Height) >= m.UpscaleThresholdPx) {
      file("--upscale-model", m.UpscaleModelFile);
    }
  }
  return args;
}

namespace {

// discard removes what a failed or interrupted run left under the output
// name: the reservation, or what sd-cli wrote, which has no marks yet.
void discard(const fs::path& output) {
  std::error_code ec;
  fs::remove(output, ec);
}

base::Error interrupted(const fs::path& output) {
  discard(output);
  return base::Error("sd-cli execution failed: interrupted", base::ErrorKind::Canceled);
}

}  // namespace

base::Result<GenerateResult> CLIRunner::Generate(std::stop_token stop, const GenerateRequest& in) {
  auto start = std::chrono::steady_clock::now();
  long long secs = console_.UnixNow();
  GenerateRequest req = in;
  if (!req.WorkDir.empty()) {
    // The Vulkan engine runs in its own folder.
    req.OutputDir = config::AbsPath(req.OutputDir);
    req.ModelsDir = config::AbsPath(req.ModelsDir);
    req.InputImage = config::AbsPath(req.InputImage);
  }
  auto out = outputPath(req.OutputDir, req.Model.ID, secs);
  if (!out) return out.error();
  fs::path output = req.WorkDir.empty() ? *out : fs::path(config::AbsPath(out->string()));

  if (req.DryRun) {
    std::vector<std::string> args = buildArgs(output.string(), req);
    console_.Out(fmt::format("dry-run: {} {}\n", req.SDBinary, shellJoin(args)));
    return GenerateResult{output.string(), {}};
  }

  if (auto st = base::MkdirAll(req.OutputDir.empty() ? fs::path(".") : fs::path(req.OutputDir)); !st) {
    return base::Wrap(st.error(), "creating output dir");
  }
  // A folder that cannot be made leaves sd-cli without LoRAs, nothing worse.
  if (ownLoraDir(req)) (void)base::MkdirAll(config::LoraDir(req.ModelsDir));
  // Claim the name before sd-cli writes to it, so no existing image is
  // replaced and two runs in one second do not collide.
  auto reserved = createOutputFile(output, "");
  if (!reserved) return base::Wrap(reserved.error(), "creating output file");
  output = *reserved;

  std::vector<std::string> args = buildArgs(output.string(), req);
  platform::SpawnOptions opt;
  opt.argv.push_back(req.SDBinary);
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.dir = req.WorkDir;
  // sd-cli shares the console and its foreground group: its progress shows
  // and an interrupt from the keyboard reaches it as well as us.
  opt.ownGroup = false;
  auto proc = platform::Spawn(opt);
  if (!proc) {
    discard(output);
    return base::Wrap(proc.error(), "sd-cli execution failed");
  }
  platform::WaitStatus ws;
  {
    // A stop ends sd-cli at once: whatever it would still write has no marks.
    std::stop_callback end(stop, [&proc] { (void)(*proc)->Kill(); });
    ws = (*proc)->Wait();
  }
  if (stop.stop_requested()) return interrupted(output);
  if (!ws.Success()) {
    discard(output);
    return base::Wrap(base::Error(ws.error.empty() ? ws.String() : ws.error), "sd-cli execution failed");
  }

  auto data = base::ReadFile(output);
  if (!data) return base::Wrap(data.error(), "reading output image");
  if (data->empty()) {
    discard(output);
    return base::Errorf("reading output image: sd-cli wrote no image to {}", output.string());
  }
  std::string marked = markImage(*data, req, console_);
  if (stop.stop_requested()) return interrupted(output);
  if (auto st = base::WriteFileAtomic(output, marked, fs::perms(0644)); !st) {
    return base::Wrap(st.error(), "writing output image");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  console_.Out(fmt::format("\nimage saved: {} ({:.1f}s)\n", output.string(), took.count()));
  return GenerateResult{output.string(), took};
}

}  // namespace runner
