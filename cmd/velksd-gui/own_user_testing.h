// For tests of what may end every process of this user (the emergency
// stop): the test body runs in a child process under a user id of its own,
// so that it never reaches the processes of other tests on the machine. The
// child reports what it found wrong and exits 1 for it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "server_testing.h"
#include "testutil/testutil.h"

namespace gui::ownuser {

// Checks gathers what a child found wrong.
class Checks {
 public:
  void operator()(bool ok, const std::string& what) {
    if (!ok) problems_.push_back(what);
  }
  template <typename A, typename B>
  void eq(const A& got, const B& want, const std::string& what) {
    if (!(got == want)) {
      std::ostringstream s;
      s << what << ": got " << got << ", want " << want;
      problems_.push_back(s.str());
    }
  }
  [[noreturn]] void exit() {
    for (const std::string& p : problems_)
      std::cerr << "PROBLEM: " << p << "\n";
    std::cerr.flush();
    ::_exit(problems_.empty() ? 0 : 1);
  }

 private:
  std::vector<std::string> problems_;
};

// asUserOfItsOwn runs body in a forked child process whose real and
// effective user is an otherwise unused one. The install and a copy of the
// fakes (on PATH) are laid out while still root and then handed to that
// user, because the build folder need not be readable by other users. The
// test must have started no thread before, so the fork is safe.
inline void asUserOfItsOwn(
    const std::function<void(Checks&, servertest::Install&, const std::filesystem::path& fakes)>& body) {
  namespace fs = std::filesystem;
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        uid_t uid = 50000 + static_cast<uid_t>(::getpid() % 10000);
        Checks check;
        servertest::Install in;
        fs::path fakes = in.tmp / "fakes";
        fs::create_directories(fakes);
        for (const fs::directory_entry& e : fs::directory_iterator(testutil::FakesDir()))
          if (e.is_regular_file()) fs::copy_file(e.path(), fakes / e.path().filename());
        testutil::ScopedEnv path("PATH", fakes.string() + ":/usr/bin:/bin");
        // Hard links into the build keep their owner: the build's files stay root's.
        bool handed = ::chown(in.tmp.path().c_str(), uid, uid) == 0;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(in.tmp.path()))
          if (e.is_directory() || e.hard_link_count() == 1)
            handed = handed && ::lchown(e.path().c_str(), uid, uid) == 0;
        check(handed, "handing the install over");
        check(::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0, "switching user");
        body(check, in, fakes);
        check.exit();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace gui::ownuser
