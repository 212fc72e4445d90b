/*
 * Checks the argument list sd-server is started with, from the pure builder up to a started
 * process. Most tests call BuildServerStartArgs with small models and compare the whole list, so
 * order counts as much as content. ServerArgs is then called repeatedly while tuning.json and the
 * profile change between calls. The last test runs an Engine on a fake sd-server that records its
 * argv, and reloads it to see new tuning arrive. The fixture supplies model files in a temporary
 * folder and an environment in which no installed ffmpeg is picked up by chance.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "testutil/testutil.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// LogCapture collects the standard log lines while it lives.
class LogCapture {
 public:
  // The sink holds this, so the object must stay in place until the destructor clears the sink.
  // The mutex lets lines arrive from other threads while text() reads.
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // expect: no line when want is empty, else a last line ending in want (the
  // date prefix of the standard log differs).
  void expect(const std::string& want) {
    // One copy is taken under the lock, so the check and the failure message speak of the same
    // text.
    std::string t = text();
    if (want.empty()) {
      EXPECT_EQ(t, "");
    } else {
      EXPECT_TRUE(base::EndsWith(t, want)) << t;
    }
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class LaunchTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  testutil::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
  // PATH names a folder that is not created here and SD_FFMPEG_PATH is unset, so the audio test
  // alone decides whether ffmpeg is found.
  testutil::ScopedEnv path{"PATH", (dir / "nobin").string()};
  testutil::ScopedEnv ffmpeg{"SD_FFMPEG_PATH", std::nullopt};
  // Built from dir, which must therefore stay declared above it.
  fs::path models = dir / "models";
  config::Settings settings;

  void SetUp() override {
    settings.ModelsDir = models.string();
    // One byte is enough for these files: the builder looks them up by name and puts only their
    // paths in the list.
    for (const char* f : {"main.gguf", "ae.safetensors", "taesd.safetensors", "qwen.gguf", "clip_l.safetensors",
                          "t5xxl.gguf", "vision.gguf", "tok.json", "up.pth", "audio.safetensors"}) {
      dir.Write("models/" + std::string(f), "x");
    }
  }
  std::string in(const std::string& name) { return (models / name).string(); }
  // withTail ends a list as every start does: the LoRA folder, no metadata,
  // the port.
  Args withTail(Args head, const std::string& port = "18080") {
    // Fits only lists that name no LoRA folder themselves; where a model or profile does, the test
    // spells out the whole list.
    for (const std::string& a : {std::string("--lora-model-dir"), in("loras"), std::string("--disable-image-metadata"),
                                 std::string("--listen-port"), port})
      head.push_back(a);
    return head;
  }
};

TEST_F(LaunchTest, ArgumentListOrder) {
  config::Model checkpoint;
  checkpoint.ID = "sd15";
  checkpoint.FileName = "main.gguf";

  config::Model full;
  full.ID = "big";
  full.FileName = "main.gguf";
  full.VAEFile = "ae.safetensors";
  full.TAEFile = "taesd.safetensors";
  full.LLMFile = "qwen.gguf";
  full.ClipLFile = "clip_l.safetensors";
  full.T5XXLFile = "t5xxl.gguf";
  full.LLMVisionFile = "vision.gguf";
  // This file and the upscaler are set so that their absence from the expected list proves
  // something.
  full.TokenizerFile = "tok.json";
  full.UpscaleModelFile = "up.pth";

  config::Model withArgs = checkpoint;
  // The profile gpu below switches on tiling as well, so --vae-tiling arrives twice. Deduplication
  // keeps the first, which stands in the profile's part, ahead of --steps.
  withArgs.DefaultArgs = {"--vae-tiling", "--steps", "20", "--cfg-scale", "1.0"};

  config::Profile none;
  config::Profile gpu;
  gpu.RuntimeArgs = {"--diffusion-fa"};
  gpu.VAETiling = true;
  gpu.Memory.VAEOnCPU = true;
  gpu.Threads = 6;
  config::Profile offload;
  offload.Memory.OffloadToCPU = true;

  config::Tuning noTuning;
  // Both the profile and the model ask for tiling in the case that uses this, so "off" has to
  // clear two lists.
  config::Tuning tilingOff;
  tilingOff.VAETiling = "off";
  // The profile offload already gives --offload-to-cpu. The tuned "on" takes it out of the
  // profile's part and puts it behind the model's arguments, so it appears once, after
  // --vae-on-cpu.
  config::Tuning moved;
  moved.VAE = "cpu";
  moved.Offload = "on";

  // The three references point at the locals above, so a temporary must not be passed for them: it
  // would be gone before the loop runs.
  struct Case {
    std::string name;
    const config::Model& model;
    const config::Profile& profile;
    const config::Tuning& tuning;
    Args want;
  };
  std::vector<Case> cases = {
      {"a checkpoint alone goes through -m", checkpoint, none, noTuning, withTail({"-m", in("main.gguf")})},
      {"separate text encoder: diffusion model; no tokenizer, no upscaler", full, none, noTuning,
       withTail({"--diffusion-model", in("main.gguf"), "--vae", in("ae.safetensors"), "--taesd",
                 in("taesd.safetensors"), "--llm", in("qwen.gguf"), "--clip_l", in("clip_l.safetensors"), "--t5xxl",
                 in("t5xxl.gguf"), "--llm_vision", in("vision.gguf")})},
      {"a switch of profile and model once, at its first place", withArgs, gpu, noTuning,
       withTail({"-m", in("main.gguf"), "--diffusion-fa", "--vae-tiling", "--vae-on-cpu", "--threads", "6", "--steps",
                 "20", "--cfg-scale", "1.0"})},
      {"an off word removes the switch from both lists", withArgs, gpu, tilingOff,
       withTail({"-m", in("main.gguf"), "--diffusion-fa", "--vae-on-cpu", "--threads", "6", "--steps", "20",
                 "--cfg-scale", "1.0"})},
      {"on words move to the end of the model list", withArgs, offload, moved,
       withTail({"-m", in("main.gguf"), "--vae-tiling", "--steps", "20", "--cfg-scale", "1.0", "--vae-on-cpu",
                 "--offload-to-cpu"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildServerStartArgs(c.model, settings, c.profile, "18080", c.tuning), c.want);
  }
}

TEST_F(LaunchTest, TheEngineGetsALoraFolderOfItsOwn) {
  // Without one the engine walks its working folder, the install with every
  // model file, and lists the checkpoints as LoRAs.
  config::Model m;
  m.FileName = "main.gguf";
  // Checked before the first call, so that the folder found afterwards can only come from the
  // builder.
  EXPECT_FALSE(fs::exists(models / "loras"));
  EXPECT_EQ(BuildServerStartArgs(m, settings, {}, "18080", {}), withTail({"-m", in("main.gguf")}));
  EXPECT_TRUE(fs::is_directory(models / "loras")) << "made when missing";

  // A folder named by the model's or the profile's arguments is the only one.
  m.DefaultArgs = {"--lora-model-dir", "/data/loras"};
  // Left empty for the first comparison, so the folder comes from the model alone; further down
  // the roles are swapped to cover the other list.
  config::Profile profile;
  EXPECT_EQ(BuildServerStartArgs(m, settings, profile, "1", {}),
            (Args{"-m", in("main.gguf"), "--lora-model-dir", "/data/loras", "--disable-image-metadata", "--listen-port",
                  "1"}));
  m.DefaultArgs = {};
  profile.RuntimeArgs = {"--lora-model-dir", "/profile/loras"};
  EXPECT_EQ(BuildServerStartArgs(m, settings, profile, "1", {}),
            (Args{"-m", in("main.gguf"), "--lora-model-dir", "/profile/loras", "--disable-image-metadata",
                  "--listen-port", "1"}));
}

TEST_F(LaunchTest, FilesComeFromTheSearchFoldersAndBecomeAbsolute) {
  // A file only in the per-user model folder is passed from there; one that
  // lies nowhere is passed as it would lie in models_dir.
  fs::path user = dir.Write("cache/VelkSd/models/user-vae.safetensors", "x");
  config::Model m;
  m.FileName = "absent.gguf";
  m.VAEFile = "user-vae.safetensors";
  EXPECT_EQ(BuildServerStartArgs(m, settings, {}, "7", {}),
            withTail({"-m", in("absent.gguf"), "--vae", user.string()}, "7"));

  config::Settings relative;
  // A relative folder is resolved against the working folder, since AbsPath is applied to what the
  // search returns. Index 1 is the path that follows the model switch.
  relative.ModelsDir = "rel-models";
  EXPECT_EQ(BuildServerStartArgs(m, relative, {}, "7", {})[1],
            (fs::current_path() / "rel-models/absent.gguf").string());
}

TEST_F(LaunchTest, AudioVAEOnlyWithAUsableFFmpeg) {
  config::Model video;
  video.FileName = "main.gguf";
  video.AudioVAEFile = "audio.safetensors";
  // The text encoder file makes this a --diffusion-model start, and it also shows that --audio-vae
  // comes before --llm.
  video.LLMFile = "qwen.gguf";
  struct Case {
    std::string name;
    std::optional<std::string> ffmpeg;
    Args want;
    std::string log;
  };
  std::string fake = (testutil::FakesDir() / "ffmpeg").string();
  std::vector<Case> cases = {
      {"with ffmpeg", fake,
       withTail(
           {"--diffusion-model", in("main.gguf"), "--audio-vae", in("audio.safetensors"), "--llm", in("qwen.gguf")}),
       ""},
      {"without", std::nullopt, withTail({"--diffusion-model", in("main.gguf"), "--llm", in("qwen.gguf")}),
       "ffmpeg (mit libopus und libvpx-vp9) nicht gefunden -- Videos entstehen ohne Ton\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's value for one round; nullopt unsets it, and the fixture's PATH then
    // offers nothing either.
    testutil::ScopedEnv env("SD_FFMPEG_PATH", c.ffmpeg);
    // A new capture for each case starts empty, so a line logged by an earlier case cannot satisfy
    // this one.
    LogCapture log;
    EXPECT_EQ(BuildServerStartArgs(video, settings, {}, "18080", {}), c.want);
    log.expect(c.log);
  }
}

TEST_F(LaunchTest, ArgumentFunctionReadsTuningAtEveryCall) {
  config::Model m;
  m.ID = "m1";
  m.FileName = "main.gguf";
  m.DefaultArgs = {"--vae-tiling"};
  fs::path tuning = dir / "data/tuning.json";
  config::Profile profile;
  // The model and settings are copied into the function, but the lambda refers to the local
  // profile. Changes made to it in the loop are therefore seen by the next call. The same function
  // serves all steps, so arguments kept from an earlier call would show.
  auto args = ServerArgs(
      m, settings, [&] { return profile; }, tuning);

  struct Step {
    std::string name;
    std::optional<std::string> file;  // nullopt: no tuning.json
    std::vector<std::string> profileArgs;
    Args want;
    std::string log;
  };
  // A tuning file that fails to load counts as no tuning: the start goes on with the model's own
  // --vae-tiling and one log line. An entry for another model changes nothing and logs nothing.
  std::vector<Step> steps = {
      {"no file", std::nullopt, {}, withTail({"-m", in("main.gguf"), "--vae-tiling"}), ""},
      {"entry of the model",
       R"({"m1":{"vae_tiling":"off","vae":"cpu"}})",
       {},
       withTail({"-m", in("main.gguf"), "--vae-on-cpu"}),
       ""},
      {"only other models",
       R"({"other":{"vae_tiling":"off"}})",
       {},
       withTail({"-m", in("main.gguf"), "--vae-tiling"}),
       ""},
      {"profile asked afresh", R"({})", {"--fa"}, withTail({"-m", in("main.gguf"), "--fa", "--vae-tiling"}), ""},
      {"unreadable: no tuning",
       R"({"m1":{"vae_tiling":"sometimes"}})",
       {},
       withTail({"-m", in("main.gguf"), "--vae-tiling"}),
       "Anpassungen nicht lesbar, es gelten die Vorgaben: " + tuning.string() +
           ": m1: --vae-tiling: unbekannter Wert \"sometimes\"\n"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.file) {
      dir.Write("data/tuning.json", *st.file);
    } else {
      // Removing a file that is not there returns false without throwing, which the first step
      // relies on.
      fs::remove(tuning);
    }
    profile.RuntimeArgs = st.profileArgs;
    LogCapture log;
    EXPECT_EQ(args(18080), st.want);
    log.expect(st.log);
  }
}

TEST_F(LaunchTest, TuningChangeAppliesAtTheNextLoad) {
  // Set before the engine starts, so that the child process inherits it and knows where to record
  // its start.
  testutil::ScopedEnv record("FAKE_SD_RECORD", (dir / "record.jsonl").string());
  config::Model m;
  m.ID = "m1";
  m.FileName = "main.gguf";
  fs::path tuning = dir / "data/tuning.json";
  dir.Write("data/tuning.json", R"({"m1":{"vae_tiling":"on"}})");

  // Declared before the engine, because the started callback appends to it and must not outlive
  // it. Index 0 is the first load and index 1 the second.
  std::vector<int> pids;
  Options o;
  o.bin = (testutil::FakesDir() / "sd-server").string();
  o.args = ServerArgs(
      m, settings, [] { return config::Profile{}; }, tuning);
  o.logPath = (dir / "cache/VelkSd/logs/sd-server.log").string();
  o.started = [&](int pid) { pids.push_back(pid); };
  // A short poll interval keeps the readiness wait from slowing the test, and the empty out keeps
  // its dots off the console.
  o.timings.readyPoll = 10ms;
  o.out = [](std::string_view) {};
  Engine e(o);

  // Finds the start record of one process by its PID and drops argv[0], the program itself. Lines
  // that do not parse, such as the empty rest after the last newline, are passed over. Without a
  // match the list is empty and the comparison fails.
  auto argvOf = [&](int pid) {
    for (const std::string& line : base::Split(testutil::ReadAll(dir / "record.jsonl"), "\n")) {
      auto j = base::ParseJSON(line);
      if (j && (*j)["event"] == "start" && (*j)["pid"] == pid) {
        Args argv = (*j)["argv"].get<Args>();
        return Args(argv.begin() + 1, argv.end());
      }
    }
    return Args{};
  };

  auto a = e.Acquire({});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The use is given back at once, so none is open when Unload is called below.
  e.Release({}, false);
  std::string port = a->url.substr(a->url.rfind(':') + 1);
  EXPECT_EQ(argvOf(pids.at(0)), withTail({"-m", in("main.gguf"), "--vae-tiling"}, port));

  // Written while the first process is still loaded; its arguments are fixed, so only a new start
  // can show the change.
  dir.Write("data/tuning.json", R"({"m1":{"vae":"cpu"}})");
  ASSERT_TRUE(e.Unload().has_value());
  // The second Acquire must find the engine unloaded, or it could be served by the old process and
  // pids would have no second entry.
  ASSERT_TRUE(testutil::WaitFor([&] { return e.Status().State == "unloaded"; }));
  auto b = e.Acquire({});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  e.Release({}, false);
  port = b->url.substr(b->url.rfind(':') + 1);
  // The new entry replaces the old one as a whole: --vae-tiling is gone because the file no longer
  // names it and the model has no default arguments.
  EXPECT_EQ(argvOf(pids.at(1)), withTail({"-m", in("main.gguf"), "--vae-on-cpu"}, port));
}

}  // namespace
}  // namespace engine
