// An App on a temporary, writable install folder (its own data folder), with
// HOME and the per-user cache and configuration folders inside the test's
// folder, so the protected storage is the real file store of the test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app.h"
#include "base/files.h"
#include "testutil/testutil.h"

namespace gui {

// Members are built in declaration order and destroyed in reverse. The temporary folder comes
// first and the App last, so the App is constructed with the environment below already in place
// and is gone before any of it ends. Keep app_ at the end when adding members.
class PanelTest : public testing::Test {
 protected:
  static constexpr const char* kShippedSettings = R"({
  "output_dir": "output",
  "log_level": "info",
  "models_dir": "models",
  "sd_binary_path": "bin/sd-cli",
  "active_profile": "",
  "default_mode": "server",
  "server_url": "http://127.0.0.1:18080"
})";
  // Between them the two profiles cover a whole and a fractional memory size, both values of
  // vae_tiling, and fields such as runtime_args that only one of them has.
  static constexpr const char* kShippedProfiles = R"js({"profiles":[
  {"id":"cpu-only","name":"Nur Prozessor (CPU)","backend":"cpu","build_flags":["-DCMAKE_BUILD_TYPE=Release"],
   "memory":{"ram_gb":16},"vae_tiling":true,"max_model_size_gb":8,"preferred_quantization":"Q4_0"},
  {"id":"cuda-6gb","name":"NVIDIA 6 GB (CUDA)","backend":"cuda","build_flags":["-DSD_CUDA=ON"],
   "runtime_args":["--diffusion-fa"],"memory":{"vram_gb":5.5,"offload_to_cpu":true},"vae_tiling":false,
   "max_model_size_gb":10}
]})js";
  // One model brings --vae-tiling in its own arguments and the other does not, so the flag can be
  // tested apart from a profile's vae_tiling.
  static constexpr const char* kShippedModels = R"js({"models":[
  {"id":"test-model","name":"Test Model","file_name":"test.gguf","enabled":true,"default_args":["--steps","4"]},
  {"id":"tiled","name":"Tiled","file_name":"tiled.gguf","enabled":true,"default_args":["--vae-tiling"]}
]})js";

  // The shipped files are written before the App resolves its folders. The final check ends a test
  // early if the data folder is not the install folder, because the user file paths below are
  // built on install_.
  void SetUp() override {
    tmp_.Write("install/config/settings.json", kShippedSettings);
    tmp_.Write("install/config/profiles.json", kShippedProfiles);
    tmp_.Write("install/config/models.json", kShippedModels);
    app_.resolveFolders();
    ASSERT_EQ(app_.dataDir(), install_);
  }

  std::string read(const fs::path& p) { return testutil::ReadAll(p); }
  // Lies under the folder that config_ gives as XDG_CONFIG_HOME.
  fs::path secretDir() const { return tmp_ / "config/VelkSd"; }

  testutil::TempDir tmp_;
  fs::path install_ = tmp_ / "install";
  fs::path userSettings_ = install_ / "settings.json";
  fs::path userProfiles_ = install_ / "profiles.json";
  fs::path tuning_ = install_ / "tuning.json";
  testutil::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testutil::ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  testutil::ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_ / "config").string()};
  // No value is given, so a token set on the machine that runs the tests plays no part.
  testutil::ScopedEnv hf_{"HF_TOKEN", std::nullopt};
  testutil::ScopedEnv pf_{"ProgramFiles", std::nullopt};
  testutil::ScopedEnv pf86_{"ProgramFiles(x86)", std::nullopt};
  testutil::ScopedEnv pw_{"ProgramW6432", std::nullopt};
  App app_{nullptr, install_};
};

}  // namespace gui
