// The server control against the real velksd-server with the fake engine:
// a whole run from the start to the stop with progress from the engine log,
// and fifty starts and stops under status polls from four threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/client.h"
#include "server_testing.h"

namespace gui {
namespace {

using namespace servertest;
using testutil::ScopedEnv;

// RealServer: velksd-server of this build in the install's bin, the fake
// engine beside it and a catalogue of one small model.
class RealServer : public ServerFixture {
 protected:
  RealServer() : ServerFixture(testutil::BinDir() / "velksd-server") {}
  void SetUp() override {
    linkOrCopy(testutil::FakesDir() / "sd-server", in_.root / "bin/sd-server");
    in_.tmp.Write("install/config/models.json",
                  R"({"models":[{"id":"test-model","name":"Test Model","file_name":"test.gguf","size_gb":0.1,)"
                  R"("enabled":true,"default_args":["--steps","4"]}]})");
    in_.tmp.Write("install/config/settings.json",
                  R"({"output_dir":"output","models_dir":"models","sd_binary_path":"bin/sd-cli",)"
                  R"("active_profile":"cpu-only","server_url":""})");
    in_.tmp.Write("install/models/test.gguf", "FAKE-IMAGE-MODEL");
  }
  StartServerReq req() { return {"test-model", "cpu-only", port_, false}; }

  // leftovers lists the processes of the install's programs.
  std::vector<int> leftovers() {
    std::vector<int> out = running(in_.root / "bin/velksd-server");
    for (int pid : running(in_.root / "bin/sd-server"))
      out.push_back(pid);
    return out;
  }
  bool nothingLeft() {
    return testutil::WaitFor([&] { return leftovers().empty(); });
  }
};

TEST_F(RealServer, StartReadyProgressStop) {
  // Each step of the engine takes a while, so progress shows during the
  // generation.
  ScopedEnv delay("FAKE_SD_DELAY_MS", "1500");
  ASSERT_TRUE(app_.StartServer(req()).has_value());
  EXPECT_EQ(sink_.Count("server:status"), 1u);
  ASSERT_TRUE(waitReady());
  gui::ServerStatus s = app_.ServerStatus();
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.foreign);
  EXPECT_EQ(s.modelId, "test-model");
  EXPECT_TRUE(fs::exists(in_.pidFile()));
  EXPECT_TRUE(testutil::WaitFor([&] {
    auto out = lines(sink_, "stdout");
    return std::find(out.begin(), out.end(), "log: " + (in_.logsDir() / "sd-server.log").string()) != out.end();
  }));

  std::atomic<bool> answered{false};
  std::jthread generation([&] {
    http::Request r;
    r.Method = "POST";
    r.URL = "http://127.0.0.1:" + std::to_string(port_) + "/v1/images/generations";
    r.Header.Set("Content-Type", "application/json");
    r.Body = R"({"prompt":"ein Fuchs","size":"64x64"})";
    r.Timeout = 60s;
    auto res = http::Do(r);
    EXPECT_TRUE(res.has_value() && res->Status == 200) << (res ? res->Body : res.error().message());
    answered = true;
  });
  bool during = testutil::WaitFor([&] {
    for (const auto& e : sink_.Events()) {
      if (e.name == "engine:progress" && (*e.payload)["kind"] == "sampling") return !answered.load();
    }
    return false;
  });
  EXPECT_TRUE(during) << "no sampling progress while the generation ran";
  generation.join();
  EXPECT_FALSE(lines(sink_, "sd").empty());

  ASSERT_TRUE(app_.StopServer().has_value());
  EXPECT_TRUE(nothingLeft());
  EXPECT_FALSE(fs::exists(in_.pidFile()));
  EXPECT_FALSE(app_.ServerStatus().running);
  EXPECT_TRUE(hasLine(sink_, "lifecycle", "server gestoppt"));
}

TEST_F(RealServer, FiftyStartsAndStopsUnderStatusPolls) {
  // phase is 0 while no start is under way or running: a status asked then
  // must say "not running".
  std::atomic<int> phase{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, twoServers{0}, polls{0};
  std::vector<std::jthread> pollers;
  for (int i = 0; i < 4; i++) {
    pollers.emplace_back([&] {
      while (!done) {
        int before = phase.load();
        gui::ServerStatus s = app_.ServerStatus();
        if (before == 0 && phase.load() == 0 && s.running) stale++;
        if (running(in_.root / "bin/velksd-server").size() > 1 || running(in_.root / "bin/sd-server").size() > 1) {
          twoServers++;
        }
        polls++;
      }
    });
  }
  // The server's own readiness wait for its engine takes seconds; a stop
  // once it has announced itself (its PID file) meets it loading the
  // engine, whose process must go with it.
  for (int i = 0; i < 50; i++) {
    SCOPED_TRACE(i);
    phase = 1;
    ASSERT_TRUE(app_.StartServer(req()).has_value());
    ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(in_.pidFile()); }));
    ASSERT_TRUE(app_.StopServer().has_value());
    phase = 0;
  }
  done = true;
  pollers.clear();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(twoServers, 0);
  EXPECT_GT(polls, 50);
  EXPECT_TRUE(nothingLeft());
  EXPECT_FALSE(fs::exists(in_.pidFile()));
  auto notes = lines(sink_, "lifecycle");
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "server gestoppt"), 50);
  EXPECT_EQ(notes.size(), 50u);
}

}  // namespace
}  // namespace gui
