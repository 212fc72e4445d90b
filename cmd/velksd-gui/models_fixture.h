// The setting of the catalogue and download tests: an App on a temporary
// install folder (its own data folder, so the models folder is
// install/models), the per-user folders inside the test's folder, a loopback
// file host and a sink that keeps the events.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "base/json.h"
#include "http/testserver/testserver.h"
#include "testutil/testutil.h"

namespace gui {

// hookedSink keeps every event and lets a test act the moment one arrives,
// on the thread that sent it.
class hookedSink : public bridge::RecordingSink {
 public:
  void Emit(std::string_view name, const std::optional<base::Json>& payload) override {
    RecordingSink::Emit(name, payload);
    if (on) on(name, payload);
  }
  std::function<void(std::string_view, const std::optional<base::Json>&)> on;  // set before the first event

  // Of(name): the payloads of the events with that name, in order.
  std::vector<base::Json> Of(std::string_view name) const {
    std::vector<base::Json> out;
    for (const Event& e : Events()) {
      if (e.name == name) out.push_back(e.payload.value_or(base::Json()));
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Event& e : Events())
      out.push_back(e.name);
    return out;
  }
};

class ModelsFixture : public testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("install/config/settings.json", "{}");
    catalogue({});
    app_ = std::make_unique<App>(&sink_, install_);
    app_->resolveFolders();
    ASSERT_EQ(app_->dataDir(), install_);
    DownloadOptions o;
    o.ProgressEvery = std::chrono::hours(1);  // only the final event of each file
    o.PlanLimit = std::chrono::seconds(10);
    o.Transfer.LowSpeedTime = std::chrono::seconds(10);
    options(o);
  }

  void options(const DownloadOptions& o) { app_->setDownloadOptions(o); }
  void catalogue(const std::vector<base::Json>& models) {
    tmp_.Write("install/config/models.json", base::WriteJSON(base::Json{{"models", models}}));
  }
  fs::path models() const { return install_ / "models"; }
  fs::path have(const std::string& name, const std::string& content = "weights") const {
    return tmp_.Write("install/models/" + name, content);
  }
  std::string url(const std::string& path) const { return srv_.URL(path); }
  // Serve: a generated body of n bytes at path.
  void serve(const std::string& path, int64_t n, std::vector<std::pair<std::string, std::string>> headers = {}) {
    httptest::Route r;
    r.Size = n;
    r.Headers = std::move(headers);
    srv_.Handle(path, r);
  }
  // stall: a body of n bytes at path that stops after the first bytes until
  // srv_.ReleaseStalls().
  void stall(const std::string& path, int64_t n, int64_t after) {
    httptest::Route r;
    r.Size = n;
    r.StallAfter = after;
    srv_.Handle(path, r);
  }
  bool waitFor(std::string_view event, size_t count = 1) {
    return testutil::WaitFor([&] { return sink_.Count(event) >= count; });
  }
  // The model's row in the list.
  ModelInfo row(const std::string& id) {
    auto rows = app_->ListModels();
    EXPECT_TRUE(rows) << rows.error().message();
    for (const ModelInfo& m : rows.value_or({})) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }
  // Files in the models folder, temporary ones included.
  std::vector<std::string> filesInModels() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(models(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir tmp_;
  fs::path install_ = tmp_ / "install";
  testutil::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testutil::ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  testutil::ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_ / "config").string()};
  testutil::ScopedEnv token_{"HF_TOKEN", std::nullopt};
  testutil::ScopedEnv ffmpeg_{"SD_FFMPEG_PATH", std::nullopt};
  testutil::ScopedEnv path_{"PATH", (tmp_ / "no-programs").string()};
  testutil::ScopedEnv pf_{"ProgramFiles", std::nullopt};
  httptest::Server srv_;  // before the App: its downloads end first
  hookedSink sink_;
  std::unique_ptr<App> app_;
};

}  // namespace gui
