#include "platform/desktop.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/lines.h"
#include "base/strings.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Runs the fake xdg-open of tests/fakes in place of the desktop's.
class DesktopTest : public testing::Test {
 protected:
  std::vector<std::string> opened(size_t want) {
    std::vector<std::string> lines;
    EXPECT_TRUE(testutil::WaitFor([&] {
      lines = base::Split(std::string(base::TrimSpace(testutil::ReadAll(record_))), "\n");
      return !lines.empty() && !lines[0].empty() && lines.size() >= want;
    }));
    return lines;
  }

  TempDir dir_;
  fs::path record_ = dir_ / "opened";
  ScopedEnv path_{"PATH", testutil::FakesDir().string()};
  ScopedEnv rec_{"FAKE_XDG_OPEN_RECORD", record_.string()};
};

TEST_F(DesktopTest, PathsReachTheOpenerAbsolute) {
  ASSERT_TRUE(OpenInFileManager("-x").has_value());
  ASSERT_TRUE(OpenInFileManager("/srv/velk sd/Lizenz.txt").has_value());
  // The two openers run side by side, so their lines come in either order.
  // A relative name that looks like an option is handed on as a path.
  EXPECT_THAT(opened(2), testing::UnorderedElementsAre(R"({"argv":[")" + (*WorkingDir() / "-x").string() + R"("]})",
                                                       R"({"argv":["/srv/velk sd/Lizenz.txt"]})"));
}

TEST_F(DesktopTest, AddressesAreHandedOnAsTheyStand) {
  ASSERT_TRUE(OpenInBrowser("https://example.org/a b?c=\"d\"").has_value());
  auto lines = opened(1);
  EXPECT_EQ(lines[0], R"({"argv":["https://example.org/a b?c=\"d\""]})");
  auto refused = OpenInBrowser("--help");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "open: not an address: \"--help\"");
  EXPECT_FALSE(OpenInBrowser("").has_value());
}

TEST_F(DesktopTest, MissingOpenerIsReported) {
  ScopedEnv path("PATH", dir_.path().string());
  auto st = OpenInFileManager("/tmp");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), testing::HasSubstr("xdg-open"));
}

// The system's PATH, before a fixture replaces it: gdbus and dbus-daemon
// are found there.
const std::string kSystemPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";

// A private session bus with a file manager of the test's own on it, which
// records the addresses of every ShowItems call. While it lives,
// DBUS_SESSION_BUS_ADDRESS names the bus.
class FakeFileManager {
 public:
  static constexpr const char* kIntrospection =
      R"(<node><interface name="org.freedesktop.FileManager1"><method name="ShowItems">)"
      R"(<arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/>)"
      R"(</method></interface></node>)";

  // Start gives nullptr with the reason when no bus can be had.
  static std::unique_ptr<FakeFileManager> Start(std::string& why) {
    auto daemon = LookPath("dbus-daemon");
    if (!daemon) {
      why = daemon.error().message();
      return nullptr;
    }
    SpawnOptions o;
    o.argv = {daemon->string(), "--session", "--nofork", "--nopidfile", "--print-address=1"};
    o.out = Stdio::Pipe();
    o.err = Stdio::Null();
    auto p = Spawn(o);
    if (!p) {
      why = p.error().message();
      return nullptr;
    }
    base::LineReader lines((*p)->Stdout().get(), 4096);
    std::string_view address;
    if (!lines.Next(address) || address.empty()) {
      why = "dbus-daemon told no address";
      return nullptr;
    }
    std::unique_ptr<FakeFileManager> fm(new FakeFileManager(std::move(*p), std::string(address)));
    if (!fm->serve(why)) return nullptr;
    return fm;
  }

  ~FakeFileManager() {
    if (loop_ != nullptr) {
      g_main_context_invoke(
          ctx_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    (void)daemon_->Signal(SIGTERM);
    daemon_->Wait();
  }

  std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }

 private:
  FakeFileManager(std::unique_ptr<Process> daemon, std::string address)
      : daemon_(std::move(daemon)), address_(std::move(address)), env_("DBUS_SESSION_BUS_ADDRESS", address_) {}

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* call, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard<std::mutex> lock(fm->mu_);
      while (g_variant_iter_next(uris, "&s", &uri))
        fm->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  // serve connects, registers the object and takes the name on a thread of
  // its own, and returns once the name is held.
  bool serve(std::string& why) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<std::string> ready;
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      auto fail = [&](const char* what) {
        ready.set_value(std::string(what) + ": " + (err != nullptr ? err->message : "?"));
        if (err != nullptr) g_error_free(err);
        g_main_context_pop_thread_default(ctx_);
      };
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (conn == nullptr) return fail("connect");
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
      GDBusInterfaceVTable vtable{};
      vtable.method_call = onCall;
      if (info == nullptr ||
          g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                            nullptr, &err) == 0) {
        return fail("register");
      }
      GVariant* owned =
          g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      if (owned == nullptr) return fail("RequestName");
      g_variant_unref(owned);
      ready.set_value("");
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(info);
      g_object_unref(conn);
      g_main_context_pop_thread_default(ctx_);
    });
    why = ready.get_future().get();
    if (!why.empty()) {
      thread_.join();
      g_main_loop_unref(loop_);
      loop_ = nullptr;
      return false;
    }
    return true;
  }

  std::unique_ptr<Process> daemon_;
  std::string address_;
  ScopedEnv env_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> shown_;
};

TEST_F(DesktopTest, RevealAsksTheFileManagerOnTheSessionBus) {
  ScopedEnv path("PATH", testutil::FakesDir().string() + ":" + kSystemPath);
  if (!LookPath("gdbus")) GTEST_SKIP() << "gdbus missing: run scripts/install-deps";
  std::string why;
  auto fm = FakeFileManager::Start(why);
  ASSERT_NE(fm, nullptr) << why;
  ASSERT_TRUE(RevealInFileManager("/srv/velk sd/Bild #1 'x'.png").has_value());
  ASSERT_TRUE(RevealInFileManager("rel/ä.png").has_value());
  EXPECT_THAT(fm->Shown(), testing::ElementsAre("file:///srv/velk%20sd/Bild%20%231%20%27x%27.png",
                                                "file://" + (*WorkingDir() / "rel").string() + "/%C3%A4.png"));
  EXPECT_FALSE(fs::exists(record_));  // the opener was not needed
}

TEST_F(DesktopTest, WithoutAFileManagerRevealOpensTheFolder) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  // gdbus there but no bus, then no gdbus at all.
  {
    ScopedEnv path("PATH", testutil::FakesDir().string() + ":" + kSystemPath);
    ASSERT_TRUE(RevealInFileManager("/srv/velk sd/bild.png").has_value());
  }
  ASSERT_TRUE(RevealInFileManager("sub/bild.png").has_value());
  EXPECT_THAT(opened(2), testing::UnorderedElementsAre(R"({"argv":["/srv/velk sd"]})",
                                                       R"({"argv":[")" + (*WorkingDir() / "sub").string() + R"("]})"));
}

}  // namespace
}  // namespace platform
