// For tests of what may end every process of this user (the emergency
// stop): the test body runs in a child process under a user id of its own,
// so that it never reaches the processes of other tests on the machine. The
// child reports what it found wrong and exits 1 for it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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
// effective user is an otherwise unused one. The test must have started no
// thread before, so the fork is safe.
inline void asUserOfItsOwn(const std::function<void(Checks&)>& body) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        uid_t uid = 50000 + static_cast<uid_t>(::getpid() % 10000);
        Checks check;
        check(::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0, "switching user");
        body(check);
        check.exit();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace gui::ownuser
