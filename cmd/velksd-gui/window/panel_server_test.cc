// velksd-gui as a program under a private X server, in a temporary install
// with the real velksd-server and the fake engine: its automatic start
// brings the server up, the page inside the window is driven through
// WebDriver, and a termination signal ends the panel and that server with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "http/client.h"
#include "imageio/image.h"
#include "server_testing.h"
#include "window/testing/fixture.h"
#include "window/testing/webdriver.h"

namespace gui::window {
namespace {

using namespace servertest;
using testutil::ScopedEnv;

class PanelWithServer : public xtest::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    linkOrCopy(testutil::BinDir() / "velksd-gui", program_);
    linkOrCopy(testutil::FakesDir() / "sd-server", in_.root / "bin/sd-server");
    in_.tmp.Write("install/config/models.json",
                  R"({"models":[{"id":"test-model","name":"Test Model","file_name":"test.gguf","size_gb":0.1,)"
                  R"("enabled":true,"default_args":["--steps","4"]}]})");
    in_.tmp.Write("install/models/test.gguf", "FAKE-IMAGE-MODEL");
    in_.writeUserSettings(base::WriteJSON(base::Json{{"active_profile", "cpu-only"},
                                                     {"active_model", "test-model"},
                                                     {"server_port", port_.port()},
                                                     {"terms_accepted", 1}}));
  }

  // The automatic start's server answers its status route.
  bool statusAnswers() {
    http::Request r;
    r.URL = "http://127.0.0.1:" + std::to_string(port_.port()) + "/velksd/status";
    r.Timeout = 1500ms;
    auto res = http::Do(r);
    return res && res->Status == 200;
  }

  bool nothingLeft() {
    return running(program_).empty() && running(in_.root / "bin/velksd-server").empty() &&
           running(in_.root / "bin/sd-server").empty() && !fs::exists(in_.pidFile());
  }

  // screenshot keeps the screen as the user sees it beside the build.
  void screenshot(const std::string& name) {
    auto shot = xtest::Screenshot(display());
    ASSERT_TRUE(shot.has_value()) << shot.error().message();
    EXPECT_GT(xtest::ContentPixels(*shot), 2000u) << "the window shows nothing of the page";
    auto png = imageio::EncodePNG(*shot);
    ASSERT_TRUE(png.has_value());
    fs::path file = fs::path(VELK_BINARY_DIR) / "screenshots" / name;
    fs::create_directories(file.parent_path());
    base::WriteAll(STDOUT_FILENO, "screenshot: " + file.string() + "\n");
    ASSERT_TRUE(base::WriteFileAtomic(file, *png).has_value());
  }

  Install in_{testutil::BinDir() / "velksd-server"};
  // No GPU here, so the stored CPU profile stays.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  platform::PortReservation port_ = reservePort();
  fs::path program_ = in_.root / "bin/velksd-gui";
};

TEST_F(PanelWithServer, TerminationSignalStopsTheOwnServer) {
  platform::SpawnOptions o;
  o.argv = {program_.string()};
  o.dir = in_.root;
  o.out = platform::Stdio::ToFile(in_.tmp / "out", false);
  o.err = platform::Stdio::SameAsStdout();
  auto panel = platform::Spawn(o);
  ASSERT_TRUE(panel.has_value()) << panel.error().message();
  ASSERT_TRUE(testutil::WaitFor([&] { return statusAnswers(); }, 60s)) << testutil::ReadAll(in_.tmp / "out");
  EXPECT_FALSE(running(in_.root / "bin/velksd-server").empty());
  EXPECT_FALSE(running(in_.root / "bin/sd-server").empty());
  EXPECT_TRUE(fs::exists(in_.pidFile()));
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return xtest::ContentPixels(xtest::Screenshot(display()).value_or(imageio::Image{})) > 2000; }, 60s));
  screenshot("window_panel.png");
  // The program's own window, by its title, at its size.
  auto info = xtest::WindowInfo(display(), "VELK SD Control Panel");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_THAT(*info, ::testing::HasSubstr("Map State: IsViewable"));
  EXPECT_THAT(*info, ::testing::HasSubstr("Width: 1200"));
  EXPECT_THAT(*info, ::testing::HasSubstr("Height: 820"));

  // Everything is gone within 10 s of the signal.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  ASSERT_TRUE((*panel)->Signal(SIGTERM).has_value());
  auto st = (*panel)->WaitFor(10s);
  ASSERT_TRUE(st.has_value()) << "still running 10 s after the signal";
  EXPECT_EQ(st->String(), "exit status 0") << testutil::ReadAll(in_.tmp / "out");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  EXPECT_TRUE(testutil::WaitFor([&] { return nothingLeft(); }, std::max(left, 0ms)));
}

// The page in the real window, driven as a user would: a view switch, the
// language switch and one generated image, against the automatic start's
// server and the fake engine.
TEST_F(PanelWithServer, ThePageInTheWindowIsDrivenThroughWebDriver) {
  // The driver starts the program, which inherits this environment.
  ScopedEnv automation("VELKSD_GUI_AUTOMATION", "1");
  auto driver = xtest::WebDriver::Start(in_.tmp / "out");
  if (!driver && !platform::LookPath("WebKitWebDriver")) GTEST_SKIP() << driver.error().message();
  ASSERT_TRUE(driver.has_value()) << driver.error().message();
  xtest::WebDriver& wd = **driver;
  auto output = [&] { return testutil::ReadAll(in_.tmp / "out"); };
  ASSERT_TRUE(wd.NewSession(program_.string()).has_value()) << output();
  ASSERT_TRUE(testutil::WaitFor([&] { return statusAnswers(); }, 60s)) << output();

  // until waits for the script to return true.
  auto until = [&](const std::string& script) {
    return testutil::WaitFor(
        [&] {
          auto v = wd.Script(script);
          return v && *v == true;
        },
        60s);
  };
  auto click = [&](const std::string& xpath) {
    auto e = wd.Find(xpath);
    ASSERT_TRUE(e.has_value()) << xpath << ": " << e.error().message();
    auto st = wd.Click(*e);
    ASSERT_TRUE(st.has_value()) << xpath << ": " << st.error().message();
  };
  // The bridge answers: the version in the footer.
  EXPECT_TRUE(until("return document.querySelector('.footer-right')?.textContent === 'v0.6.0';")) << output();

  // A view switch.
  click("//nav[@class='sidebar']//button[span='Video']");
  EXPECT_TRUE(
      until("return !document.querySelector('[data-view=video]').hidden && "
            "document.querySelector('[data-view=image]').hidden;"));

  // The language switch: the whole frame in English, and kept.
  click("//nav[@class='sidebar']//button[@class='lang-switch']");
  EXPECT_TRUE(
      until("return document.documentElement.lang === 'en' && "
            "[...document.querySelectorAll('nav.sidebar .side-btn span')].map(s => s.textContent)"
            ".join() === 'Image,Video,Setup,Quit';"));
  auto stored = wd.Script("return localStorage.getItem('velksd.lang');");
  EXPECT_EQ(stored.value_or(nullptr), "en");

  // One image: the prompt typed, Generate pressed, the picture shown and saved.
  click("//nav[@class='sidebar']//button[span='Image']");
  auto prompt = wd.Find("//section[@data-view='image']//label[span='Prompt']/textarea");
  ASSERT_TRUE(prompt.has_value()) << prompt.error().message();
  ASSERT_TRUE(wd.Clear(*prompt).has_value());
  ASSERT_TRUE(wd.Type(*prompt, "A red lighthouse at dusk").has_value());
  ASSERT_TRUE(until("return !document.querySelector('[data-view=image] .send').disabled;")) << output();
  click("//section[@data-view='image']//button[contains(@class,'send')]");
  EXPECT_TRUE(
      until("const img = document.querySelector('[data-view=image] img.result-picture');"
            "return !!img && img.complete && img.naturalWidth > 0;"))
      << output();
  EXPECT_TRUE(until("return !!document.querySelector('[data-view=image] .saved');"));
  std::vector<fs::path> saved;
  for (const auto& e : fs::directory_iterator(in_.root / "output"))
    if (e.path().extension() == ".png") saved.push_back(e.path());
  EXPECT_EQ(saved.size(), 1u);
  screenshot("window_driven.png");

  // SIGTERM to the panel ends it, its server and the engine.
  auto pids = running(program_);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(kill(pids[0], SIGTERM), 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return nothingLeft(); }, 10s)) << output();
  EXPECT_THAT(output(), ::testing::Not(::testing::HasSubstr("error:")));
}

}  // namespace
}  // namespace gui::window
