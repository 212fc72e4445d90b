#include "platform/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/folders.h"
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

}  // namespace
}  // namespace platform
