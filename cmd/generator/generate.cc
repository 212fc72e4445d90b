/*
 * Makes one image from a command line. Run settles the cheap questions first (flags, prompt,
 * configuration, model), then downloads, picks a runner and hands it the request that buildRequest
 * puts together. Failures after flag parsing are logged and become status 1. An interruption
 * object is shared between the signal watcher and Run: it must know when generation begins and
 * ends, because a signal is treated differently in between.
 */
#include "generate.h"

#include <unistd.h>

#include <fmt/format.h>

#include <random>
#include <stop_token>

#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/engine.h"
#include "config/paths.h"
#include "engine/engine.h"
#include "modelmanager/manager.h"
#include "platform/folders.h"
#include "platform/signals.h"
#include "progress/progress.h"
#include "version/version.h"

namespace generator {

namespace {

constexpr const char* kProgram = "velksd-generate";
// Given to the server runner only; the cli runner is made without a time limit here.
constexpr std::chrono::seconds kServerTimeout{600};

void out(std::string_view text) {
  base::WriteAll(STDOUT_FILENO, text);
}

// fail ends the program the way every failure after the flags does.
int fail(std::string_view message) {
  base::LogLine(message);
  return 1;
}

// An empty string stands for a flag that was not given, which lets Run and buildRequest fall back
// to the settings.
struct Flags {
  std::string model, prompt, promptFile, profile, input, mode, args, outputDir, modelsDir;
  long long seed = -1;
  bool dryRun = false;
  bool version = false;
};

void define(base::FlagSet& fs, Flags& f) {
  fs.String("m", &f.model, "", "Model ID — must be enabled in config/models.json (required)");
  fs.String("p", &f.prompt, "", "Image generation prompt");
  fs.String("pf", &f.promptFile, "", "Path to a text file containing the prompt");
  fs.String("profile", &f.profile, "", "Hardware profile ID (overrides settings.json)");
  fs.String("r", &f.input, "", "Path to input image for edit-mode models (optional)");
  fs.Int("seed", &f.seed, -1, "RNG seed for reproducibility (-1 = random)");
  fs.String("mode", &f.mode, "", "Runner mode: cli (default) or server");
  fs.Bool("dry-run", &f.dryRun, false, "Print the assembled command/request without executing it");
  fs.String("args", &f.args, "", "Extra sd arguments, space-separated (e.g. '--steps 20')");
  fs.String("output-dir", &f.outputDir, "", "Override output directory (default: settings.json output_dir)");
  fs.String("models-dir", &f.modelsDir, "", "Override models directory (default: settings.json models_dir)");
  fs.Bool("version", &f.version, false, "Print the version and exit");
}

// interruption decides what a signal does: while an image is being made it
// stops the runner, which ends sd-cli and removes the unfinished file, and
// the program ends by the signal afterwards; at any other time the signal
// ends the program at once, as it would without a watcher.
class interruption {
 public:
  void onSignal(int sig) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // Checked under the same lock that beginGenerating takes, so a signal either comes before
    // generation and ends the program here, or comes after and goes through the stop token.
    if (!generating_) platform::DieBySignal(sig);
    // The first signal is the one the program later ends by. A second one changes nothing: sig_
    // stays and a repeated request_stop has no effect.
    if (sig_ == 0) sig_ = sig;
    stop_.request_stop();
  }
  std::stop_token beginGenerating() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    generating_ = true;
    return stop_.get_token();
  }
  // endGenerating ends the program by a signal that came meanwhile. The
  // terminal's Ctrl+C reaches sd-cli as well, which may end, and so end the
  // run, before the watcher has taken the generator's own signal.
  void endGenerating() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    generating_ = false;
    // sig_ is set when the watcher has already delivered the signal. Otherwise one may still be
    // pending, and it is taken here; 0 means there was none and Run goes on.
    int sig = sig_ != 0 ? sig_ : platform::TakePendingTermSignal();
    if (sig != 0) platform::DieBySignal(sig);
  }

 private:
  base::Mutex mu_;
  bool generating_ GUARDED_BY(mu_) = false;
  int sig_ GUARDED_BY(mu_) = 0;
  // A stop source cannot be reset, so one interruption object serves a single generation.
  std::stop_source stop_;
};

std::string workingDir() {
  auto wd = platform::WorkingDir();
  return config::AbsPath(wd ? wd->string() : ".");
}

}  // namespace

base::Result<std::string> resolvePrompt(const std::string& prompt, const std::string& promptFile, bool dryRun) {
  // A prompt of blanks counts as given and is not trimmed. The file is looked at before dryRun, so
  // an unreadable -pf is an error in a dry run too.
  if (!prompt.empty()) return prompt;
  if (!promptFile.empty()) {
    auto data = base::ReadFile(promptFile);
    if (!data) return base::Wrap(data.error(), "reading prompt file");
    return std::string(base::TrimSpace(*data));
  }
  if (dryRun) return std::string();
  return base::Error("prompt required: use -p or -pf");
}

base::Result<std::unique_ptr<runner::Runner>> newRunner(const std::string& mode, const config::Settings& settings) {
  if (mode == "cli") return std::unique_ptr<runner::Runner>(std::make_unique<runner::CLIRunner>());
  if (mode == "server") {
    std::string url = engine::ReadEngineURL();
    if (url.empty()) url = settings.ServerURL;
    if (url.empty()) url = "http://localhost:18080";
    while (!url.empty() && url.back() == '/')
      url.pop_back();
    return std::unique_ptr<runner::Runner>(std::make_unique<runner::ServerRunner>(url, kServerTimeout));
  }
  return base::Errorf("unknown mode {} — use cli or server", base::Quote(mode));
}

long long randomSeed() {
  std::random_device rd;
  // Two 32-bit draws fill the 64-bit generator seed. The cast has to come before the shift, since
  // shifting a 32-bit value by 32 is undefined.
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) | rd());
  return std::uniform_int_distribution<long long>(0, 2147483647)(gen);
}

runner::GenerateRequest buildRequest(const requestInput& in, const config::Settings& settings,
                                     const config::Profile& profile, const config::Model& model,
                                     const std::map<std::string, config::Tuning>& tuning) {
  std::string bin = config::EngineBinary(settings.SDBinaryPath, profile.Backend, "sd-cli");
  std::string workDir = config::EngineWorkDir(bin, profile.Backend);
  // With a working folder of its own, sd-cli must not be named by a path relative to the current
  // one. Without a working folder the path stays as configured.
  if (!workDir.empty()) bin = config::AbsPath(bin);

  config::Tuning t;
  if (auto it = tuning.find(model.ID); it != tuning.end()) t = it->second;
  // Tuning changes both lists together. With VAETiling "off" and VAE "cpu", the model arguments
  // "--steps 8 --vae-tiling" become "--steps 8 --vae-on-cpu", and "--vae-tiling" leaves the
  // profile arguments as well.
  auto [profileArgs, modelArgs] = t.Apply(config::BuildArgs(profile), model.DefaultArgs);

  runner::GenerateRequest req;
  req.Model = model;
  // Has to follow the copy of the model, which would overwrite it. The caller's model keeps its
  // own arguments.
  req.Model.DefaultArgs = std::move(modelArgs);
  req.Prompt = in.prompt;
  req.InputImage = in.inputImage;
  req.Seed = in.seed;
  req.DryRun = in.dryRun;
  req.OutputDir = in.outputDir.empty() ? settings.OutputDir : in.outputDir;
  req.ModelsDir = in.modelsDir.empty() ? settings.ModelsDir : in.modelsDir;
  req.SDBinary = bin;
  req.WorkDir = workDir;
  req.ProfileArgs = std::move(profileArgs);
  req.ExtraArgs = in.extraArgs;
  return req;
}

int Run(const std::vector<std::string>& args) {
  // Declared before the watcher and so destroyed after it, because the watcher's callback holds a
  // reference to this object.
  interruption interrupt;
  platform::SignalWatcher signals([&interrupt](int sig) { interrupt.onSignal(sig); });

  Flags f;
  base::FlagSet fs(kProgram);
  define(fs, f);
  if (auto outcome = fs.Parse(args); outcome != base::FlagSet::Outcome::Ok) return base::ExitStatus(outcome);

  // Answered before the check for -m, so the version needs neither a model nor any configuration.
  if (f.version) {
    out(fmt::format("{} v{}\n", kProgram, version::Version));
    return 0;
  }
  if (f.model.empty()) {
    fs.Usage();
    return 1;
  }

  auto prompt = resolvePrompt(f.prompt, f.promptFile, f.dryRun);
  if (!prompt) return fail(prompt.error().message());
  if (auto st = config::LoadDotEnv(".env"); !st) return fail("loading .env: " + st.error().message());

  auto mgr = modelmanager::Manager::New("config/models.json", "config/settings.json", "config/profiles.json");
  if (!mgr) return fail("config: " + mgr.error().message());
  mgr->WithProgress(std::shared_ptr<progress::Reporter>(progress::ForOutput(STDERR_FILENO)));
  if (!f.profile.empty()) {
    if (auto st = mgr->SetProfile(f.profile); !st) return fail("profile: " + st.error().message());
  }
  // Set before the file check and the download, so that the manager works with the same folder the
  // request will name.
  if (!f.modelsDir.empty()) mgr->Settings().ModelsDir = f.modelsDir;

  auto model = mgr->Find(f.model);
  if (!model) return fail(model.error().message());
  // Also in a dry run, which downloads nothing: sd-cli would get an empty path.
  if (auto st = mgr->CheckFileNames(**model); !st) return fail(st.error().message());
  if (!f.dryRun) {
    if (auto st = mgr->Download(f.model); !st) return fail("download: " + st.error().message());
  }

  const config::Settings& settings = mgr->Settings();
  // The flag wins over the settings' default mode, and "cli" is the last resort.
  std::string mode = !f.mode.empty() ? f.mode : !settings.DefaultMode.empty() ? settings.DefaultMode : "cli";
  auto run = newRunner(mode, settings);
  if (!run) return fail("runner: " + run.error().message());

  requestInput in;
  in.prompt = *prompt;
  in.inputImage = f.input;
  in.dryRun = f.dryRun;
  in.outputDir = f.outputDir;
  in.modelsDir = f.modelsDir;
  in.extraArgs = base::Fields(f.args);
  // Any negative value asks for a random seed, not just -1, while 0 is a seed like others. The
  // chosen number is logged so that the image can be made again with -seed.
  in.seed = f.seed < 0 ? randomSeed() : f.seed;
  base::Logf("seed: {}", in.seed);

  std::map<std::string, config::Tuning> tuning;
  // Tuning is optional: if it fails to load, the reason is logged and the empty map leaves the
  // arguments untuned.
  if (auto t = config::LoadTuning(config::TuningPath(workingDir())); t) {
    tuning = std::move(*t);
  } else {
    base::Logf("tuning ignored: {}", t.error().message());
  }

  runner::GenerateRequest req = buildRequest(in, settings, mgr->Profile(), **model, tuning);
  // beginGenerating runs before Generate is entered, so from the runner's first step on a signal
  // stops the run instead of ending the program at once.
  auto result = (*run)->Generate(interrupt.beginGenerating(), req);
  // Must come before the result is looked at. After Ctrl+C, Generate may return an error, and the
  // program should then end by the signal rather than with status 1 and a "generation" message.
  interrupt.endGenerating();
  if (!result) return fail("generation: " + result.error().message());
  (void)(*run)->Close();
  out("\n");
  return 0;
}

}  // namespace generator
