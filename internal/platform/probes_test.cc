/*
 * Runs real child processes to check the probes that work by number. Copies of sleep under chosen
 * names play the programs, so RunsProgram is tried on exact names, near misses and program file
 * paths. One child is then killed and followed from running through ended to collected, and last
 * come numbers that name no running process.
 */
#include "platform/probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "platform/process.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testutil::WaitFor;

TEST(Probes, NameLivenessAndTheEnd) {
  testutil::TempDir dir;
  // Copies of sleep under several names: /proc/<pid>/exe shows the copy.
  auto sleeper = [&](const std::string& name) {
    fs::path p = dir / name;
    fs::copy_file("/bin/sleep", p);
    SpawnOptions so;
    so.argv = {p.string(), "30"};
    auto child = Spawn(so);
    EXPECT_TRUE(child.has_value());
    // Destroying the returned handle kills and reaps the child, so no test waits out the 30
    // seconds.
    return std::move(*child);
  };
  // The name must match exactly: velksd-server contains sd-server.
  const std::string kName = "sd-server";
  struct Case {
    std::string name;
    bool engine;
  };
  for (const Case& c : std::vector<Case>{{"sd-server", true},
                                         {"velksd-server", false},
                                         {"sd-server-old", false},
                                         {"SD-SERVER", false},
                                         {"my-sd-server", false}}) {
    SCOPED_TRACE(c.name);
    auto p = sleeper(c.name);
    EXPECT_TRUE(ProcessAlive(p->Pid()));
    EXPECT_EQ(RunsProgram(p->Pid(), kName), c.engine);
  }
  EXPECT_FALSE(RunsProgram(::getpid(), kName));
  // Another name: known only by the program file it runs.
  auto renamed = sleeper("sd-server-cuda");
  EXPECT_FALSE(RunsProgram(renamed->Pid(), kName));
  // The second path is the one that matches, which shows that the whole list is tried.
  EXPECT_TRUE(
      RunsProgram(renamed->Pid(), kName, {(dir / "velksd-server").string(), (dir / "sd-server-cuda").string()}));
  EXPECT_FALSE(RunsProgram(renamed->Pid(), kName, {(dir / "sd-server").string()}));

  auto p = sleeper("victim");
  int pid = p->Pid();
  ASSERT_TRUE(TerminateProcess(pid).has_value());
  // Killed but not yet collected: it no longer counts as alive.
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(pid); }));
  // The number stays taken until this Wait collects the child, so the check above cannot meet a
  // reused one.
  EXPECT_EQ(p->Wait().String(), "signal: killed");
  EXPECT_FALSE(ProcessAlive(pid));

  for (int bad : {0, -1, INT_MIN}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ProcessAlive(bad));
    EXPECT_FALSE(RunsProgram(bad, kName));
    EXPECT_FALSE(TerminateProcess(bad).has_value()) << "never a process group or every process";
  }
  // Linux hands out no process number this high, so kill answers ESRCH.
  auto gone = TerminateProcess(INT_MAX);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "terminating process " + std::to_string(INT_MAX) + ": no such process");
}

}  // namespace
}  // namespace platform
