/*
 * Checks hardware detection, the choice of a profile, the engine's paths and port, and the search
 * for ffmpeg. The probe tests write small shell scripts into a temporary folder that serves as
 * PATH, engine folder and cache, and then call the real functions, which start those scripts as
 * child processes. A test changes the outcome by adding or removing scripts between calls, and the
 * run counts show whether a result came from a new probe or from memory. Choosing, parsing and
 * path building need no scripts and are checked with plain tables.
 */
#include "config/detect.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "config/engine.h"
#include "config/ffmpeg.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;

// Each test runs with a PATH holding only its own stand-in tools and with its
// own per-user cache folder.
class DetectTest : public ::testing::Test {
 protected:
  // tool writes an executable shell script; every run appends a line to
  // <name>.count so tests can tell how often it ran.
  fs::path tool(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    fs::path count = path.string() + ".count";
    // The counting line stands before the body, so a run that fails or hangs is counted too. Write
    // gets the path relative to the temporary folder.
    tmp_.Write(fs::relative(path, tmp_.path()).string(), "#!/bin/sh\necho run >> '" + count.string() + "'\n" + body);
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  // The script exits with 9 unless its arguments, joined by single blanks, are exactly these. A
  // changed command line therefore shows up as a failed probe.
  fs::path nvidiaSMI(const std::string& body) {
    return tool(bin_ / "nvidia-smi",
                "[ \"$*\" = '--query-gpu=memory.total --format=csv,noheader,nounits' ] || exit 9\n" + body);
  }
  fs::path vulkanCLI(const std::string& body) {
    return tool(engine_ / "vulkan" / "sd-cli", "[ \"$*\" = '--list-devices' ] || exit 9\n" + body);
  }
  // A program that was never started has no count file; the tests expect 0 for it.
  int runs(const fs::path& program) {
    std::string text = testutil::ReadAll(program.string() + ".count");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  TempDir tmp_;
  fs::path bin_ = tmp_ / "path-bin";
  fs::path engine_ = tmp_ / "engine";
  // Has to be declared above path_: members are initialised in order, and once PATH is replaced,
  // sleep could no longer be looked up. The scripts call it by this full path for the same reason.
  std::string sleep_ = platform::LookPath("sleep").value_or("/bin/sleep").string();
  ScopedEnv path_{"PATH", bin_.string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_.path() / "cache").string()};
  ScopedEnv ffmpegEnv_{"SD_FFMPEG_PATH", std::nullopt};
  DetectLimits fast_{300ms, 300ms};
};

// The shipped profiles.json, read without any per-user overlay.
ProfilesConfig shippedProfiles() {
  ProfilesConfig cfg;
  std::string text = testutil::ReadAll(testutil::SourceDir() / "config" / "profiles.json");
  auto st = base::DecodeRecord(std::string_view(text), cfg, "ProfilesConfig");
  // EXPECT instead of ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(cfg.Profiles.empty());
  return cfg;
}

// The C++ compiler already turns \t into a real TAB here, so echo only has to pass it on. The
// scripts that use printf write \\t and leave the conversion to the shell.
constexpr const char* kDevices = "echo 'CPU\tAMD Ryzen 9'\necho 'Vulkan0\tAMD Radeon RX 7800 XT'\n";

TEST_F(DetectTest, NvidiaReading) {
  struct Case {
    std::string name;
    std::string body;  // empty: no nvidia-smi on PATH
    long long want;    // -1: an error
  } cases[] = {
      {"two GPUs: the first counts", "printf '8192\\n24576\\n'\n", 8192},
      {"blanks and CRLF", "printf '  24576 \\r\\n'\n", 24576},
      {"not a number", "echo 'No devices were found'\n", -1},
      {"failure", "echo 'NVIDIA-SMI has failed' >&2\nexit 9\n", -1},
      {"hang with a child holding the pipe", sleep_ + " 30 &\nexec " + sleep_ + " 30\n", -1},
      {"missing", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the script of the previous case, so that the case with an empty body finds no
    // nvidia-smi. Removing a file that is not there is no error.
    fs::remove(bin_ / "nvidia-smi");
    if (!c.body.empty()) nvidiaSMI(c.body);
    auto start = std::chrono::steady_clock::now();
    auto got = nvidiaVRAMMB(300ms);
    // The sleeps last 30 s. In the case with a child, stopping only the script would leave the
    // child holding the output pipe, and a reader waiting for the end of the output would run far
    // past the 300 ms limit and this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      // Ends the whole test on failure, later cases included, because reading *got without a value
      // is not allowed.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(DetectTest, Backend) {
  // The cases follow the order of preference: a working nvidia-smi gives cuda even when a Vulkan
  // device is listed, then a hardware Vulkan device counts, then cpu remains. In "probe fails" the
  // script prints a good device but exits with 1, so its output must not be used.
  struct Case {
    std::string name;
    std::string nvidia;  // body; empty: none
    std::string vulkan;  // body; empty: no Vulkan build
    std::string want;
  } cases[] = {
      {"NVIDIA card", "echo 8192\n", kDevices, "cuda"},
      {"nvidia-smi fails, Vulkan device", "exit 6\n", kDevices, "vulkan"},
      {"no nvidia-smi, Vulkan device", "", kDevices, "vulkan"},
      {"software renderer only", "", "printf 'Vulkan0\\tllvmpipe (LLVM 15.0.7, 256 bits)\\n'\n", "cpu"},
      {"probe fails", "", std::string(kDevices) + "exit 1\n", "cpu"},
      {"nothing", "", "", "cpu"},
      {"both hang", "exec " + sleep_ + " 30\n", "exec " + sleep_ + " 30\n", "cpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "nvidia-smi");
    // Both scripts go before each case. In the first round not even the vulkan folder exists,
    // which remove accepts as well.
    fs::remove(engine_ / "vulkan" / "sd-cli");
    if (!c.nvidia.empty()) nvidiaSMI(c.nvidia);
    if (!c.vulkan.empty()) vulkanCLI(c.vulkan);
    EXPECT_EQ(DetectBackend(engine_, fast_), c.want);
  }
}

TEST_F(DetectTest, ProfileFromOneNvidiaReading) {
  ProfilesConfig shipped = shippedProfiles();
  // Two cards of 8192 MiB give the 8 GB profile, not one for 16 GB: the memory of several cards is
  // not added up.
  fs::path smi = nvidiaSMI("printf '8192\\n8192\\n'\n");
  EXPECT_EQ(DetectProfile(shipped.Profiles, engine_, fast_), "cuda-8gb");
  EXPECT_EQ(runs(smi), 1);

  // From here the better choices are taken away one by one: without nvidia-smi the Vulkan script
  // decides, and without that only the cpu profile is left.
  fs::remove(smi);
  vulkanCLI(kDevices);
  EXPECT_EQ(DetectProfile(shipped.Profiles, engine_, fast_), "vulkan-8gb");
  fs::remove(engine_ / "vulkan" / "sd-cli");
  EXPECT_EQ(DetectProfile(shipped.Profiles, engine_, fast_), "cpu-only");
  EXPECT_EQ(DetectProfile({}, engine_, fast_), "");
}

// Builds a profile with just the fields that the choice depends on; the others keep their
// defaults.
Profile need(const std::string& id, const std::string& backend, double vram, double ram = 0) {
  Profile p;
  p.ID = id;
  p.Backend = backend;
  p.Memory.VRAMGB = vram;
  p.Memory.RAMGB = ram;
  return p;
}

TEST(PickProfile, ByBudget) {
  // The list is deliberately unsorted: c12 stands before c6, and v16 before v8, so taking the
  // first entry of a backend does not pass for taking the smallest need.
  std::vector<Profile> list = {
      need("c12", "cuda", 12), need("c6", "cuda", 6),        need("c8", "cuda", 8),   need("c8b", "cuda", 8),
      need("c24", "cuda", 24), need("v16", "vulkan", 0, 16), need("v8", "vulkan", 8), need("cpu", "cpu", 0, 16),
  };
  struct Case {
    std::string backend;
    double budget;
    std::string want;
  } cases[] = {
      {"cuda", 11.5, "c8"},                        // largest within the budget; the earlier of two equal needs
      {"cuda", 4, "c6"},                           // smaller than every profile: the most modest
      {"cuda", 0, "c6"},                           // no budget: the most modest
      {"cuda", 12, "c12"},                         // exactly the need fits
      {"cuda", 100, "c24"},  {"vulkan", 0, "v8"},  // ram_gb counts when vram_gb is 0: 16 > 8
      {"vulkan", 20, "v16"}, {"cpu", 0, "cpu"},   {"metal", 16, ""},  // no profile for the backend
      {"CUDA", 16, ""},                                               // the backend is compared exactly
  };
  for (const Case& c : cases)
    EXPECT_EQ(pickProfile(list, c.backend, c.budget), c.want) << c.backend << " " << c.budget;
}

TEST(PickProfile, ShippedCatalogue) {
  ProfilesConfig shipped = shippedProfiles();
  struct Case {
    std::string backend;
    long long mib;
    std::string want;
  } cases[] = {
      {"cuda", 4096, "cuda-6gb"},   {"cuda", 6144, "cuda-6gb"},   {"cuda", 8192, "cuda-8gb"},
      {"cuda", 12288, "cuda-12gb"}, {"cuda", 16384, "cuda-16gb"}, {"cuda", 24576, "cuda-24gb"},
      {"cuda", 81920, "cuda-24gb"}, {"vulkan", 0, "vulkan-8gb"},  {"cpu", 0, "cpu-only"},
  };
  // 4096 MiB are 4 GB, less than any cuda profile here needs, so the smallest is taken; 81920 MiB
  // are 80 GB and give the largest. Dividing by 1024 is exact in floating point for these values,
  // so 8192 becomes 8.0 and still fits a need of exactly 8.
  for (const Case& c : cases) {
    EXPECT_EQ(pickProfile(shipped.Profiles, c.backend, static_cast<double>(c.mib) / 1024.0), c.want) << c.mib;
  }
}

TEST(ParseVulkanDevice, Lines) {
  // A device line, once trimmed, starts with "Vulkan" in this spelling and has a TAB before the
  // name. The name is trimmed too, and the names of software renderers are passed over in favour
  // of a later line.
  struct Case {
    std::string name;
    std::string output;
    std::string want;
  } cases[] = {
      {"software renderer skipped",
       "CPU\tAMD Ryzen 9\nVulkan0\tllvmpipe (LLVM 15.0.7, 256 bits)\nVulkan1\t  NVIDIA GeForce RTX 3060  \n",
       "NVIDIA GeForce RTX 3060"},
      {"basic render driver skipped", "Vulkan0\tMicrosoft Basic Render Driver\nVulkan1\tIntel(R) Arc(TM) A770\n",
       "Intel(R) Arc(TM) A770"},
      {"lower-case vulkan is no device line", "vulkan0\tAMD Radeon\n", ""},
      {"line without TAB", "Vulkan0 AMD Radeon\n", ""},
      {"CRLF and indentation", "  Vulkan0\tAMD Radeon RX 7800 XT\r\n", "AMD Radeon RX 7800 XT"},
      {"first hardware device wins", "Vulkan0\tA\nVulkan1\tB\n", "A"},
      {"no devices", "CPU\tx\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseVulkanDevice(c.output), c.want) << c.name;
}

TEST_F(DetectTest, VulkanProbeRunsInItsFolderWithBothStreams) {
  fs::path folder = engine_ / "vulkan";
  // The script fails with 8 unless it runs in the vulkan folder. It writes the device line to
  // stderr and only the CPU line to stdout, so the name is found only if both streams are read.
  vulkanCLI("[ \"$(pwd)\" = '" + folder.string() + "' ] || exit 8\necho 'CPU\tx'\nprintf 'Vulkan0\\tRadeon\\n' >&2\n");
  EXPECT_EQ(vulkanDevice(engine_, 5s), "Radeon");
  // A relative engine folder still reaches the program, though it runs in
  // the vulkan folder.
  fs::path rel = fs::relative(engine_, fs::current_path());
  EXPECT_EQ(vulkanDevice(rel, 5s), "Radeon");
  // No engine folder, or one without the program, gives the empty text and no error.
  EXPECT_EQ(vulkanDevice("", 5s), "");
  EXPECT_EQ(vulkanDevice(tmp_ / "elsewhere", 5s), "");
}

TEST(EngineBinary, Paths) {
  struct Case {
    std::string setting, backend, name, want;
  } cases[] = {
      {"/tools/bin/sd-cli", "cuda", "sd-server", "/tools/bin/sd-server"},
      {"/tools/bin/sd-cli", "vulkan", "sd-cli", "/tools/bin/vulkan/sd-cli"},
      {"/tools/bin/sd-cli", "vulkan", "sd-server", "/tools/bin/vulkan/sd-server"},
      {"/tools/bin/sd-cli", "cuda", "sd-cli", "/tools/bin/sd-cli"},
      {"/tools/bin/sd-cli", "cpu", "sd-server", "/tools/bin/sd-server"},
      {"/tools/bin/sd-cli", "Vulkan", "sd-server", "/tools/bin/sd-server"},  // "vulkan" exactly
      {"./bin//sd-cli", "cuda", "sd-cli", "./bin//sd-cli"},                  // the setting itself
      {"./bin//sd-cli", "cuda", "sd-server", "bin/sd-server"},
      {"sd-cli", "vulkan", "sd-cli", "vulkan/sd-cli"},
  };
  // Only sd-cli outside the Vulkan build returns the setting untouched. The other paths are
  // rebuilt from the cleaned folder, so "./bin//sd-cli" leads to "bin/sd-server", and a bare
  // "sd-cli" counts as lying in the current folder.
  for (const Case& c : cases) {
    EXPECT_EQ(EngineBinary(c.setting, c.backend, c.name), c.want) << c.setting << " " << c.backend << " " << c.name;
  }
}

TEST(EngineBinary, WorkDirAbsPathAndSuffix) {
  EXPECT_EQ(EngineWorkDir("/tools/bin/vulkan/sd-cli", "vulkan"), "/tools/bin/vulkan");
  // A relative program path is resolved against the current folder, so the result stays valid
  // wherever it is used.
  EXPECT_EQ(EngineWorkDir("bin/vulkan/sd-cli", "vulkan"), (fs::current_path() / "bin" / "vulkan").string());
  EXPECT_EQ(EngineWorkDir("/tools/bin/sd-cli", "cuda"), "");
  EXPECT_EQ(AbsPath(""), "");
  EXPECT_EQ(AbsPath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(AbsPath("x/y"), (fs::current_path() / "x" / "y").string());
  // This platform's programs have no suffix: names stay as they are.
  EXPECT_EQ(exeName("/tools/bin/sd-cli"), "/tools/bin/sd-cli");
  EXPECT_EQ(exeName("/tools/bin/sd-cli"), "/tools/bin/" + platform::ExeName("sd-cli"));
}

TEST(EnginePort, FallsBackWhenThePreferredPortIsHeld) {
  {
    // Holds the port until the end of this block, so the preferred port is taken during the call.
    testutil::HeldPort held;
    EXPECT_FALSE(portFree(held.port()));
    auto other = PickEnginePort(held.port());
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_NE(other->port(), held.port());
    EXPECT_GT(other->port(), 0);
  }

  auto assigned = PickEnginePort(0);
  ASSERT_TRUE(assigned.has_value());
  // The number has to be read before the reservation is dropped below, and the reservation has to
  // be dropped before the same port can count as free.
  int port = assigned->port();
  EXPECT_GT(port, 0);
  *assigned = {};
  // A free preferred port is taken as it is.
  auto again = PickEnginePort(port);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->port(), port);
}

// Imitates the listing of ffmpeg with both encoders that ffmpegUsable looks for.
constexpr const char* kEncoders =
    "echo 'Encoders:'\necho ' V..... = Video'\necho ' ------'\n"
    "echo ' V....D libvpx-vp9           libvpx VP9 (codec vp9)'\n"
    "echo ' A....D libopus              libopus Opus (codec opus)'\n";

TEST_F(DetectTest, FFmpegCandidatesInOrder) {
  fs::path f = tmp_ / "ff";
  // The files are created out of name order, so the expected order can only come from sorting.
  // Three of them must not appear: another program name, an ffmpeg directly in a subfolder without
  // bin, and one that lies three levels down.
  for (const char* rel : {"ff/b/bin/ffmpeg", "ff/a/bin/ffmpeg", "ff/x/y/bin/ffmpeg", "ff/x/a/bin/ffmpeg",
                          "ff/a/bin/other", "ff/c/ffmpeg", "ff/d/e/f/bin/ffmpeg"}) {
    tmp_.Write(rel, "");
  }
  // The first two candidates are listed although neither file exists; the deeper ones appear only
  // when they do. Every match one level down comes before those two levels down.
  std::vector<fs::path> want = {f / "ffmpeg",
                                f / "bin" / "ffmpeg",
                                f / "a" / "bin" / "ffmpeg",
                                f / "b" / "bin" / "ffmpeg",
                                f / "x" / "a" / "bin" / "ffmpeg",
                                f / "x" / "y" / "bin" / "ffmpeg"};
  EXPECT_EQ(ffmpegIn(f, "ffmpeg"), want);
  EXPECT_EQ(FFmpegDir(), tmp_ / "cache" / "VelkSd" / "ffmpeg");
}

TEST_F(DetectTest, FFmpegUsable) {
  // The failing and the hanging script both print the complete encoder list first. That is not
  // enough: the program also has to end in time with status 0.
  struct Case {
    std::string name;
    std::string body;  // empty: a folder in place of the program
    bool want;
  } cases[] = {
      {"both encoders", std::string("[ \"$*\" = '-hide_banner -encoders' ] || exit 9\n") + kEncoders, true},
      {"without libvpx-vp9", "echo ' A....D libopus  libopus Opus'\n", false},
      {"without libopus", "echo ' V....D libvpx-vp9  VP9'\n", false},
      {"failing", std::string(kEncoders) + "exit 1\n", false},
      {"hanging", std::string(kEncoders) + "exec " + sleep_ + " 30\n", false},
      {"folder", "", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path, because a usable path is remembered for the life of the
    // process. With a shared one, the true of the first case would be the answer for the later
    // ones.
    fs::path p = tmp_ / ("ff" + std::to_string(i++)) / "ffmpeg";
    if (c.body.empty()) {
      fs::create_directories(p);
    } else {
      tool(p, c.body);
    }
    EXPECT_EQ(ffmpegUsable(p, 300ms), c.want);
  }
  EXPECT_FALSE(ffmpegUsable(tmp_ / "missing" / "ffmpeg", 300ms));
}

TEST_F(DetectTest, FindFFmpegSearchOrderAndPositiveCache) {
  // SD_FFMPEG_PATH names an ffmpeg without VP9: skipped, and probed anew at
  // every call; the per-user folder's build, two levels down, is found and
  // probed only once.
  fs::path weak = tool(tmp_ / "weak" / "ffmpeg", "echo ' A....D libopus  libopus Opus'\n");
  fs::path good = tool(FFmpegDir() / "ffmpeg-7.1" / "full" / "bin" / "ffmpeg", kEncoders);
  // Usable as well, but its count stays 0: the search stops at the per-user build before it
  // reaches PATH.
  fs::path onPath = tool(bin_ / "ffmpeg", kEncoders);
  ScopedEnv env("SD_FFMPEG_PATH", weak.string());
  EXPECT_EQ(FindFFmpeg(), good.string());
  EXPECT_EQ(FindFFmpeg(), good.string());
  EXPECT_EQ(runs(weak), 2);
  EXPECT_EQ(runs(good), 1);
  EXPECT_EQ(runs(onPath), 0);

  // Without the per-user build, PATH is the last resort.
  fs::remove_all(FFmpegDir());
  EXPECT_EQ(FindFFmpeg(), onPath.string());
  // This path is remembered as usable by now, and that check comes before any look at the file.
  // The result still changes, because a removed program is no longer found on PATH and so is no
  // candidate.
  fs::remove(onPath);
  EXPECT_EQ(FindFFmpeg(), "");
}

TEST_F(DetectTest, FindFFmpegTakesTheVariableFirstAndMakesItAbsolute) {
  fs::path good = tool(tmp_ / "own" / "ffmpeg", kEncoders);
  // A second usable build in the per-user folder, which must lose to the one the variable names.
  tool(FFmpegDir() / "ffmpeg", kEncoders);
  ScopedEnv env("SD_FFMPEG_PATH", fs::relative(good, fs::current_path()).string());
  EXPECT_EQ(FindFFmpeg(), good.string());
}

}  // namespace
}  // namespace config
