// velksd-generate as a user runs it: a temporary install (config/, bin/sd-cli
// = the fake, models/ with small files), its own per-user cache folder, and
// the fake sd-server for the server mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine_process.h"
#include "fake_common.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::TempDir;

// status stays -1 when the program could not be started or was ended by a signal, so it can't be
// mistaken for an exit code.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// hasLogLine: err holds a standard log line whose message begins with msg.
bool hasLogLine(const std::string& err, const std::string& msg) {
  // Date, time and the two blanks make 20 characters, which is why the message is compared from
  // position 20. The prefix has to be tested first: compare throws on a line shorter than that.
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const std::string& line : base::Split(err, "\n")) {
    if (std::regex_search(line, prefix) && line.compare(20, msg.size(), msg) == 0) return true;
  }
  return false;
}

// Each test gets a fresh install folder below tmp_. start launches the program there and returns
// at once, for tests that send signals; run builds on it, waits for the end and collects both
// outputs. Changes to settings, catalogue or tuning have to be on disk before either is called.
class GeneratorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"models.json", "profiles.json"}) {
      fs::create_directories(install_ / "config");
      fs::copy_file(testutil::SourceDir() / "config" / f, install_ / "config" / f);
    }
    // The default is command-line mode with a server address where nothing answers, so a run that
    // turned to the server by mistake would fail.
    writeSettings(unreachable_);
    fs::create_directories(install_ / "bin");
    fs::create_symlink(testutil::FakesDir() / "sd-cli", install_ / "bin" / "sd-cli");
    // Small stand-ins for the files of three catalogue models.
    for (const char* f : {"sd_turbo.safetensors", "RealESRGAN_x4plus_anime_6B.pth", "z_image_turbo-Q4_K.gguf",
                          "ae.safetensors", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"}) {
      tmp_.Write("install/models/" + std::string(f), "weights");
    }
  }

  // mode and serverURL are pasted into the JSON unescaped, so neither may hold a quote or a
  // backslash.
  void writeSettings(const std::string& serverURL, const std::string& mode = "cli") {
    tmp_.Write("install/config/settings.json",
               R"({"output_dir":"output","log_level":"info","models_dir":"models","sd_binary_path":"bin/sd-cli",)"
               R"("default_mode":")" +
                   mode + R"(","server_url":")" + serverURL + R"("})");
  }

  using Knobs = std::vector<std::pair<std::string, std::string>>;

  // start runs velksd-generate in a process group of its own, its output
  // going to files that run reads.
  std::unique_ptr<platform::Process> start(const std::vector<std::string>& args, const Knobs& knobs = {}) {
    platform::SpawnOptions opt;
    opt.argv = {(testutil::BinDir() / "velksd-generate").string()};
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    // The relative paths in the settings, in the expected command lines and in the "image saved"
    // line all count from this folder.
    opt.dir = install_;
    std::vector<std::string> env = platform::Environ();
    env = platform::WithEnv(std::move(env), "XDG_CACHE_HOME", cache_.string());
    // Blanked so that a token in the environment of whoever runs the tests does not reach the
    // program.
    env = platform::WithEnv(std::move(env), "HF_TOKEN", "");
    env = platform::WithEnv(std::move(env), "FAKE_SD_RECORD", record_.string());
    // Applied last, so a test's knobs win over the values set above.
    for (const auto& [k, v] : knobs)
      env = platform::WithEnv(std::move(env), k, v);
    opt.env = std::move(env);
    // With files instead of pipes, run can wait for the end first and read afterwards; a full pipe
    // would block the program. Every start uses the same two names, so a fixture can run only one
    // program at a time.
    opt.out = platform::Stdio::ToFile(tmp_ / "stdout.txt", false);
    opt.err = platform::Stdio::ToFile(tmp_ / "stderr.txt", false);
    auto proc = platform::Spawn(opt);
    EXPECT_TRUE(proc.has_value()) << (proc ? "" : proc.error().message());
    // A failed spawn has already been reported by the expectation above; callers still have to
    // check for null.
    return proc ? std::move(*proc) : nullptr;
  }

  Outcome run(const std::vector<std::string>& args, const Knobs& knobs = {}) {
    auto proc = start(args, knobs);
    Outcome o;
    if (!proc) return o;
    platform::WaitStatus ws = proc->Wait();
    o.status = ws.exited ? ws.code : -1;
    o.out = testutil::ReadAll(tmp_ / "stdout.txt");
    o.err = testutil::ReadAll(tmp_ / "stderr.txt");
    return o;
  }

  // savedImage finds the path of the "image saved" line of a run.
  std::string savedImage(const Outcome& o) {
    // The path is taken up to the first blank, so it must not contain one. "image saved:
    // output/a_1.png (0.4s)" on a line of its own, with another line before it, gives
    // "output/a_1.png", relative to the install folder.
    static const std::regex saved(R"(\nimage saved: (\S+) \(\d+\.\ds\)\n)");
    std::smatch m;
    if (!std::regex_search(o.out, m, saved)) return "";
    return m[1].str();
  }

  TempDir tmp_;
  // Members are initialised in the order of declaration: tmp_ has to stand before the three paths
  // built from it, and nobody_ before unreachable_, which uses its port.
  fs::path install_ = tmp_ / "install";
  fs::path cache_ = tmp_ / "cache";
  fs::path record_ = tmp_ / "record.jsonl";
  // Reserved, so no other test's server is given the port while this one
  // counts on nothing answering there.
  platform::PortReservation nobody_ = platform::ReservePort().value();
  std::string unreachable_ = "http://127.0.0.1:" + std::to_string(nobody_.port());
};

// Searches the raw bytes of the file, so the marking has to be stored uncompressed. The "<" after
// the id makes the match exact: "sd-turbo" is not found in a file marked "sd-turbo-xl".
bool isMarked(const std::string& png, const std::string& modelID) {
  int w = 0, h = 0;
  return fake::DecodePNG(png, w, h) && png.find("<Iptc4xmpExt:AISystemUsed>" + modelID + "<") != std::string::npos &&
         png.find("VELK SD 0.6.0") != std::string::npos;
}

TEST_F(GeneratorProgramTest, CommandLineRunSavesAMarkedImage) {
  Outcome o = run({"-m", "sd-turbo", "-p", "a red fox", "-seed", "7"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(hasLogLine(o.err, "seed: 7")) << o.err;
  EXPECT_TRUE(hasLogLine(o.err, "already present: models/sd_turbo.safetensors")) << o.err;
  // The closing bracket of the elapsed time, the end of that line and one empty line.
  EXPECT_THAT(o.out, ::testing::EndsWith(")\n\n"));
  std::string path = savedImage(o);
  ASSERT_THAT(path, ::testing::MatchesRegex("output/sd-turbo_[0-9]+\\.png")) << o.out;
  std::string png = testutil::ReadAll(install_ / path);
  EXPECT_TRUE(isMarked(png, "sd-turbo"));
  int w = 0, h = 0;
  ASSERT_TRUE(fake::DecodePNG(png, w, h));
  EXPECT_EQ(w, 1024);  // the fake's upscaler doubles the catalogue's 512

  auto starts = fake::ReadRecords(record_, "start");
  // Exactly one start: generating and upscaling happen in the same sd-cli run.
  ASSERT_EQ(starts.size(), 1u);
  auto argv = starts[0]["argv"].get<std::vector<std::string>>();
  // Compared as a whole, so order counts as well as content. -o holds the same path the program
  // reports on stdout, and -W and -H stay at 512 because the upscaler enlarges afterwards.
  std::vector<std::string> want = {"-m",
                                   "models/sd_turbo.safetensors",
                                   "-p",
                                   "a red fox",
                                   "-o",
                                   path,
                                   "--disable-image-metadata",
                                   "--lora-model-dir",
                                   "models/loras",
                                   "--vae-tiling",
                                   "--cfg-scale",
                                   "1.0",
                                   "--steps",
                                   "1",
                                   "--sampling-method",
                                   "euler_a",
                                   "-W",
                                   "512",
                                   "-H",
                                   "512",
                                   "-s",
                                   "7",
                                   "--upscale-model",
                                   "models/RealESRGAN_x4plus_anime_6B.pth"};
  // The program's own name in argv[0] is left out of the comparison.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), want);
  // A real run creates the folder it passes as --lora-model-dir; DryRuns checks that a dry run
  // does not.
  EXPECT_TRUE(fs::is_directory(install_ / "models" / "loras"));
}

TEST_F(GeneratorProgramTest, DryRuns) {
  tmp_.Write("install/other/sd_turbo.safetensors", "weights");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;    // in stdout
    std::vector<std::string> absent;  // not in stdout
  };
  // In the second case the extra arguments follow the catalogue's, so both "--steps 1" and
  // "--steps 3" show up, and the doubled blank in "--steps  3" is gone. The width 1000 is rounded
  // down to 15 × 64 = 960, with a notice on stdout. The random part of the output name and the
  // unset seed are why the expected text is cut into pieces.
  const Case cases[] = {
      // Files missing and a licence not accepted: a dry run downloads nothing.
      {"FLUX-style model without its files",
       {"-m", "flux1-schnell", "-dry-run", "-seed", "0"},
       {"dry-run: bin/sd-cli --diffusion-model models/flux1-schnell-q4_0.gguf --vae models/ae.safetensors --clip_l "
        "models/clip_l.safetensors --t5xxl models/t5xxl_fp16.safetensors -p  -o output/flux1-schnell_",
        " --disable-image-metadata --lora-model-dir models/loras --vae-tiling --cfg-scale 1.0 --steps 4 "
        "--sampling-method euler --clip-on-cpu -s "
        "0\n"},
       {"--tokenizer"}},
      {"disabled model, folders from the flags, extra arguments",
       {"-m", "sdxl-turbo", "-dry-run", "-p", "two words", "-models-dir", "other", "-output-dir", "mine", "-args",
        " --steps  3 -W 1000"},
       {"dry-run: bin/sd-cli -m other/sd_xl_turbo_1.0_fp16.safetensors --vae other/sdxl_vae-fp16-fix.safetensors -p "
        "\"two words\" -o mine/sdxl-turbo_",
        " --disable-image-metadata --lora-model-dir other/loras ",
        "--steps 1 --sampling-method euler_a -W 512 -H 512 -s ", " --steps 3 -W 960\n",
        "[resolution] -W 1000 → 960 (aligned to multiple of 64)\n"},
       {}},
      {"server mode shows the request",
       {"-m", "sd-turbo", "-dry-run", "-mode", "server", "-p", "x", "-seed", "5"},
       {"dry-run: POST " + unreachable_ +
        "/sdapi/v1/txt2img\n{\n  \"prompt\": \"x\",\n  \"width\": 512,\n"
        "  \"height\": 512,\n  \"steps\": 1,\n  \"cfg_scale\": 1,\n  \"seed\": 5,\n  \"sampler_name\": \"euler_a\",\n"
        "  \"batch_size\": 1\n}\n\n"},
       {"bin/sd-cli"}},
  };
  // All cases share one install folder, so the checks after the loop cover what any of them might
  // have left behind.
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    ASSERT_EQ(o.status, 0) << c.name << ": " << o.err;
    for (const std::string& w : c.want)
      EXPECT_THAT(o.out, HasSubstr(w)) << c.name;
    for (const std::string& a : c.absent)
      EXPECT_THAT(o.out, Not(HasSubstr(a))) << c.name;
    EXPECT_THAT(o.err, Not(HasSubstr("download"))) << c.name;
  }
  // Output and lora folders are named in the printed commands, yet a dry run must not create them.
  EXPECT_FALSE(fs::exists(install_ / "output"));
  EXPECT_FALSE(fs::exists(install_ / "mine"));
  EXPECT_FALSE(fs::exists(install_ / "models" / "loras"));
  EXPECT_FALSE(fs::exists(install_ / "other" / "loras"));
  EXPECT_FALSE(fs::exists(record_));  // sd-cli never started
}

// Any negative seed asks for a random one, not just -1. The number has to be logged, or the user
// could not repeat the image.
TEST_F(GeneratorProgramTest, RandomSeedIsLoggedAndUsed) {
  for (const char* seed : {"-1", "-7"}) {
    Outcome o = run({"-m", "sd-turbo", "-dry-run", "-seed", seed});
    ASSERT_EQ(o.status, 0) << o.err;
    std::smatch m;
    static const std::regex logged(R"(seed: (\d+)\n)");
    ASSERT_TRUE(std::regex_search(o.err, m, logged)) << o.err;
    long long v = std::stoll(m[1].str());
    // The largest signed 32-bit number; the pattern above takes digits only, so a negative value
    // would already have failed.
    EXPECT_LE(v, 2147483647LL);
    // The blanks on both sides make the match exact: a logged 12 is not found in "-s 123".
    EXPECT_THAT(o.out, HasSubstr(" -s " + m[1].str() + " ")) << seed;
  }
}

// A tuning file that can't be used is logged and dropped, and the run still succeeds. In the
// second case the bad entry for "z" also voids the valid one for sd-turbo, so --vae-tiling is back
// as without tuning.
TEST_F(GeneratorProgramTest, TuningFile) {
  struct Case {
    const char* name;
    std::string tuning;
    bool tiling;
    bool ignored;
  };
  const Case cases[] = {
      {"tiling switched off", R"({"sd-turbo":{"vae_tiling":"off"}})", false, false},
      {"invalid entry: no tuning at all", R"({"sd-turbo":{"vae_tiling":"off"},"z":{"vae":"CPU"}})", true, true},
      {"not JSON", "{", true, true},
  };
  for (const Case& c : cases) {
    tmp_.Write("install/tuning.json", c.tuning);
    Outcome o = run({"-m", "sd-turbo", "-dry-run"});
    ASSERT_EQ(o.status, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.out.find("--vae-tiling") != std::string::npos, c.tiling) << c.name;
    EXPECT_EQ(hasLogLine(o.err, "tuning ignored: "), c.ignored) << c.name << ": " << o.err;
  }
}

TEST_F(GeneratorProgramTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> knobs;
    // Changes the install for one case; it runs after the config folder has been copied away.
    std::function<void()> setup;
    int status;
    // Has to be the beginning of a message on a timestamped line, whereas inErr may stand
    // anywhere. Usage texts carry no timestamp and therefore go into inErr.
    std::string logLine;  // "" for none
    std::string inErr;    // "" for none
  };
  // Mistakes in the flag syntax end with 2, everything else with 1.
  const Case cases[] = {
      {"no model id", {"-p", "x"}, {}, nullptr, 1, "", "Usage of velksd-generate:\n  -args string\n"},
      {"flag without value", {"-m"}, {}, nullptr, 2, "", "flag needs an argument: -m\nUsage of velksd-generate:"},
      {"unknown flag", {"-bogus"}, {}, nullptr, 2, "", "flag provided but not defined: -bogus\n"},
      {"no prompt", {"-m", "sd-turbo"}, {}, nullptr, 1, "prompt required: use -p or -pf", ""},
      {"unknown model", {"-m", "nope", "-p", "x"}, {}, nullptr, 1, "model \"nope\" not found in config", ""},
      {"unknown profile", {"-m", "sd-turbo", "-p", "x", "-profile", "nope"}, {}, nullptr, 1, "profile: ", ""},
      {"mode written in capitals",
       {"-m", "sd-turbo", "-p", "x", "-mode", "Server"},
       {},
       nullptr,
       1,
       "runner: unknown mode \"Server\" — use cli or server",
       ""},
      {"licence not accepted for missing files",
       {"-m", "sdxl-turbo", "-p", "x"},
       {},
       nullptr,
       1,
       "download: sdxl-turbo requires accepting the Stability AI Community License",
       ""},
      {"engine exits non-zero",
       {"-m", "sd-turbo", "-p", "x"},
       {{"FAKE_SD_CLI_EXIT", "3"}},
       nullptr,
       1,
       "generation: sd-cli execution failed: exit status 3",
       "[ERROR]"},
      {"engine writes no file",
       {"-m", "sd-turbo", "-p", "x"},
       {{"FAKE_SD_CLI_NO_OUTPUT", "1"}},
       nullptr,
       1,
       "generation: reading output image: ",
       ""},
      {"server unreachable",
       {"-m", "sd-turbo", "-p", "x", "-mode", "server"},
       {},
       nullptr,
       1,
       "generation: POST /sdapi/v1/txt2img: ",
       ""},
      {"bad .env",
       {"-m", "sd-turbo", "-p", "x"},
       {},
       [&] { tmp_.Write("install/.env", "A=1\n=oops\n"); },
       1,
       "loading .env: setting ",
       ""},
      {"a catalogue file name outside the models folder, in a dry run",
       {"-m", "escape", "-p", "x", "-dry-run"},
       {},
       [&] {
         // The name climbs out of the models folder. A dry run has to refuse it as well, before
         // the command is printed.
         tmp_.Write("install/config/models.json",
                    R"({"models":[{"id":"escape","name":"E","file_name":"../outside.gguf","enabled":true}]})");
       },
       1,
       R"(diffusion model (../outside.gguf): unsafe file name "../outside.gguf": must be a relative path without "..")",
       ""},
      {"an absolute component file name",
       {"-m", "escape", "-p", "x"},
       {},
       [&] {
         // Here file_name is fine and only the component is absolute, so the check has to cover
         // every file of a model, not just the main one.
         tmp_.Write("install/config/models.json", R"({"models":[{"id":"escape","name":"E","file_name":"m.gguf",)"
                                                  R"("vae_file":"/etc/vae.safetensors","enabled":true}]})");
       },
       1,
       R"(VAE (/etc/vae.safetensors): unsafe file name "/etc/vae.safetensors")",
       ""},
      {"broken catalogue",
       {"-m", "sd-turbo", "-p", "x"},
       {},
       [&] { tmp_.Write("install/config/models.json", "{"); },
       1,
       "config: modelmanager: parsing models config: ",
       ""},
  };
  for (const Case& c : cases) {
    // The copy has to be made before setup runs, since several cases overwrite models.json.
    TempDir keep;
    fs::copy(install_ / "config", keep.path() / "config");
    if (c.setup) c.setup();
    Outcome o = run(c.args, c.knobs);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(hasLogLine(o.err, c.logLine)) << c.name << ": " << o.err;
    }
    if (!c.inErr.empty()) {
      EXPECT_THAT(o.err, HasSubstr(c.inErr)) << c.name;
    }
    // A failed run must print neither the success line nor a dry-run command, whatever stage it
    // reached.
    EXPECT_EQ(o.out.find("image saved"), std::string::npos) << c.name;
    EXPECT_EQ(o.out.find("dry-run:"), std::string::npos) << c.name;
    std::error_code ec;
    // The folder itself may exist, because the cases that get as far as sd-cli need it; only a
    // leftover file counts as a failure.
    EXPECT_TRUE(!fs::exists(install_ / "output") || fs::is_empty(install_ / "output")) << c.name;
    fs::remove(install_ / ".env", ec);
    // The folder has to go first: fs::copy without options reports an error for a file that
    // already exists. It also copies just one level, which is enough as config holds plain files
    // only.
    fs::remove_all(install_ / "config", ec);
    fs::copy(keep.path() / "config", install_ / "config");
  }
}

// Help goes to stderr and still ends with 0. The version is answered before the model is looked
// up, so the unknown id "nope" does no harm and stderr stays empty.
TEST_F(GeneratorProgramTest, HelpAndVersion) {
  Outcome help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, HasSubstr("  -m string\n    \tModel ID — must be enabled in config/models.json (required)\n"));
  EXPECT_THAT(help.err, HasSubstr("  -seed int\n    \tRNG seed for reproducibility (-1 = random) (default -1)\n"));

  Outcome v = run({"-version", "-m", "nope"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "velksd-generate v0.6.0\n");
  EXPECT_EQ(v.err, "");
}

// Marking can fail without failing the run: the status stays 0, the user is warned, and the file
// keeps exactly the bytes the engine wrote.
TEST_F(GeneratorProgramTest, ImageThatIsNoPNGIsKeptWithAWarning) {
  Outcome o = run({"-m", "sd-turbo", "-p", "x"}, {{"FAKE_SD_CLI_BAD_OUTPUT", "1"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("warning: image not marked as AI-generated: provenance: weder PNG noch WebM\n"));
  std::string path = savedImage(o);
  ASSERT_FALSE(path.empty()) << o.out;
  EXPECT_EQ(testutil::ReadAll(install_ / path), "this is not a PNG image\n");
}

// alive: the process exists and has not ended (a zombie has).
bool alive(int pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. Ids of 0 and below are
  // turned away first, because kill would take them for process groups.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = testutil::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in brackets and may itself contain ")", so the last one is searched.
  // In "12 (sd-cli) S 1" it is at 10 and the state letter two further on, at 12.
  size_t close = stat.rfind(')');
  // Text without a readable state counts as alive; callers poll, and the kill test settles it on a
  // later round.
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

TEST_F(GeneratorProgramTest, SignalsEndSdCliAndLeaveNoUnmarkedFile) {
  struct Case {
    const char* name;
    int sig;
    bool group;  // the terminal's Ctrl+C reaches sd-cli too
  } cases[] = {
      {"Ctrl+C", SIGINT, true},
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP (terminal closed)", SIGHUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_ / "output");
    // Without this, the wait below would find the previous case's start record and take its
    // process id.
    fs::remove(record_);
    // The delay is far longer than the 20 seconds allowed for stopping, so sd-cli can't simply
    // finish by itself and let the test pass.
    auto gen = start({"-m", "sd-turbo", "-p", "a slow fox"}, {{"FAKE_SD_DELAY_MS", "60000"}});
    ASSERT_TRUE(gen);
    int cli = 0;
    // Waits until sd-cli has recorded its start, so the signal arrives during generation and not
    // while the program is still preparing.
    ASSERT_TRUE(testutil::WaitFor([&] {
      auto starts = fake::ReadRecords(record_, "start");
      if (!starts.empty()) cli = starts[0]["pid"].get<int>();
      return cli > 0;
    }));
    // A negative id addresses the whole process group, which works because start gives the
    // generator a group of its own. Otherwise only the generator is hit and has to end sd-cli
    // itself.
    ASSERT_EQ(c.group ? kill(-gen->Pid(), c.sig) : kill(gen->Pid(), c.sig), 0);

    auto ws = gen->WaitFor(std::chrono::seconds(20));
    ASSERT_TRUE(ws.has_value()) << "the generator still runs";
    // The generator has to die of the signal itself, not exit with a code, so that a calling shell
    // can tell it was interrupted.
    EXPECT_EQ(ws->signal, c.sig) << ws->String();
    // sd-cli is not a child of this test, which therefore can't wait for it and polls instead.
    EXPECT_TRUE(testutil::WaitFor([&] { return !alive(cli); })) << "sd-cli left running";
    std::vector<std::string> left;
    std::error_code ec;
    // With the error_code form a missing output folder gives an empty listing, which is as good as
    // an empty folder here.
    for (const auto& e : fs::directory_iterator(install_ / "output", ec))
      left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
}

// ---- server mode -------------------------------------------------------------

class GeneratorServerModeTest : public GeneratorProgramTest {
 protected:
  // The base part comes first because it builds the install. Settings still point to the
  // unreachable address afterwards; each test decides how the program learns url_.
  void SetUp() override {
    GeneratorProgramTest::SetUp();
    fs::create_directories(tmp_ / "engine");
    auto e = fake::SdServerProcess::Start(tmp_ / "engine");
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    url_ = engine_->URL();
  }

  std::string url_;
  // As a member of the derived class it is destroyed before tmp_, which holds the engine's folder.
  std::unique_ptr<fake::SdServerProcess> engine_;
};

TEST_F(GeneratorServerModeTest, EngineAddressFileWinsOverSettings) {
  // settings.json names a port nobody listens on; engine.url the fake.
  tmp_.Write("cache/VelkSd/engine.url", url_ + "/\n");
  // Server mode comes from the settings here, as the command line has no -mode. The slash and line
  // break at the end of engine.url must not end up in the request address.
  writeSettings(unreachable_, "server");
  // The extra arguments are turned into fields of the request: steps becomes 3, and the width 1000
  // becomes 992 = 31 × 32, not the 960 that the sdxl-turbo dry run shows. No notice is printed for
  // it.
  Outcome o = run({"-m", "z-image-turbo", "-p", "a fox", "-seed", "5", "-args", "--steps 3 -W 1000"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::string path = savedImage(o);
  ASSERT_THAT(path, ::testing::MatchesRegex("output/z-image-turbo_[0-9]+\\.png")) << o.out;
  EXPECT_TRUE(isMarked(testutil::ReadAll(install_ / path), "z-image-turbo"));
  EXPECT_THAT(o.out, Not(HasSubstr("[resolution]")));
  auto reqs = fake::ReadPosts(engine_->RecordPath());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/sdapi/v1/txt2img");
  // Compared as text, so the order of the fields and the missing "height" are part of the
  // expectation.
  EXPECT_EQ(reqs[0]["body"],
            R"({"prompt":"a fox","width":992,"steps":3,"cfg_scale":1,"seed":5,"sampler_name":"euler","batch_size":1})");
  EXPECT_FALSE(fs::exists(record_));  // no sd-cli
}

TEST_F(GeneratorServerModeTest, SettingsAddressAndInputImage) {
  // The settings keep "cli" as the mode, so this run also shows that the -mode flag wins over
  // them. No engine.url exists, which leaves the settings address in use.
  writeSettings(url_ + "/");
  tmp_.Write("install/in.png", fake::EncodePNG(64, 64, 9, ""));
  Outcome o = run({"-m", "z-image-turbo", "-p", "make it blue", "-mode", "server", "-r", "in.png"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::string png = testutil::ReadAll(install_ / savedImage(o));
  EXPECT_TRUE(isMarked(png, "z-image-turbo"));
  // An image made from an input image has to carry this source type in its marking.
  EXPECT_THAT(png, HasSubstr("compositeWithTrainedAlgorithmicMedia"));
  auto reqs = fake::ReadPosts(engine_->RecordPath());
  ASSERT_EQ(reqs.size(), 1u);
  // The input image given with -r switches the request from txt2img to img2img.
  EXPECT_EQ(reqs[0]["path"], "/sdapi/v1/img2img");
  // Only the start of the list is checked: the image travels inside the JSON body as a string, and
  // its content is not compared.
  EXPECT_THAT(reqs[0]["body"].get<std::string>(), HasSubstr(R"("init_images":[")"));
}

}  // namespace
