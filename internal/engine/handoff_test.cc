/*
 * Checks the PID and address files on a real file system, inside a temporary cache folder set
 * through XDG_CACHE_HOME. The tests write through the engine functions and compare the raw bytes
 * and modes, then plant odd contents by hand to see what the readers make of them. One test takes
 * the cache folder away to reach the fallback names, and the last one runs a reader thread against
 * repeated writes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "engine/engine.h"
#include "testutil/testutil.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

class HandOffTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // Declared after dir because its value is built from it; members are destroyed in reverse, so
  // the variable is restored before the folder goes.
  testutil::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
};

TEST_F(HandOffTest, EnginePIDFile) {
  fs::path want = dir / "cache/VelkSd/.velksd-engine.pid";
  EXPECT_EQ(EnginePIDPath(), want);
  struct stat st {};
  ASSERT_EQ(::stat(want.parent_path().c_str(), &st), 0) << "the lookup makes the folder";
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(ReadEnginePID(), 0);
  WriteEnginePID(4321);
  EXPECT_EQ(testutil::ReadAll(want), "4321");
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadEnginePID(), 4321);

  struct Case {
    std::string content;
    int want;
  };
  // Surrounding blanks are accepted, while inner ones are not: "12 34" gives 0 rather than 12. The
  // last value exceeds INT_MAX and gives 0 too.
  for (const Case& c : std::vector<Case>{{" 42\n", 42}, {"abc", 0}, {"", 0}, {"12 34", 0}, {"99999999999", 0}}) {
    SCOPED_TRACE(c.content);
    dir.Write("cache/VelkSd/.velksd-engine.pid", c.content);
    EXPECT_EQ(ReadEnginePID(), c.want);
  }
  RemoveEnginePID();
  EXPECT_FALSE(base::Exists(want));
  RemoveEnginePID();  // a missing file is no error
}

TEST_F(HandOffTest, WithoutACacheFolderTheFilesLieInTheWorkingFolder) {
  // Both variables must go, since the cache folder can also be derived from HOME.
  testutil::ScopedEnv noCache("XDG_CACHE_HOME", std::nullopt);
  testutil::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(EnginePIDPath(), ".velksd-engine.pid");
  EXPECT_EQ(ServerPIDPath(), ".velksd-server.pid");
  EXPECT_EQ(EngineURLPath(), fs::path(".velksd-engine.url"));
}

TEST_F(HandOffTest, EngineAddressFile) {
  fs::path want = dir / "cache" / "VelkSd" / "engine.url";
  EXPECT_EQ(EngineURLPath(), want);
  EXPECT_EQ(ReadEngineURL(), "");
  ASSERT_TRUE(WriteEngineURL("http://localhost:18080").has_value());
  EXPECT_EQ(testutil::ReadAll(want), "http://localhost:18080\n");
  ASSERT_TRUE(WriteEngineURL("http://localhost:18099").has_value());
  EXPECT_EQ(ReadEngineURL(), "http://localhost:18099");
  // Only the file itself is left behind: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(want.parent_path()), fs::directory_iterator()), 1);
  RemoveEngineURL();
  EXPECT_FALSE(fs::exists(want));
  RemoveEngineURL();  // a missing file is no error
  dir.Write("cache/VelkSd/engine.url", "  http://127.0.0.1:5 \n\n");
  EXPECT_EQ(ReadEngineURL(), "http://127.0.0.1:5");

  // The folder cannot be made: the error is returned.
  dir.Write("blocked", "");
  // The cache path is now a regular file, so create_directories cannot make VelkSd beneath it.
  testutil::ScopedEnv blocked("XDG_CACHE_HOME", (dir / "blocked").string());
  EXPECT_FALSE(WriteEngineURL("http://localhost:1").has_value());
}

// A reader polling while the address is rewritten sees one of the two
// addresses, never an empty or half-written file.
TEST_F(HandOffTest, EngineAddressNeverSeenHalfWritten) {
  const std::string a = "http://localhost:18080", b = "http://localhost:18081";
  ASSERT_TRUE(WriteEngineURL(a).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = ReadEngineURL();
      if (got != a && got != b) bad++;
    }
  });
  // Even rounds write b and odd ones a. As a is already in the file, the first round is a real
  // change.
  for (int i = 0; i < 200; i++)
    ASSERT_TRUE(WriteEngineURL(i % 2 ? a : b).has_value());
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace engine
