/*
 * Checks the verbs on two levels. VerbOf is called directly with a table of arguments, while the
 * built program is run as a process and its whole output compared. For the second part the fixture
 * builds an install folder, copies the program into it and runs it from another folder, so the
 * printed paths can only come from where the program lies.
 */
#include "verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace gui {
namespace {

using testing::ElementsAre;
using testutil::TempDir;
namespace fs = std::filesystem;

TEST(Verbs, OnlyAnExactFirstArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    Verb want;
  };
  // The refused rows are near misses: another case, a third dash, a trailing space, or a verb in
  // second place.
  for (const Case& c : std::vector<Case>{
           {{"paths"}, Verb::Paths},
           {{"-paths"}, Verb::Paths},
           {{"--paths"}, Verb::Paths},
           {{"version"}, Verb::Version},
           {{"-version"}, Verb::Version},
           {{"--version"}, Verb::Version},
           {{"version", "--paths", "x"}, Verb::Version},  // later arguments are ignored
           {{}, Verb::Window},
           {{""}, Verb::Window},
           {{"Version"}, Verb::Window},
           {{"---paths"}, Verb::Window},
           {{"paths "}, Verb::Window},
           {{"--help"}, Verb::Window},
           {{"x", "version"}, Verb::Window},
       }) {
    SCOPED_TRACE(base::Join(c.args, " "));
    EXPECT_EQ(VerbOf(c.args), c.want);
  }
}

// The program answers its verbs without a display: it is copied into bin of
// an install folder of its own, and DISPLAY and WAYLAND_DISPLAY are unset.
class ProgramVerbs : public testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("install/config/models.json", "{}");
    fs::create_directories(tmp_ / "install/bin");
    fs::create_directories(tmp_ / "elsewhere");
    // A copy, so that the program finds the test's install folder around itself instead of the
    // build folder.
    fs::copy_file(testutil::BinDir() / "velksd-gui", program_);
  }
  platform::RunResult run(const std::string& verb) {
    std::vector<std::string> env;
    // Everything else in the environment is passed on; only the two display variables are left
    // out.
    for (const std::string& e : platform::Environ()) {
      if (!base::StartsWith(e, "DISPLAY=") && !base::StartsWith(e, "WAYLAND_DISPLAY=")) env.push_back(e);
    }
    env = platform::WithEnv(env, "XDG_CACHE_HOME", (tmp_ / "cache").string());
    env = platform::WithEnv(env, "HOME", (tmp_ / "home").string());
    platform::RunOptions o;
    o.argv = {program_.string(), verb};
    o.env = env;
    // Neither the install folder nor its bin, so a path taken from the working folder would show
    // up.
    o.dir = tmp_ / "elsewhere";
    // Error output lands in the compared text, so a stray warning fails the exact match.
    o.err = platform::Stdio::SameAsStdout();
    o.limit = std::chrono::seconds(60);
    auto r = platform::RunCaptured(o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::RunResult{};
  }

  TempDir tmp_;
  // Built from tmp_, so it has to be declared after it.
  fs::path program_ = tmp_ / "install/bin/velksd-gui";
};

TEST_F(ProgramVerbs, VersionLine) {
  auto r = run("version");
  EXPECT_TRUE(r.Success()) << r.status.String();
  // The version is spelled out here and has to change together with version::Version.
  EXPECT_EQ(r.output, "velksd-gui v0.6.0\n");
}

TEST_F(ProgramVerbs, PathLinesOfTheProgramsInstallFolder) {
  auto r = run("--paths");
  EXPECT_TRUE(r.Success()) << r.status.String();
  fs::path install = tmp_ / "install";
  // The output ends with a newline, which is why Split gives an empty last element.
  EXPECT_THAT(
      base::Split(r.output, "\n"),
      ElementsAre("executable:  " + program_.string(),
                  "install:     " + install.string() + "   (Konfiguration und Programme, schreibgeschuetzt)",
                  "models:      " + (install / "models").string(), "output:      " + (install / "output").string(),
                  "settings:    " + (install / "settings.json").string() +
                      "   (Nutzerfassung; die ausgelieferte liegt unter install/config)",
                  ""));
  // Nothing is made in this mode.
  EXPECT_FALSE(fs::exists(install / "models"));
}

}  // namespace
}  // namespace gui
