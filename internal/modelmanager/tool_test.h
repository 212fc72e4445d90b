// The test install of the models tool's operations: config files, a models
// folder and empty per-user folders (the model search looks there too).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "modelmanager/manager.h"
#include "testutil/testutil.h"

namespace modelmanager {

class ToolInstall : public ::testing::Test {
 protected:
  testutil::TempDir root;
  testutil::ScopedEnv noToken{"HF_TOKEN", std::nullopt};
  testutil::ScopedEnv cache{"XDG_CACHE_HOME", (root / "cache").string()};
  testutil::ScopedEnv conf{"XDG_CONFIG_HOME", (root / "xdgconfig").string()};

  std::filesystem::path models() const { return root / "models"; }
  std::filesystem::path catalogue() const { return root / "config/models.json"; }

  // load writes the catalogue text as it stands and builds a manager on it.
  Manager load(const std::string& modelsJSON) {
    root.Write("config/models.json", modelsJSON);
    root.Write("config/settings.json", base::Json{{"models_dir", models().string()}}.dump());
    root.Write("config/profiles.json",
               R"({"profiles": [{"id": "cpu-only", "name": "CPU", "backend": "cpu", "max_model_size_gb": 8}]})");
    auto m = Manager::New(catalogue().string(), (root / "config/settings.json").string(),
                          (root / "config/profiles.json").string());
    if (!m) ADD_FAILURE() << m.error().message();
    return std::move(*m);
  }
  Manager load(const base::Json& modelList) { return load(base::Json{{"models", modelList}}.dump()); }
};

}  // namespace modelmanager
