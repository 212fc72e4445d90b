/*
 * Checks MkdirAll on a temporary directory: missing parents, repeated calls, mode bits and files
 * in the way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "testutil/testutil.h"

namespace base {
namespace {

TEST(MkdirAllTest, CreatesParentsAndAcceptsExisting) {
  testutil::TempDir tmp;
  fs::path dir = tmp / "a/b/c";
  ASSERT_TRUE(MkdirAll(dir).has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_TRUE(MkdirAll(dir).has_value());
  ASSERT_TRUE(MkdirAll(fs::path("")).has_value());
}

TEST(MkdirAllTest, ModeIsGivenLessUmask) {
  testutil::TempDir tmp;
  // The umask belongs to the whole process, so it is restored before any assertion can leave the
  // test.
  mode_t old = umask(0);
  Status st = MkdirAll(tmp / "m/n");
  umask(old);
  ASSERT_TRUE(st.has_value());
  struct stat s {};
  ASSERT_EQ(stat((tmp / "m/n").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
}

TEST(MkdirAllTest, FileInTheWayIsAnError) {
  testutil::TempDir tmp;
  tmp.Write("f", "x");
  // The file is once the target itself and once a parent of it.
  for (const char* rel : {"f", "f/sub"}) {
    Status st = MkdirAll(tmp / rel);
    ASSERT_FALSE(st.has_value()) << rel;
    // rfind with position 0 tests only for a prefix.
    EXPECT_EQ(st.error().message().rfind("mkdir ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace base
