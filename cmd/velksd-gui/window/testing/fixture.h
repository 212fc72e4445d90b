// The fixture of the window tests: one private X server for the test
// program, WebKit's settings for it, and the per-user folders inside a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "testutil/testutil.h"
#include "window/testing/xvfb.h"

namespace gui::window::xtest {

class XvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = Xvfb::Start(why_);
    if (!xvfb_) return;
    setenv("DISPLAY", xvfb_->Display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    WebKitUnderXvfb();
    bus_ = SessionBus::Start();
  }
  static void TearDownTestSuite() {
    bus_.reset();
    xvfb_.reset();
  }
  void SetUp() override {
    // Without the X server there is nothing to test; in CI it is installed
    // (scripts/install-deps), so this only skips on a bare machine.
    if (!xvfb_) GTEST_SKIP() << why_;
  }
  const std::string& display() const { return xvfb_->Display(); }

  testutil::TempDir tmp_;
  // GLib reads these once per process: set before the first window.
  testutil::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testutil::ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  testutil::ScopedEnv data_{"XDG_DATA_HOME", (tmp_ / "data").string()};
  testutil::ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_ / "config").string()};

  static inline std::unique_ptr<Xvfb> xvfb_;
  static inline std::unique_ptr<SessionBus> bus_;
  static inline std::string why_;
};

}  // namespace gui::window::xtest
