// velksd-gui as a program under a private X server: its automatic start
// brings up the real velksd-server with the fake engine, and a termination
// signal ends the panel and that server with it.
#include <gtest/gtest.h>
#include <signal.h>

#include "http/client.h"
#include "server_testing.h"
#include "window/testing/fixture.h"

namespace gui::window {
namespace {

using namespace servertest;
using testutil::ScopedEnv;

class PanelWithServer : public xtest::XvfbTest {};

TEST_F(PanelWithServer, TerminationSignalStopsTheOwnServer) {
  Install in(testutil::BinDir() / "velksd-server");
  // No GPU here, so the stored CPU profile stays.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  linkOrCopy(testutil::BinDir() / "velksd-gui", in.root / "bin/velksd-gui");
  linkOrCopy(testutil::FakesDir() / "sd-server", in.root / "bin/sd-server");
  in.tmp.Write("install/config/models.json",
               R"({"models":[{"id":"test-model","name":"Test Model","file_name":"test.gguf","size_gb":0.1,)"
               R"("enabled":true,"default_args":["--steps","4"]}]})");
  in.tmp.Write("install/models/test.gguf", "FAKE-IMAGE-MODEL");
  platform::PortReservation port = reservePort();
  in.writeUserSettings(base::WriteJSON(
      base::Json{{"active_profile", "cpu-only"}, {"active_model", "test-model"}, {"server_port", port.port()}}));

  platform::SpawnOptions o;
  o.argv = {(in.root / "bin/velksd-gui").string()};
  o.dir = in.root;
  o.out = platform::Stdio::ToFile(in.tmp / "out", false);
  o.err = platform::Stdio::SameAsStdout();
  auto panel = platform::Spawn(o);
  ASSERT_TRUE(panel.has_value()) << panel.error().message();
  auto ready = [&] {
    http::Request r;
    r.URL = "http://127.0.0.1:" + std::to_string(port.port()) + "/v1/models";
    r.Timeout = 1500ms;
    auto res = http::Do(r);
    return res && res->Status == 200;
  };
  ASSERT_TRUE(testutil::WaitFor(ready, 60s)) << testutil::ReadAll(in.tmp / "out");
  EXPECT_FALSE(running(in.root / "bin/velksd-server").empty());
  EXPECT_FALSE(running(in.root / "bin/sd-server").empty());
  EXPECT_TRUE(fs::exists(in.pidFile()));

  ASSERT_TRUE((*panel)->Signal(SIGTERM).has_value());
  auto st = (*panel)->WaitFor(60s);
  ASSERT_TRUE(st.has_value()) << "still running after the signal";
  EXPECT_EQ(st->String(), "exit status 0") << testutil::ReadAll(in.tmp / "out");
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return running(in.root / "bin/velksd-server").empty() && running(in.root / "bin/sd-server").empty(); }));
  EXPECT_FALSE(fs::exists(in.pidFile()));
}

}  // namespace
}  // namespace gui::window
