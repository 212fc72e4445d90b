// Detection and ffmpeg discovery against the stand-ins of tests/fakes, which
// answer in the real tools' output formats.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/detect.h"
#include "config/ffmpeg.h"
#include "testutil/testutil.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;

// Counts newline characters, so a last line without its newline does not count.
int lines(const fs::path& file) {
  std::string text = testutil::ReadAll(file);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class FakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(engine_ / "vulkan");
  }
  // link puts a fake into a folder under the real program's name.
  void link(const std::string& fake, const fs::path& dir) {
    fs::create_directories(dir);
    fs::create_symlink(testutil::FakesDir() / fake, dir / fake);
  }

  TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path engine_ = tmp_ / "engine";
  fs::path count_ = tmp_ / "runs";
  // PATH holds bin_ alone, so a tool that a test has not linked there is missing even on a machine
  // that has it. The value is built from bin_, which therefore has to be declared above.
  ScopedEnv path_{"PATH", bin_.string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  ScopedEnv ffmpegEnv_{"SD_FFMPEG_PATH", std::nullopt};
  ScopedEnv nvMemory_{"FAKE_NVSMI_MEMORY", std::nullopt};
  ScopedEnv nvHang_{"FAKE_NVSMI_HANG", std::nullopt};
  ScopedEnv nvFail_{"FAKE_NVSMI_FAIL", std::nullopt};
  // Shares its file with ffCount_. The counts stay clear because a test that reads them links only
  // one of the two programs.
  ScopedEnv nvCount_{"FAKE_NVSMI_COUNT_FILE", count_.string()};
  ScopedEnv devices_{"FAKE_SD_DEVICES", std::nullopt};
  ScopedEnv ffEncoders_{"FAKE_FFMPEG_ENCODERS", std::nullopt};
  ScopedEnv ffCount_{"FAKE_FFMPEG_COUNT_FILE", count_.string()};
  DetectLimits fast_{300ms, 5s};
};

TEST_F(FakesTest, ProfileFromFakeNvidiaSMI) {
  ProfilesConfig cfg;
  std::string text = testutil::ReadAll(testutil::SourceDir() / "config" / "profiles.json");
  ASSERT_TRUE(base::DecodeRecord(std::string_view(text), cfg, "ProfilesConfig").has_value());
  link("nvidia-smi", bin_);
  // The first card decides: 8192 MiB is 8 GiB and gives cuda-8gb, though the second card has
  // 24576.
  ScopedEnv mem("FAKE_NVSMI_MEMORY", "8192;24576");
  EXPECT_EQ(DetectProfile(cfg.Profiles, engine_, fast_), "cuda-8gb");
  EXPECT_EQ(lines(count_), 1);
}

TEST_F(FakesTest, HangingNvidiaSMIMeansNoGPU) {
  link("nvidia-smi", bin_);
  link("sd-cli", engine_ / "vulkan");
  ScopedEnv hang("FAKE_NVSMI_HANG", "1");
  ScopedEnv devices("FAKE_SD_DEVICES",
                    "CPU\\tAMD Ryzen 9;Vulkan0\\tllvmpipe (LLVM 15.0.7, 256 bits);Vulkan1\\tAMD Radeon RX 7800 XT");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DetectBackend(engine_, fast_), "vulkan");
  // The two limits add up to 5.3 s, so the bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(vulkanDevice(engine_, 5s), "AMD Radeon RX 7800 XT");
}

TEST_F(FakesTest, FFmpegProbedOnceWhenUsable) {
  link("ffmpeg", bin_);
  EXPECT_EQ(FindFFmpeg(), (bin_ / "ffmpeg").string());
  EXPECT_EQ(FindFFmpeg(), (bin_ / "ffmpeg").string());
  EXPECT_EQ(lines(count_), 1);

  fs::path weak = tmp_ / "weak";
  // A second path is needed, since the one in bin_ is already remembered as usable and would
  // answer true without a run.
  link("ffmpeg", weak);
  ScopedEnv enc("FAKE_FFMPEG_ENCODERS", "libopus");
  EXPECT_FALSE(ffmpegUsable(weak / "ffmpeg"));
  EXPECT_FALSE(ffmpegUsable(weak / "ffmpeg"));
  // One run from above plus two here, since a negative result is not remembered.
  EXPECT_EQ(lines(count_), 3);
}

}  // namespace
}  // namespace config
