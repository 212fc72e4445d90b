#include "window/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "bridge/calls.h"
#include "bridge/methods.h"
#include "bridge/wire.h"
#include "imageio/image.h"
#include "platform/probes.h"
#include "platform/procinfo.h"
#include "platform/prockill.h"
#include "window/testing/fixture.h"
#include "window/testing/testpage.h"

namespace gui::window {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kLimit = 60s;  // a loaded machine starts WebKit slowly

// Panel wires the App and the bridge behind a window with the test page, as
// velksd-gui does, and answers the page's TestReport calls itself: the
// reports are what the test reads back from the page.
class Panel {
 public:
  explicit Panel(const fs::path& install) : app_(&events_, install) {}

  Hooks MakeHooks() {
    Hooks h;
    h.startup = [this] { (void)app_.ServiceStartup(); };
    h.message = [this](std::string text) {
      auto call = bridge::ParseCall(text, nullptr);
      if (call && call->method == "TestReport") {
        report(call->args.at(0).get<std::string>(), call->args.at(1).get<std::string>());
        host_.Post(bridge::OkAnswer(call->id, nullptr));
        return;
      }
      calls_.Handle(std::move(text), [this](std::string a) { host_.Post(std::move(a)); });
    };
    h.shutdown = [this] {
      if (onShutdown) onShutdown();
      EXPECT_TRUE(calls_.Shutdown());
      (void)app_.ServiceShutdown();
    };
    return h;
  }

  // Report waits for what the page told about `what`.
  std::string Report(const std::string& what) {
    std::unique_lock<std::mutex> lock(mu_);
    bool got = cv_.wait_for(lock, kLimit, [&] { return reports_.count(what) > 0; });
    EXPECT_TRUE(got) << "no report " << what;
    return got ? reports_[what] : "";
  }
  bool Reported(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_.count(what) > 0;
  }
  void Forget(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.erase(what);
  }

  Host& host() { return host_; }
  App& app() { return app_; }
  std::function<void()> onShutdown;

 private:
  void report(const std::string& what, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_[what] = value;
    cv_.notify_all();
  }

  Host host_{xtest::TestPageAssets()};
  bridge::WireSink events_{[this](std::string w) { host_.Post(std::move(w)); }};
  App app_;
  bridge::Calls calls_{bridge::AppDispatch(app_)};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> reports_;
};

class WindowTest : public xtest::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    tmp_.Write("install/config/models.json", "{}");
  }

  // run drives the window from a second thread while Run holds this one;
  // whatever the driver checks, the window is closed at its end.
  base::Status run(Panel& panel, Hooks hooks, const std::function<void()>& driver) {
    std::jthread drive([&] {
      driver();
      panel.host().RequestClose();
    });
    return panel.host().Run(std::move(hooks));
  }

  std::string mapState() {
    auto info = xtest::WindowInfo(display(), "VELK SD Control Panel");
    if (!info) return info.error().message();
    for (const std::string& line : base::Split(*info, "\n")) {
      auto t = base::TrimSpace(line);
      if (base::StartsWith(t, "Map State: ")) return std::string(t.substr(11));
    }
    return "?";
  }

  fs::path install_ = tmp_ / "install";
};

TEST_F(WindowTest, PageTalksToTheAppThroughTheBridge) {
  Panel panel(install_);
  std::string stateAtShutdown;
  panel.onShutdown = [&] { stateAtShutdown = mapState(); };

  auto st = run(panel, panel.MakeHooks(), [&] {
    EXPECT_EQ(panel.Report("version"), "0.6.0");
    // A bound method's error reaches the page as its message.
    EXPECT_EQ(panel.Report("GetSettings"),
              "open " + (install_ / "config/settings.json").string() + ": no such file or directory");
    EXPECT_EQ(panel.Report("OpenPath"), "OpenPath: json: cannot unmarshal number into field args[0] of type string");

    panel.app().emit("server:log", base::Json{{"channel", "stdout"}, {"line", "Hallo <aus> dem Server"}});
    EXPECT_EQ(panel.Report("event"), "Hallo <aus> dem Server");
    EXPECT_FALSE(panel.Reported("removed handler ran"));

    // What a user sees: the page's text on the window's dark background.
    size_t content = 0;
    base::Result<imageio::Image> shot = base::Error("no screenshot");
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          shot = xtest::Screenshot(display());
          content = shot ? xtest::ContentPixels(*shot) : 0;
          return content > 2000;
        },
        kLimit))
        << (shot ? "content pixels: " + std::to_string(content) : shot.error().message());
    if (shot) {
      if (auto png = imageio::EncodePNG(*shot)) {
        base::WriteAll(STDOUT_FILENO, "screenshot: " + (fs::path(VELK_BINARY_DIR) / "window_test.png").string() + "\n");
        (void)base::WriteFileAtomic(fs::path(VELK_BINARY_DIR) / "window_test.png", *png);
      }
    }
    auto info = xtest::WindowInfo(display(), "VELK SD Control Panel");
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_THAT(*info, HasSubstr("Map State: IsViewable"));
    EXPECT_THAT(*info, HasSubstr("Width: 1200"));
    EXPECT_THAT(*info, HasSubstr("Height: 820"));
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The window is out of sight before the shutdown runs.
  EXPECT_EQ(stateAtShutdown, "IsUnMapped");
}

TEST_F(WindowTest, NavigationStaysInsideTheApp) {
  Panel panel(install_);
  testutil::LogCapture log;
  auto st = run(panel, panel.MakeHooks(), [&] {
    EXPECT_EQ(panel.Report("version"), "0.6.0");
    // server:status makes the test page try to leave, models:changed open
    // windows of its own.
    panel.app().emit("server:status");
    EXPECT_EQ(panel.Report("status"), "no payload");
    panel.app().emit("models:changed", base::Json{{"reason", "download"}, {"id", "m"}});
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          return log.Count(" WARN navigation refused uri=https://example.invalid/away") == 1 &&
                 log.Count(" WARN new window refused uri=https://example.invalid/popup") == 1;
        },
        kLimit))
        << base::Join(log.Lines(), "");
    // The same document still listens.
    panel.app().emit("server:log", base::Json{{"channel", "sd"}, {"line", "noch da"}});
    EXPECT_EQ(panel.Report("event"), "noch da");
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

// The live WebKit network processes this test program started.
std::vector<int> networkProcesses() {
  std::vector<int> out;
  for (int pid : platform::ProcessTree(getpid())) {
    if (platform::ProcessAlive(pid) && platform::ProcessProgramName(pid) == "WebKitNetworkProcess") out.push_back(pid);
  }
  return out;
}

TEST_F(WindowTest, LocalStorageOutlivesTheWindow) {
  std::vector<std::vector<int>> storage;
  for (const char* want : {"null", "en"}) {
    SCOPED_TRACE(want);
    Panel panel(install_);
    auto st = run(panel, panel.MakeHooks(), [&] {
      EXPECT_EQ(panel.Report("stored"), want);
      storage.push_back(networkProcesses());
    });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // One network process keeps the storage for both windows: a second one
  // would read the files while the first, ending, still writes them.
  ASSERT_EQ(storage.size(), 2u);
  EXPECT_EQ(storage[0].size(), 1u);
  EXPECT_EQ(storage[1], storage[0]);
}

TEST_F(WindowTest, CloseHookDecidesWhetherTheWindowCloses) {
  Panel panel(install_);
  std::atomic<int> asked{0};
  std::atomic<bool> allow{false};
  Hooks hooks = panel.MakeHooks();
  hooks.closing = [&] {
    asked++;
    return allow.load();
  };
  auto st = run(panel, std::move(hooks), [&] {
    EXPECT_EQ(panel.Report("version"), "0.6.0");
    panel.host().RequestClose();
    EXPECT_TRUE(testutil::WaitFor([&] { return asked == 1; }, kLimit));
    // Held back: the window stays and the page still answers.
    panel.app().emit("server:log", base::Json{{"channel", "sd"}, {"line", "noch offen"}});
    EXPECT_EQ(panel.Report("event"), "noch offen");
    EXPECT_EQ(mapState(), "IsViewable");
    allow = true;  // the driver's RequestClose now goes through
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace gui::window
