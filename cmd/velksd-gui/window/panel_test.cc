/*
 * Tests RunPanel twice over: called directly with an empty page table, and as a separate program
 * whose window, exit status and output are checked from outside. The program tests copy the
 * test-page binary into a fresh install folder, start it there and read both its output streams
 * from one file.
 */
#include "window/panel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/strings.h"
#include "platform/process.h"
#include "window/testing/fixture.h"

namespace gui::window {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(RunPanel, WithoutAPageNoWindowOpens) {
  testutil::TempDir tmp;
  // RunPanel writes to standard error itself; catch it in a file.
  int saved = dup(STDERR_FILENO);
  int file = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(file, STDERR_FILENO);
  // The empty table fails the asset check, which comes before the Host is made, so this test needs
  // no X server and is no XvfbTest.
  int status = RunPanel(assets::Table());
  // Descriptor 2 goes back to its old target before the checks, so the file holds only what was
  // written during the call.
  dup2(saved, STDERR_FILENO);
  close(file);
  close(saved);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(testutil::ReadAll(tmp / "err"),
            "assets: frontend/dist: keine Seite eingebettet (frontend/ war beim Bauen nicht da)\n");
}

// The panel as a program (velksd-gui with the test page), started in a
// temporary install folder.
class PanelProgram : public xtest::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // GTEST_SKIP in the base class only leaves the base SetUp; without this check the rest would
    // still run.
    if (IsSkipped()) return;
    tmp_.Write("install/config/models.json", "{}");
    // In bin of its own install folder, so that is the folder it finds.
    fs::create_directories(tmp_ / "install/bin");
    fs::copy_file(VELK_TESTPAGE_PROGRAM, program_);
  }
  // Only whether display has a value matters: the child gets this process's environment, where the
  // suite's set-up has put DISPLAY. With nullopt that entry is dropped. The prefix includes the
  // equals sign, so variables whose names merely begin with DISPLAY stay.
  std::unique_ptr<platform::Process> start(std::optional<std::string> display) {
    platform::SpawnOptions o;
    o.argv = {program_.string()};
    o.env = platform::Environ();
    if (!display) {
      std::erase_if(*o.env, [](const std::string& e) { return base::StartsWith(e, "DISPLAY="); });
    }
    o.dir = tmp_ / "install";
    o.out = platform::Stdio::ToFile(tmp_ / "out", false);
    o.err = platform::Stdio::SameAsStdout();
    auto p = platform::Spawn(o);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }
  std::string output() { return testutil::ReadAll(tmp_ / "out"); }
  fs::path program_ = tmp_ / "install/bin/velksd-gui-testpage";
  // An error from WindowInfo counts as not shown yet, so WaitFor can poll from before the window
  // exists.
  bool windowShown() {
    auto info = xtest::WindowInfo(display(), "VELK SD Control Panel");
    return info && info->find("Map State: IsViewable") != std::string::npos;
  }
};

TEST_F(PanelProgram, TerminationSignalsEndItThroughTheShutdown) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto p = start(display());
    ASSERT_TRUE(p);
    EXPECT_TRUE(testutil::WaitFor([&] { return windowShown(); }, 60s)) << output();
    ASSERT_TRUE(p->Signal(sig).has_value());
    auto st = p->WaitFor(30s);
    ASSERT_TRUE(st.has_value()) << "still running after the signal";
    // Ended through the shutdown path, not by the signal's default action.
    EXPECT_EQ(st->String(), "exit status 0") << output();
    EXPECT_THAT(output(), HasSubstr(" INFO paths resolved install=" + (tmp_ / "install").string()));
  }
}

// The page check passes here and host.Run fails, which is the second way RunPanel comes to status
// 1, with "error:" in place of "assets:".
TEST_F(PanelProgram, WithoutADisplayItSaysSo) {
  auto p = start(std::nullopt);
  ASSERT_TRUE(p);
  auto st = p->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->String(), "exit status 1");
  EXPECT_THAT(output(), HasSubstr("error: cannot open the display (DISPLAY=\"\")\n"));
}

}  // namespace
}  // namespace gui::window
