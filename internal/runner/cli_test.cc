/*
 * Tests CLIRunner on two levels. The CLIArgsTest cases call buildArgs directly and compare the
 * whole argument list, order included, without starting a process. The CLIRunTest cases run
 * Generate against a fake sd-cli that is steered by environment variables and records the
 * arguments it was started with. Both fixtures capture the console output in a shared object, so
 * notes and warnings can be compared too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/json.h"
#include "base/strings.h"
#include "engine_process.h"
#include "fixtures_test.h"
#include "runner/runner.h"

namespace runner {
namespace {

using Args = std::vector<std::string>;
using testutil::ScopedEnv;
using testutil::TempDir;

// The model search also looks in the per-user folder: keep it empty.
class CLIArgsTest : public ::testing::Test {
 protected:
  // The order of the members matters: cache_ takes its path from tmp_ and cli_ its console from
  // cap_, so each must come after its source.
  TempDir tmp_;
  ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  std::shared_ptr<testing::Captured> cap_ = std::make_shared<testing::Captured>();
  CLIRunner cli_{testing::CapturingConsole(cap_)};

  // WorkDir stays empty, so buildArgs leaves the relative models folder as it is in the expected
  // paths.
  GenerateRequest request(config::Model m) {
    GenerateRequest r;
    r.Model = std::move(m);
    r.Prompt = "a fox";
    r.Seed = 7;
    r.ModelsDir = "models";
    r.ProfileArgs = {"--vae-tiling"};
    return r;
  }
};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The stretch that buildArgs puts between the model's files and its default arguments; the
// --vae-tiling at its end comes from the request's profile arguments.
const Args kOut = {"-p",           "a fox",       "-o", "out.png", "--disable-image-metadata", "--lora-model-dir",
                   "models/loras", "--vae-tiling"};

// The lists are compared whole, so a changed catalogue entry fails here as well as a changed
// order. The seed follows the model's default arguments, and an upscaler comes after the seed,
// since buildArgs adds it last, once the final size is known.
TEST_F(CLIArgsTest, CatalogueModels) {
  struct Case {
    const char* id;
    std::string input;
    Args want;
  };
  const Case cases[] = {
      // A single-file checkpoint through -m; its upscaler has no threshold.
      {"sd-turbo", "",
       concat({{"-m", "models/sd_turbo.safetensors"},
               kOut,
               {"--cfg-scale", "1.0", "--steps", "1", "--sampling-method", "euler_a", "-W", "512", "-H", "512", "-s",
                "7", "--upscale-model", "models/RealESRGAN_x4plus_anime_6B.pth"}})},
      // A language-model text encoder: diffusion weights and --llm.
      {"z-image-turbo", "",
       concat({{"--diffusion-model", "models/z_image_turbo-Q4_K.gguf", "--vae", "models/ae.safetensors", "--llm",
                "models/Qwen3-4B-Instruct-2507-Q4_K_M.gguf"},
               kOut,
               {"--cfg-scale", "1.0", "--steps", "8", "--sampling-method", "euler", "--diffusion-fa", "-s", "7"}})},
      // CLIP-L and T5-XXL: diffusion weights with both encoders.
      {"flux1-schnell", "",
       concat({{"--diffusion-model", "models/flux1-schnell-q4_0.gguf", "--vae", "models/ae.safetensors", "--clip_l",
                "models/clip_l.safetensors", "--t5xxl", "models/t5xxl_fp16.safetensors"},
               kOut,
               {"--cfg-scale", "1.0", "--steps", "4", "--sampling-method", "euler", "--clip-on-cpu", "-s", "7"}})},
      // An edit model with a vision projection and an input image.
      {"qwen-image-edit", "in.png",
       concat({{"--diffusion-model", "models/Qwen-Image-Edit-2509-Q4_K_M.gguf", "--vae",
                "models/qwen_image_vae.safetensors", "--llm", "models/Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
                "--llm_vision", "models/Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", "-r", "in.png"},
               kOut,
               {"--cfg-scale", "2.5", "--steps", "20", "--sampling-method", "euler", "--flow-shift", "3",
                "--diffusion-fa", "-s", "7"}})},
  };
  for (const Case& c : cases) {
    GenerateRequest r = request(testing::CatalogueModel(c.id));
    r.InputImage = c.input;
    EXPECT_EQ(cli_.buildArgs("out.png", r), c.want) << c.id;
  }
  EXPECT_EQ(cap_->out, "");  // catalogue sizes are aligned already
}

TEST_F(CLIArgsTest, ListRules) {
  struct Case {
    const char* name;
    std::function<void(GenerateRequest&)> setup;
    Args want;
    std::string notes;
  };
  // A model with no extra files, default arguments or upscaler, so that each case sets only what
  // its rule is about. Cases that clear ProfileArgs keep the --vae-tiling of request() out of
  // their expected list.
  config::Model base;
  base.ID = "m";
  base.FileName = "m.safetensors";
  const Args head = {"-m", "models/m.safetensors"};
  const Case cases[] = {
      {"repeated switch kept once at its first place",
       [](GenerateRequest& r) {
         // Profile arguments come before the model's defaults, so the profile's switch is the one
         // that stays and the model's is dropped.
         r.ProfileArgs = {"--vae-tiling", "--threads", "4"};
         r.Model.DefaultArgs = {"--vae-tiling", "--steps", "20"};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras",
                "--vae-tiling", "--threads", "4", "--steps", "20", "-s", "7"}}),
       ""},
      {"prompt that looks like a switch reaches the engine",
       [](GenerateRequest& r) {
         // The prompt is the value of -p and not a switch, so it does not count as the first
         // --vae-tiling. The profile's switch stays and the model's goes.
         r.Prompt = "--vae-tiling";
         r.Model.DefaultArgs = {"-n", "-blurry", "--vae-tiling"};
       },
       concat({head,
               {"-p", "--vae-tiling", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras",
                "--vae-tiling", "-n", "-blurry", "-s", "7"}}),
       ""},
      {"seed 0 is passed",
       [](GenerateRequest& r) {
         // buildArgs leaves -s out only for a negative seed.
         r.Seed = 0;
         r.ProfileArgs = {};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras", "-s",
                "0"}}),
       ""},
      {"no tokenizer flag",
       [](GenerateRequest& r) {
         r.Model.TokenizerFile = "tokenizer.json";
         r.ProfileArgs = {};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras", "-s",
                "7"}}),
       ""},
      {"size aligned to the tile size, extra arguments last",
       [](GenerateRequest& r) {
         r.ProfileArgs = {};
         // 1000 is about 15.6 times 64 and is rounded down to 15 * 64 = 960, though 1024 is
         // nearer. The --width spelling in the extra arguments is not aligned and keeps its 1000.
         r.Model.ResolutionMultiple = 64;
         r.Model.DefaultArgs = {"-W", "1000", "-H", "1000"};
         r.ExtraArgs = {"--width", "1000"};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras", "-W",
                "960", "-H", "960", "-s", "7", "--width", "1000"}}),
       "[resolution] -W 1000 → 960 (aligned to multiple of 64)\n"
       "[resolution] -H 1000 → 960 (aligned to multiple of 64)\n"},
      {"multiple 1 leaves the size",
       [](GenerateRequest& r) {
         r.ProfileArgs = {};
         r.Model.ResolutionMultiple = 1;
         r.Model.DefaultArgs = {"-W", "1000", "-H", "1000"};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras", "-W",
                "1000", "-H", "1000", "-s", "7"}}),
       ""},
      {"upscaler below its threshold left out",
       [](GenerateRequest& r) {
         r.ProfileArgs = {};
         r.Model.UpscaleModelFile = "up.pth";
         // The longer side decides: max(1024, 1536) = 1536 is below 2048.
         r.Model.UpscaleThresholdPx = 2048;
         r.ExtraArgs = {"-W", "1024", "-H", "1536"};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras", "-s",
                "7", "-W", "1024", "-H", "1536"}}),
       ""},
      {"upscaler at its threshold added after alignment",
       [](GenerateRequest& r) {
         r.ProfileArgs = {};
         r.Model.UpscaleModelFile = "up.pth";
         // 1550 is rounded down to 24 * 64 = 1536, which still meets the threshold because equal
         // counts. The model sets no multiple, so 64 is the default.
         r.Model.UpscaleThresholdPx = 1536;
         r.ExtraArgs = {"-W", "1024", "-H", "1550"};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras", "-s",
                "7", "-W", "1024", "-H", "1536", "--upscale-model", "models/up.pth"}}),
       "[resolution] -H 1550 → 1536 (aligned to multiple of 64)\n"},
      {"a LoRA folder of the model's arguments is the only one",
       [](GenerateRequest& r) {
         r.ProfileArgs = {};
         r.Model.DefaultArgs = {"--lora-model-dir", "my-loras"};
       },
       concat(
           {head,
            {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "my-loras", "-s", "7"}}),
       ""},
      {"a prompt spelled like the flag names no folder",
       [](GenerateRequest& r) {
         r.ProfileArgs = {};
         // Here the flag's spelling is the value of -p, so it names no folder and the default one
         // is still passed.
         r.ExtraArgs = {"-p", "--lora-model-dir"};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras", "-s",
                "7", "-p", "--lora-model-dir"}}),
       ""},
      {"long width spelling is no size for the threshold",
       [](GenerateRequest& r) {
         r.ProfileArgs = {};
         r.Model.UpscaleModelFile = "up.pth";
         // 4096 would be far above this threshold, but the size is not read from --width, so the
         // upscaler stays out.
         r.Model.UpscaleThresholdPx = 512;
         r.ExtraArgs = {"--width", "4096"};
       },
       concat({head,
               {"-p", "a fox", "-o", "out.png", "--disable-image-metadata", "--lora-model-dir", "models/loras", "-s",
                "7", "--width", "4096"}}),
       ""},
  };
  for (const Case& c : cases) {
    // The cases share the captured output; without this the notes of one would turn up in the
    // next.
    cap_->out.clear();
    GenerateRequest r = request(base);
    c.setup(r);
    EXPECT_EQ(cli_.buildArgs("out.png", r), c.want) << c.name;
    EXPECT_EQ(cap_->out, c.notes) << c.name;
  }
}

// ---- runs of the fake sd-cli -----------------------------------------------

std::vector<std::string> dirEntries(const fs::path& dir) {
  // With an error code, a missing folder gives an empty list instead of an exception.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  return out;
}

class CLIRunTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.Write("models/m.safetensors", "weights"); }

  GenerateRequest request() {
    GenerateRequest r;
    r.Model.ID = "m";
    r.Model.FileName = "m.safetensors";
    // Neither size is a multiple of 64: 1000 becomes 960 and 200 becomes 3 * 64 = 192, the numbers
    // the tests look for in the image and the command.
    r.Model.DefaultArgs = {"--steps", "2", "-W", "1000", "-H", "200"};
    r.Prompt = "a fox";
    r.Seed = 11;
    r.ModelsDir = (tmp_ / "models").string();
    r.OutputDir = (tmp_ / "out" / "sub").string();
    r.SDBinary = (testutil::FakesDir() / "sd-cli").string();
    return r;
  }
  // recordedArgv gives the argument list of the fake's last start.
  Args recordedArgv() {
    // An empty list means the fake was not started. Otherwise the first item is the program
    // itself, not an argument from buildArgs.
    auto starts = fake::ReadRecords(record_, "start");
    return starts.empty() ? Args{} : starts.back()["argv"].get<Args>();
  }

  TempDir tmp_;
  fs::path record_ = tmp_ / "record.jsonl";
  ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  ScopedEnv rec_{"FAKE_SD_RECORD", record_.string()};
  // The fake's three switches start without a value; a test that wants a failure sets one on top.
  ScopedEnv exit_{"FAKE_SD_CLI_EXIT", std::nullopt};
  ScopedEnv noOut_{"FAKE_SD_CLI_NO_OUTPUT", std::nullopt};
  ScopedEnv badOut_{"FAKE_SD_CLI_BAD_OUTPUT", std::nullopt};
  std::shared_ptr<testing::Captured> cap_ = std::make_shared<testing::Captured>();
  CLIRunner cli_{testing::CapturingConsole(cap_)};
};

TEST_F(CLIRunTest, WritesMarkedImageAndNeverReplacesOne) {
  // The name is made of the model ID and the captured console's fixed clock, 1700000000, so it is
  // known beforehand.
  fs::path want = tmp_ / "out" / "sub" / "m_1700000000.png";
  auto res = cli_.Generate({}, request());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->OutputPath, want.string());
  std::string png = testutil::ReadAll(want);
  EXPECT_TRUE(testing::IsMarkedPNG(png, "m"));
  int w = 0, h = 0;
  ASSERT_TRUE(fake::DecodePNG(png, w, h));
  // The image has the aligned size, not the 1000 x 200 of the request, which shows that the
  // aligned numbers reached the engine.
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 192);
  EXPECT_THAT(cap_->out, ::testing::HasSubstr("[resolution] -W 1000 → 960 (aligned to multiple of 64)\n"));
  EXPECT_THAT(cap_->out, ::testing::HasSubstr("\nimage saved: " + want.string() + " ("));
  EXPECT_GT(res->Duration.count(), 0);
  Args argv = recordedArgv();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(Args(argv.begin() + 1, argv.end()), cli_.buildArgs(want.string(), request()));
  EXPECT_TRUE(fs::is_directory(tmp_ / "models" / "loras")) << "the LoRA folder is made when missing";

  // The same second again: the first image stays, the second gets a suffix.
  auto again = cli_.Generate({}, request());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->OutputPath, (tmp_ / "out" / "sub" / "m_1700000000_1.png").string());
  EXPECT_EQ(testutil::ReadAll(want), png);
  EXPECT_TRUE(testing::IsMarkedPNG(testutil::ReadAll(again->OutputPath), "m"));
}

// Generate claims the output name with an empty file before the start, so each way of failing has
// to remove it again. When sd-cli writes nothing, that empty file is what gets read, hence the
// message about reading the image.
TEST_F(CLIRunTest, FailuresLeaveNoFile) {
  struct Case {
    const char* name;
    const char* knob;
    std::string binary;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"non-zero exit", "FAKE_SD_CLI_EXIT", "", "sd-cli execution failed: exit status 3"},
      {"no file written", "FAKE_SD_CLI_NO_OUTPUT", "", "reading output image: "},
      {"program missing", nullptr, (tmp_ / "bin" / "sd-cli").string(), "sd-cli execution failed: "},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so a switch set for one case does not carry over to the
    // next. The last case sets none and names a missing program instead.
    std::optional<ScopedEnv> knob;
    if (c.knob) knob.emplace(c.knob, std::string(c.knob) == "FAKE_SD_CLI_EXIT" ? "3" : "1");
    GenerateRequest r = request();
    if (!c.binary.empty()) r.SDBinary = c.binary;
    auto res = cli_.Generate({}, r);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_THAT(res.error().message(), ::testing::StartsWith(c.wantPrefix)) << c.name;
    EXPECT_THAT(dirEntries(tmp_ / "out" / "sub"), ::testing::IsEmpty()) << c.name;
  }
}

// A failed marking does not cost the user the image: the bytes are saved as sd-cli wrote them, the
// console gets a warning and Generate still reports success.
TEST_F(CLIRunTest, ImageThatIsNoPNGStaysUnmarkedWithAWarning) {
  ScopedEnv bad("FAKE_SD_CLI_BAD_OUTPUT", "1");
  auto res = cli_.Generate({}, request());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(testutil::ReadAll(res->OutputPath), "this is not a PNG image\n");
  EXPECT_EQ(cap_->err, "warning: image not marked as AI-generated: provenance: weder PNG noch WebM\n");
}

// A dry run works out the name and the arguments as a real run does, but returns before the folder
// is made, the name claimed or the engine started. The missing input image does no harm, as its
// path is only printed.
TEST_F(CLIRunTest, DryRunShowsTheCommandAndTouchesNothing) {
  GenerateRequest r = request();
  r.DryRun = true;
  r.ModelsDir = "C:\\models";
  r.InputImage = (tmp_ / "missing.png").string();
  auto res = cli_.Generate({}, r);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Duration.count(), 0);
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
  EXPECT_FALSE(fs::exists(record_));
  std::string out = (tmp_ / "out" / "sub" / "m_1700000000.png").string();
  EXPECT_EQ(res->OutputPath, out);
  // Only the end is compared because the alignment notes come first. The prompt with its space and
  // the paths with a backslash are shown in double quotes, the other arguments bare.
  EXPECT_THAT(cap_->out,
              ::testing::EndsWith("dry-run: " + r.SDBinary + " -m \"C:\\models/m.safetensors\" -r " + r.InputImage +
                                  " -p \"a fox\" -o " + out +
                                  " --disable-image-metadata --lora-model-dir \"C:\\models/loras\" --steps 2 "
                                  "-W 960 -H 192 -s 11\n"));
}

// chdir for one test: relative folders are taken from the working folder.
class ScopedChdir {
 public:
  explicit ScopedChdir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// With WorkDir set the engine starts in another folder, where relative paths would point
// elsewhere, so Generate makes them absolute first. An empty models folder stands for the current
// one, which is why the second round puts the model file there.
TEST_F(CLIRunTest, EngineInItsOwnFolderGetsAbsolutePaths) {
  fs::create_directories(tmp_ / "engine");
  // As a local it is destroyed before the fixture's tmp_, so the process has left the folder by
  // the time the fixture goes.
  ScopedChdir cd(tmp_.path());
  for (const char* modelsDir : {"models", ""}) {
    GenerateRequest r = request();
    r.WorkDir = (tmp_ / "engine").string();
    r.OutputDir = "out";
    r.ModelsDir = modelsDir;
    if (r.ModelsDir.empty()) tmp_.Write("m.safetensors", "weights");
    auto res = cli_.Generate({}, r);
    ASSERT_TRUE(res.has_value()) << modelsDir << ": " << res.error().message();
    // Compared with current_path() and not with tmp_, since the system may report the folder with
    // symbolic links resolved.
    EXPECT_EQ(fs::path(res->OutputPath).parent_path(), fs::current_path() / "out") << modelsDir;
    EXPECT_TRUE(testing::IsMarkedPNG(testutil::ReadAll(res->OutputPath), "m"));
    Args argv = recordedArgv();
    auto model = std::find(argv.begin(), argv.end(), "-m");
    ASSERT_NE(model, argv.end());
    EXPECT_TRUE(fs::path(*(model + 1)).is_absolute()) << *(model + 1);
    // A relative output folder handed to the engine as it is would have ended up here.
    EXPECT_FALSE(fs::exists(tmp_ / "engine" / "out"));
  }
}

}  // namespace
}  // namespace runner
