// sd-server's argument list, rebuilt at every start of the engine.
#include "engine/engine.h"

#include "base/files.h"
#include "base/log.h"
#include "config/engine.h"
#include "config/ffmpeg.h"
#include "config/paths.h"
#include "engine/internal.h"
#include "runner/dedupe.h"

namespace engine {

std::vector<std::string> BuildServerStartArgs(const config::Model& model, const config::Settings& settings,
                                              const config::Profile& profile, const std::string& port,
                                              const config::Tuning& tuning) {
  std::vector<std::string> args;
  auto path = [&](const std::string& name) {
    return config::AbsPath(config::FindModelFile(settings.ModelsDir, name).string());
  };
  auto file = [&](const char* flag, const std::string& name) {
    if (name.empty()) return;
    args.push_back(flag);
    args.push_back(path(name));
  };
  // The engine reads a single-file checkpoint only through -m; as a diffusion
  // model it finds no model family and exits.
  args.push_back(model.HasSeparateTextEncoder() ? "--diffusion-model" : "-m");
  args.push_back(path(model.FileName));
  file("--vae", model.VAEFile);
  file("--taesd", model.TAEFile);
  if (!model.AudioVAEFile.empty()) {
    if (!config::FindFFmpeg().empty()) {
      file("--audio-vae", model.AudioVAEFile);
    } else {
      base::LogLine("ffmpeg (mit libopus und libvpx-vp9) nicht gefunden -- Videos entstehen ohne Ton");
    }
  }
  file("--llm", model.LLMFile);
  file("--clip_l", model.ClipLFile);
  file("--t5xxl", model.T5XXLFile);
  file("--llm_vision", model.LLMVisionFile);
  // No tokenizer argument: the engine has tokenizers built in and refuses
  // the flag, which would fail every load of such a model.

  auto [profileArgs, modelArgs] = tuning.Apply(config::BuildArgs(profile), model.DefaultArgs);
  args.insert(args.end(), profileArgs.begin(), profileArgs.end());
  args.insert(args.end(), modelArgs.begin(), modelArgs.end());
  args = runner::DedupeBoolFlags(args);

  if (!runner::NamesFlag(config::kLoraDirFlag, {&profileArgs, &modelArgs})) {
    std::string loras = config::AbsPath(config::LoraDir(settings.ModelsDir).string());
    // A folder that cannot be made leaves the engine without LoRAs, nothing worse.
    (void)base::MkdirAll(loras);
    args.push_back(config::kLoraDirFlag);
    args.push_back(loras);
  }
  args.push_back("--disable-image-metadata");
  args.push_back("--listen-port");
  args.push_back(port);
  return args;
}

std::function<std::vector<std::string>(int)> ServerArgs(config::Model model, config::Settings settings,
                                                        std::function<config::Profile()> activeProfile,
                                                        std::filesystem::path tuningPath) {
  return [model = std::move(model), settings = std::move(settings), activeProfile = std::move(activeProfile),
          tuningPath = std::move(tuningPath)](int port) {
    config::Tuning tuning;
    auto all = config::LoadTuning(tuningPath);
    if (!all) {
      base::Logf("Anpassungen nicht lesbar, es gelten die Vorgaben: {}", all.error().message());
    } else if (auto it = all->find(model.ID); it != all->end()) {
      tuning = it->second;
    }
    config::Profile profile = activeProfile ? activeProfile() : config::Profile{};
    return BuildServerStartArgs(model, settings, profile, std::to_string(port), tuning);
  };
}

}  // namespace engine
