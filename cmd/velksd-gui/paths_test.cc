/*
 * Checks the search for the install folder, the paths an App derives from it and the hand-over to
 * the desktop opener. The candidate tests work on path text alone, the resolving test on real
 * folders below a temporary one. The App tests share a fixture that points the environment at that
 * temporary folder and at fake programs; the fake opener appends its arguments to a record file,
 * which the tests wait for and compare.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace gui {
namespace {

using testing::ElementsAre;
using testutil::ScopedEnv;
using testutil::TempDir;

// Strings are compared instead of paths because path equality goes element by element and would
// take "/a//b" for "/a/b".
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths)
    out.push_back(p.string());
  return out;
}

// None of these folders has to exist: both functions only take the given paths apart.
TEST(InstallCandidates, BundleThenProgramThenWorkingFolder) {
  struct Case {
    std::string name;
    std::optional<fs::path> exe, wd;
    std::vector<std::string> want;
    std::string fallback;
  };
  // In the first row the program's walk stops after five folders at /opt/a/b, short of /opt/a. In
  // the second, the program's walk gives /bin and /, and the working folder adds / once more. The
  // bundle's fallback is Contents, two levels above the program file, and not Resources.
  for (const Case& c : std::vector<Case>{
           {"program and working folder, five each",
            "/opt/a/b/c/d/e/bin/velksd-gui",
            "/home/u/w/x/y/z",
            {"/opt/a/b/c/d/e/bin", "/opt/a/b/c/d/e", "/opt/a/b/c/d", "/opt/a/b/c", "/opt/a/b", "/home/u/w/x/y/z",
             "/home/u/w/x/y", "/home/u/w/x", "/home/u/w", "/home/u"},
            "/home/u/w/x/y/z"},
           {"the root ends the walk", "/bin/velksd-gui", "/", {"/bin", "/", "/"}, "/"},
           {"application bundle first",
            "/Apps/VELK.app/Contents/MacOS/velksd-gui",
            std::nullopt,
            {"/Apps/VELK.app/Contents/Resources", "/Apps/VELK.app/Contents/MacOS", "/Apps/VELK.app/Contents",
             "/Apps/VELK.app", "/Apps", "/"},
            "/Apps/VELK.app/Contents"},
           {"MacOS without Contents is no bundle", "/x/MacOS/velksd-gui", std::nullopt, {"/x/MacOS", "/x", "/"}, "/x"},
           {"no program path", std::nullopt, "/w", {"/w", "/"}, "/w"},
           {"nothing known", std::nullopt, std::nullopt, {}, "."},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(installCandidates(c.exe, c.wd)), c.want);
    EXPECT_EQ(installFallback(c.exe, c.wd).string(), c.fallback);
  }
}

// Two installs lie side by side, each with its marker, so the result shows which walk found its
// folder first.
TEST(ResolveInstallDir, FirstFolderWithTheCatalogue) {
  TempDir tmp;
  fs::path install = tmp / "install";
  tmp.Write("install/config/models.json", "{}");
  fs::create_directories(tmp / "install/bin");
  fs::create_directories(tmp / "other/w");
  tmp.Write("other/config/models.json", "{}");

  // A program in bin finds its install folder whatever the working folder.
  EXPECT_EQ(resolveInstallDir(install / "bin/velksd-gui", tmp / "other/w"), install);
  // Five levels below: the program's walk ends short of it, the working
  // folder's walk finds the other install.
  fs::path deep = install / "a/b/c/d/e";
  fs::create_directories(deep);
  EXPECT_EQ(resolveInstallDir(deep / "velksd-gui", tmp / "other/w"), tmp / "other");
  // One level less: the walk gives d, c, b, a and then install as the fifth and last candidate.
  EXPECT_EQ(resolveInstallDir(install / "a/b/c/d/velksd-gui", tmp / "nowhere"), install);
  // Nothing anywhere: the working folder.
  EXPECT_EQ(resolveInstallDir(deep / "velksd-gui", tmp / "nowhere"), tmp / "nowhere");
  // Any kind of entry counts as the marker.
  fs::create_directories(tmp / "dirmarker/config/models.json");
  EXPECT_EQ(resolveInstallDir(std::nullopt, tmp / "dirmarker"), tmp / "dirmarker");
}

// An App on a temporary install folder, with the per-user folders and the
// desktop opener (the fake xdg-open) inside the test's folder.
class AppPaths : public testing::Test {
 protected:
  // Writing the marker also creates the install folder that the tests pass to App.
  void SetUp() override { tmp_.Write("install/config/models.json", "{}"); }

  // Polls the record, since the opener may still be writing after the call has returned. An empty
  // record splits into one empty line, so the first line is tested too; otherwise opened(1) would
  // return before anything was recorded.
  std::vector<std::string> opened(size_t want) {
    std::vector<std::string> lines;
    EXPECT_TRUE(testutil::WaitFor([&] {
      lines = base::Split(std::string(base::TrimSpace(testutil::ReadAll(record_))), "\n");
      return !lines[0].empty() && lines.size() >= want;
    }));
    return lines;
  }
  // The record line of a call with one argument. The path goes in unescaped, so it must hold no
  // character that JSON would escape.
  std::string argvLine(const fs::path& p) { return R"({"argv":[")" + p.string() + R"("]})"; }

  // Must stay the first member: the paths and variables below are built from it. Members are
  // destroyed in reverse order, so the folder goes last.
  TempDir tmp_;
  fs::path install_ = tmp_ / "install";
  fs::path record_ = tmp_ / "opened";
  ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  // PATH holds nothing but the fakes, so neither the real xdg-open nor a real ffmpeg can be found
  // through it.
  ScopedEnv path_{"PATH", testutil::FakesDir().string()};
  ScopedEnv rec_{"FAKE_XDG_OPEN_RECORD", record_.string()};
  // Unset, so that a setting of the machine does not decide which ffmpeg the tests see.
  ScopedEnv ff_{"SD_FFMPEG_PATH", std::nullopt};
  // Unset as well, because it can move the data folder, as the test of the managed install shows.
  ScopedEnv pf_{"ProgramFiles", std::nullopt};
};

// Settings, models and output stay in the install folder here, while logs, the ffmpeg folder and
// the PID file go to the cache folder even so.
TEST_F(AppPaths, WritableInstallIsItsOwnDataFolder) {
  App app(nullptr, install_);
  testutil::LogCapture log;
  ASSERT_TRUE(app.ServiceStartup().has_value());
  EXPECT_EQ(log.Count(" INFO paths resolved install=" + install_.string() + " data=" + install_.string()), 1u);
  EXPECT_FALSE(fs::exists(install_ / "models"));  // only a per-user data folder gets one at start

  base::Json paths = ToJSON(app.GetPaths());
  std::string cache = (tmp_ / "cache/VelkSd").string();
  // The JSON object keeps the order of insertion, so comparing the written texts checks the order
  // of the keys as well as their values.
  EXPECT_EQ(base::WriteJSON(paths), base::WriteJSON(base::Json{{"install", install_.string()},
                                                               {"models", (install_ / "models").string()},
                                                               {"output", (install_ / "output").string()},
                                                               {"requests", (install_ / "output/api").string()},
                                                               {"settings", (install_ / "settings.json").string()},
                                                               {"logs", cache + "/logs"},
                                                               {"ffmpegDir", cache + "/ffmpeg"},
                                                               {"ffmpeg", (testutil::FakesDir() / "ffmpeg").string()},
                                                               {"os", "linux"}}));
  EXPECT_EQ(app.serverPIDPath(), tmp_ / "cache/VelkSd/.velksd-server.pid");
  EXPECT_TRUE(app.ServiceShutdown().has_value());
}

// With ProgramFiles naming the parent of the install folder, the install counts as managed and the
// data moves to the cache folder, although the install folder itself could be written to.
TEST_F(AppPaths, ManagedInstallUsesThePerUserFolder) {
  ScopedEnv pf("ProgramFiles", tmp_.path().string());
  App app(nullptr, install_);
  ASSERT_TRUE(app.ServiceStartup().has_value());
  fs::path data = tmp_ / "cache/VelkSd";
  EXPECT_EQ(app.dataDir(), data);
  // Unlike in the writable install, the start itself has created this folder.
  EXPECT_TRUE(fs::is_directory(data / "models"));
  Paths p = app.GetPaths();
  EXPECT_EQ(p.install, install_.string());
  EXPECT_EQ(p.models, (data / "models").string());
  EXPECT_EQ(p.output, (data / "output").string());
  EXPECT_EQ(p.settings, (data / "settings.json").string());
  EXPECT_TRUE(app.ServiceShutdown().has_value());
}

TEST_F(AppPaths, UncreatableModelsFolderIsLoggedAndStartGoesOn) {
  // With a plain file in its place, no folder can be created below the cache path.
  tmp_.Write("cache", "a file where the cache folder belongs");
  ScopedEnv pf("ProgramFiles", tmp_.path().string());
  App app(nullptr, install_);
  testutil::LogCapture log;
  ASSERT_TRUE(app.ServiceStartup().has_value());
  // The expected text stops after "mkdir ", so the test does not depend on the rest of the error.
  EXPECT_EQ(log.Count(" WARN models dir not creatable path=" + (tmp_ / "cache/VelkSd").string() + " err=\"mkdir "), 1u)
      << base::Join(log.Lines(), "");
  EXPECT_TRUE(app.ServiceShutdown().has_value());
}

// Both variables have to go, since HOME is the second source for the cache folder. These locals
// override the fixture's values for this test only.
TEST_F(AppPaths, WithoutACacheFolderLogsAndPIDFallBack) {
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  App app(nullptr, install_);
  app.resolveFolders();
  EXPECT_EQ(app.logsDir(), install_ / "logs");
  EXPECT_EQ(app.serverPIDPath(), install_ / ".velksd-server.pid");
}

TEST_F(AppPaths, OpenPathMakesTheFolderAndHandsItOnAbsolute) {
  App app(nullptr, install_);
  app.resolveFolders();
  EXPECT_EQ(app.OpenPath("").error().message(), "kein Pfad angegeben");

  fs::path fresh = tmp_ / "a/b/c";
  ASSERT_TRUE(app.OpenPath(fresh.string()).has_value());
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_THAT(opened(1), ElementsAre(argvLine(fresh)));

  tmp_.Write("file", "x");
  // The parent is a plain file, so mkdir fails. The path shows twice in the message: OpenPath puts
  // it before an error that already names it.
  auto st = app.OpenPath((tmp_ / "file/sub").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            (tmp_ / "file/sub").string() + ": mkdir " + (tmp_ / "file/sub").string() + ": not a directory");
}

// A bare "-x" would reach xdg-open as an option. The record must therefore show the absolute path.
TEST_F(AppPaths, OpenPathOfANameLikeAnOption) {
  App app(nullptr, install_);
  app.resolveFolders();
  // Changes the working folder of the whole process and puts it back at the end of the test body,
  // before the fixture removes the temporary folder.
  struct InFolder {
    fs::path old = fs::current_path();
    explicit InFolder(const fs::path& p) { fs::current_path(p); }
    ~InFolder() { fs::current_path(old); }
  } in(tmp_.path());
  ASSERT_TRUE(app.OpenPath("-x").has_value());
  EXPECT_THAT(opened(1), ElementsAre(argvLine(tmp_ / "-x")));
}

TEST_F(AppPaths, OpenLegalTriesTheInstallThenDocLegal) {
  App app(nullptr, install_);
  app.resolveFolders();
  EXPECT_EQ(app.OpenLegal("license.fr").error().message(), "unbekannter Text: \"license.fr\"");
  // Neither copy exists yet; the message names the one expected in the install folder.
  EXPECT_EQ(app.OpenLegal("license.en").error().message(), "Licence.txt fehlt in " + install_.string());

  tmp_.Write("install/doc/legal/LICENCE.en.txt", "en");
  ASSERT_TRUE(app.OpenLegal("license.en").has_value());
  tmp_.Write("install/Lizenzen Dritter.txt", "third");
  tmp_.Write("install/doc/legal/THIRD-PARTY-NOTICES.txt", "third");
  ASSERT_TRUE(app.OpenLegal("thirdparty").has_value());
  // Each call starts an opener of its own, so the order of the two records is open. The
  // third-party text exists in both places and the install's copy is taken.
  EXPECT_THAT(opened(2), testing::UnorderedElementsAre(argvLine(install_ / "doc/legal/LICENCE.en.txt"),
                                                       argvLine(install_ / "Lizenzen Dritter.txt")));
}

TEST_F(AppPaths, OpenURLOnlyForHttps) {
  // No folders are resolved, as OpenURL uses none.
  App app;
  // One of these is a character short of the prefix, one has it in capitals and one has a blank
  // before it.
  for (std::string bad : {"http://example.org/", "HTTPS://example.org/", "https:/", "", "-https://x",
                          "file:///etc/passwd", " https://x"}) {
    SCOPED_TRACE(bad);
    auto st = app.OpenURL(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "nur https erlaubt: " + base::Quote(bad));
  }
  ASSERT_TRUE(app.OpenURL("https://").has_value());
  ASSERT_TRUE(app.OpenURL("https://example.org/a?b=1&c=2").has_value());
  // The record holds the ampersand in its JSON escape; the address itself was passed on whole as
  // one argument.
  EXPECT_THAT(opened(2), testing::UnorderedElementsAre(R"({"argv":["https://"]})",
                                                       R"({"argv":["https://example.org/a?b=1\u0026c=2"]})"));

  // A browser that cannot start is not the page's failure.
  ScopedEnv path("PATH", tmp_.path().string());
  // PATH now names a folder without xdg-open, so the start fails; that shows only in the log.
  testutil::LogCapture log;
  EXPECT_TRUE(app.OpenURL("https://example.org/").has_value());
  EXPECT_EQ(log.Count(" WARN browser not started err="), 1u);
}

}  // namespace
}  // namespace gui
