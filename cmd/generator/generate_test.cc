/*
 * Checks the parts of the generator that need no engine: where the prompt comes from, which runner
 * and address a mode gives, and how a request is put together from settings, profile, model and
 * tuning. Run itself is not called. Files and the cache folder live in a temporary folder for each
 * test that needs them.
 */
#include "generate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/engine.h"
#include "engine/engine.h"
#include "testutil/testutil.h"

namespace generator {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

TEST(ResolvePromptTest, Cases) {
  TempDir tmp;
  std::string file = tmp.Write("prompt.txt", "\n  a fox in snow \t\n").string();
  std::string blank = tmp.Write("blank.txt", " \n").string();
  // This file is never created, so the first case can succeed only if -pf is left unread when -p
  // is given.
  std::string missing = (tmp / "missing.txt").string();
  struct Case {
    const char* name;
    std::string p, pf;
    bool dryRun;
    std::string want, wantErr;
  };
  const Case cases[] = {
      {"-p as it is, -pf not read", "  a cat ", missing, false, "  a cat ", ""},
      {"-pf trimmed", "", file, false, "a fox in snow", ""},
      {"-pf of white space gives the empty prompt", "", blank, false, "", ""},
      {"-pf unreadable", "", missing, true, "", "reading prompt file: open " + missing + ": no such file or directory"},
      {"dry run needs none", "", "", true, "", ""},
      {"otherwise required", "", "", false, "", "prompt required: use -p or -pf"},
  };
  for (const Case& c : cases) {
    auto got = resolvePrompt(c.p, c.pf, c.dryRun);
    if (c.wantErr.empty()) {
      // The text after the assertion is evaluated only on failure, so error() is not called on a
      // good result. ASSERT also leaves the test before *got could be read from a failed one.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    }
  }
}

TEST(NewRunnerTest, ModesAndEngineAddress) {
  TempDir tmp;
  // Keeps the engine address that is read and written below apart from that of an engine in the
  // user's own cache.
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
  config::Settings settings;

  auto cli = newRunner("cli", settings);
  ASSERT_TRUE(cli.has_value());
  EXPECT_NE(dynamic_cast<runner::CLIRunner*>(cli->get()), nullptr);

  // Captures settings by reference, so each call sees the ServerURL set just before it.
  auto address = [&] {
    auto r = newRunner("server", settings);
    EXPECT_TRUE(r.has_value());
    auto* s = r ? dynamic_cast<runner::ServerRunner*>(r->get()) : nullptr;
    return s ? s->baseURL() : std::string("(no server runner)");
  };
  EXPECT_EQ(address(), "http://localhost:18080");
  settings.ServerURL = "http://127.0.0.1:18085/";
  EXPECT_EQ(address(), "http://127.0.0.1:18085");
  // ServerURL is still set at this point, which shows that the written engine address takes
  // precedence over it.
  ASSERT_TRUE(engine::WriteEngineURL("http://localhost:40123//").has_value());
  EXPECT_EQ(address(), "http://localhost:40123");

  // Modes are matched exactly, including case. The empty mode is an error here because Run fills
  // in the default before calling newRunner.
  for (const char* mode : {"Server", "CLI", ""}) {
    auto bad = newRunner(mode, settings);
    ASSERT_FALSE(bad.has_value()) << mode;
    EXPECT_EQ(bad.error().message(), "unknown mode \"" + std::string(mode) + "\" — use cli or server");
  }
}

TEST(BuildRequestTest, EngineProgramTuningAndFolders) {
  config::Settings settings;
  settings.SDBinaryPath = "engine/sd-cli";
  settings.OutputDir = "output";
  settings.ModelsDir = "models";
  config::Profile cuda;
  cuda.Backend = "cuda";
  cuda.RuntimeArgs = {"--diffusion-fa"};
  cuda.VAETiling = true;
  cuda.Threads = 6;
  config::Model model;
  model.ID = "m";
  model.DefaultArgs = {"--steps", "8", "--vae-tiling"};
  requestInput in;
  in.prompt = "a fox";
  in.seed = 0;
  in.extraArgs = {"--cfg-scale", "2"};

  std::map<std::string, config::Tuning> tuning;
  auto plain = buildRequest(in, settings, cuda, model, tuning);
  EXPECT_EQ(plain.SDBinary, "engine/sd-cli");
  EXPECT_EQ(plain.WorkDir, "");
  // The profile's own arguments come first, then those derived from its fields: VAETiling gives
  // "--vae-tiling" and Threads = 6 gives "--threads 6".
  EXPECT_EQ(plain.ProfileArgs, (std::vector<std::string>{"--diffusion-fa", "--vae-tiling", "--threads", "6"}));
  EXPECT_EQ(plain.Model.DefaultArgs, model.DefaultArgs);
  EXPECT_EQ(plain.OutputDir, "output");
  EXPECT_EQ(plain.ModelsDir, "models");
  EXPECT_EQ(plain.Seed, 0);
  EXPECT_EQ(plain.Prompt, "a fox");
  EXPECT_EQ(plain.ExtraArgs, in.extraArgs);

  // Tuning of another model changes nothing; this model's turns the tiling
  // off everywhere and moves the VAE to the CPU.
  tuning["other"].VAETiling = "on";
  tuning["m"].VAETiling = "off";
  tuning["m"].VAE = "cpu";
  in.outputDir = "mine/out";
  in.modelsDir = "mine/models";
  auto tuned = buildRequest(in, settings, cuda, model, tuning);
  EXPECT_EQ(tuned.ProfileArgs, (std::vector<std::string>{"--diffusion-fa", "--threads", "6"}));
  EXPECT_EQ(tuned.Model.DefaultArgs, (std::vector<std::string>{"--steps", "8", "--vae-on-cpu"}));
  EXPECT_EQ(tuned.OutputDir, "mine/out");
  EXPECT_EQ(tuned.ModelsDir, "mine/models");

  config::Profile vulkan;
  vulkan.Backend = "vulkan";
  auto vk = buildRequest(in, settings, vulkan, model, {});
  // For this backend the configured "engine/sd-cli" turns into "engine/vulkan/sd-cli". It is made
  // absolute because the request also gets a working folder, the one the program lies in.
  std::string want = config::AbsPath("engine/vulkan/sd-cli");
  EXPECT_EQ(vk.SDBinary, want);
  EXPECT_TRUE(fs::path(vk.SDBinary).is_absolute());
  EXPECT_EQ(vk.WorkDir, fs::path(want).parent_path().string());
}

}  // namespace
}  // namespace generator
