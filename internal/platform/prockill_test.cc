#include "platform/prockill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "base/strings.h"
#include "platform/probes.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testutil::ScopedEnv;
using testutil::TempDir;

// A failed start is recorded as a test failure and comes back as nullptr, so each caller asserts
// on the pointer before using it.
std::unique_ptr<Process> spawn(std::vector<std::string> argv, bool ownGroup = true) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.out = Stdio::Null();
  o.ownGroup = ownGroup;
  auto p = Spawn(o);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// pidsIn waits until the file holds n numbers, one a line.
std::vector<int> pidsIn(const fs::path& file, size_t n) {
  std::vector<int> pids;
  EXPECT_TRUE(testutil::WaitFor([&] {
    // Each try reads the whole file afresh. Without the clear, two tries that both see one line
    // would count as two numbers.
    pids.clear();
    for (const std::string& line : base::Split(testutil::ReadAll(file), "\n")) {
      long long v = 0;
      if (base::ParseInt64(base::TrimSpace(line), v)) pids.push_back(static_cast<int>(v));
    }
    return pids.size() >= n;
  }));
  return pids;
}

TEST(KillProcessTree, EndsDescendantsThatLeftTheGroupAndTheSession) {
  TempDir dir;
  fs::path pids = dir / "pids";
  // A child in the group, and one in a session of its own whose parent (the
  // shell) would die first if the tree were killed from the top down.
  auto p = spawn(
      {"/bin/sh", "-c",
       "sleep 300 & echo $! >> " + pids.string() + "; setsid sleep 300 & echo $! >> " + pids.string() + "; wait"});
  ASSERT_TRUE(p);
  std::vector<int> kids = pidsIn(pids, 2);
  // setsid may fork once more: the tree holds whatever it made.
  std::vector<int> tree;
  // At least three members: the shell and its two background jobs.
  ASSERT_TRUE(testutil::WaitFor([&] {
    tree = ProcessTree(p->Pid());
    return tree.size() >= 3;
  }));
  EXPECT_EQ(tree[0], p->Pid());
  // With a wait, every member has ended when the kill returns.
  ASSERT_TRUE(p->KillTree(20s));
  for (int pid : tree)
    EXPECT_FALSE(ProcessAlive(pid)) << pid;
  EXPECT_FALSE(p->WaitFor(20s)->Success());
  // Collected: its number may belong to someone else now.
  EXPECT_FALSE(p->KillTree().has_value());
  // The new session changes nothing in the parent links, so both numbers the shell wrote with $!
  // must be in the tree.
  for (int pid : kids)
    EXPECT_NE(std::find(tree.begin(), tree.end(), pid), tree.end()) << pid;
}

TEST(KillProcessTree, RefusesWhatItMustNotKill) {
  // 0 and 1 fall under the pid <= 1 check and the last is the caller itself; both functions refuse
  // them before opening a pidfd.
  for (int pid : {0, 1, static_cast<int>(::getpid())}) {
    SCOPED_TRACE(pid);
    auto st = KillProcessTree(pid);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(base::ErrorKind::Invalid));
    EXPECT_FALSE(KillProcess(pid).has_value());
  }
  // A number that names nothing.
  auto p = spawn({"/bin/true"});
  ASSERT_TRUE(p);
  int pid = p->Pid();
  // Once collected, the child has no /proc entry left, so reading its stat fails: the error is
  // NotFound, not Invalid, and the tree is empty.
  p->Wait();
  auto st = KillProcessTree(pid);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::NotFound)) << st.error().message();
  EXPECT_TRUE(ProcessTree(pid).empty());
}

TEST(OwnProcesses, FindsOwnChildrenByTheirProgramFile) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  // The copy is a program file of its own, so the entry has to carry "sd", taken from the
  // executable link.
  fs::copy_file("/bin/sleep", dir / "bin/sd");
  fs::create_symlink(dir / "bin", dir / "link");
  auto p = spawn({(dir / "bin/sd").string(), "30"});
  ASSERT_TRUE(p);
  auto own = OwnProcesses();
  auto it = std::find_if(own.begin(), own.end(), [&](const ProcessEntry& e) { return e.pid == p->Pid(); });
  ASSERT_NE(it, own.end());
  EXPECT_EQ(it->name, "sd");
  EXPECT_EQ(it->exe, fs::canonical(dir / "bin/sd"));
  EXPECT_TRUE(InFolder(*it, {dir / "elsewhere", dir / "bin"}));
  // The folder is resolved before the comparison, so the link stands for bin.
  EXPECT_TRUE(InFolder(*it, {dir / "link"}));
  // Only the direct parent folder counts, not one further up.
  EXPECT_FALSE(InFolder(*it, {dir.path()}));
  EXPECT_FALSE(InFolder(*it, {}));
  EXPECT_TRUE(std::none_of(own.begin(), own.end(), [](const ProcessEntry& e) { return e.pid == ::getpid(); }));
  ASSERT_TRUE(KillProcess(p->Pid()));
  EXPECT_FALSE(p->WaitFor(20s)->Success());
}

TEST(RunElevated, AsksThroughPkexec) {
  TempDir dir;
  fs::path record = dir / "record";
  ScopedEnv path("PATH", testutil::FakesDir().string() + ":/usr/bin:/bin");
  ScopedEnv rec("FAKE_PKEXEC_RECORD", record.string());
  {
    ScopedEnv mode("FAKE_PKEXEC", "run");
    EXPECT_TRUE(RunElevated({"/bin/true"}, 20s));
    auto st = RunElevated({"/bin/false"}, 20s);
    ASSERT_FALSE(st.has_value());
    // /bin/false prints nothing, so the message ends without a part in parentheses.
    EXPECT_EQ(st.error().message(), "pkexec: exit status 1");
  }
  {
    ScopedEnv mode("FAKE_PKEXEC", "decline");
    auto st = RunElevated({"/bin/true"}, 20s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "pkexec: exit status 126 (Error executing command as another user: Request dismissed)");
  }
  EXPECT_THAT(testutil::ReadAll(record), HasSubstr(R"({"argv":["/bin/true"]})"));
  {
    // PATH now names a folder without a pkexec, so the lookup fails before anything is started.
    ScopedEnv none("PATH", dir.path().string());
    auto st = RunElevated({"/bin/true"}, 20s);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("\"pkexec\": executable file not found"));
  }
}

}  // namespace
}  // namespace platform
