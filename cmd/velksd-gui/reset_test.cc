// The emergency stop ends every process of this user that runs velksd-server,
// sd-server or the install's sd. So that it never reaches the processes of
// other tests on the machine, each test runs it in a child process under a
// user id of its own (a gtest death test that switches user first); the
// child reports what it found wrong and exits 1 for it.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "platform/procinfo.h"
#include "server_testing.h"

namespace gui {
namespace {

using namespace servertest;
using testutil::ScopedEnv;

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
// test has started no thread before, so the fork is safe.
void asUserOfItsOwn(const std::function<void(Checks&, Install&, const fs::path& fakes)>& body) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        uid_t uid = 50000 + static_cast<uid_t>(::getpid() % 10000);
        Checks check;
        Install in;
        fs::path fakes = in.tmp / "fakes";
        fs::create_directories(fakes);
        for (const fs::directory_entry& e : fs::directory_iterator(testutil::FakesDir()))
          if (e.is_regular_file()) fs::copy_file(e.path(), fakes / e.path().filename());
        ScopedEnv path("PATH", fakes.string() + ":/usr/bin:/bin");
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

std::unique_ptr<platform::Process> spawnSleep(const fs::path& program) {
  fs::create_directories(program.parent_path());
  if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
  platform::SpawnOptions so;
  so.argv = {program.string(), "60"};
  auto p = platform::Spawn(so);
  return p ? std::move(*p) : nullptr;
}

// events gives the event names with the line of server:log events.
std::vector<std::string> events(const bridge::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.Events())
    out.push_back(e.name == "server:log" ? (*e.payload)["line"].get<std::string>() : e.name);
  return out;
}

constexpr const char* kDone = "ResetServerState: killed velksd-server / sd-server / sd, removed .velksd-server.pid";

TEST(ResetServerState, WithNothingRunningRemovesThePIDFileAndSaysSo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  asUserOfItsOwn([](Checks& check, Install& in, const fs::path&) {
    bridge::RecordingSink sink;
    auto appPtr = newApp(sink, in);
    App& app = *appPtr;
    in.tmp.Write("cache/VelkSd/.velksd-server.pid", "4242");
    auto st = app.ResetServerState();
    check(st.has_value(), "reset failed: " + (st ? "" : st.error().message()));
    check(!fs::exists(in.pidFile()), "PID file left");
    check(events(sink) == std::vector<std::string>{"server:status", kDone}, "events");
  });
}

TEST(ResetServerState, EndsOnlyThisUsersProgramsAndOnlyTheInstallsSd) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  // Another user's server is none of the emergency stop's business.
  testutil::TempDir rootDir;
  auto foreign = spawnSleep(rootDir / "sd-server");
  ASSERT_TRUE(foreign);
  asUserOfItsOwn([](Checks& check, Install& in, const fs::path&) {
    bridge::RecordingSink sink;
    auto appPtr = newApp(sink, in);
    App& app = *appPtr;
    auto port = reservePort();
    StartServerReq req{"m1", "", port.port(), false};
    check(app.StartServer(req).has_value(), "start");
    int server = app.ServerStatus().pid;
    auto sdInBin = spawnSleep(in.root / "bin/sd");
    auto sdInVulkan = spawnSleep(in.root / "bin/vulkan/sd");
    auto sdElsewhere = spawnSleep(in.tmp / "tools/sd");
    auto engine = spawnSleep(in.tmp / "tools/sd-server");
    auto other = spawnSleep(in.tmp / "tools/sd-server-x");
    check(sdInBin && sdInVulkan && sdElsewhere && engine && other, "spawning");
    if (!(sdInBin && sdInVulkan && sdElsewhere && engine && other)) return;

    auto st = app.ResetServerState();
    check(st.has_value(), "reset failed: " + (st ? "" : st.error().message()));
    check(gone(server), "own server alive");
    for (auto* p : {sdInBin.get(), sdInVulkan.get(), engine.get()})
      check(p->WaitFor(20s).has_value(), "alive: " + platform::ProcessProgramName(p->Pid()));
    for (auto* p : {sdElsewhere.get(), other.get()})
      check(platform::ProcessAlive(p->Pid()), "killed: " + std::to_string(p->Pid()));
    check(!app.ServerStatus().running, "still running");
    // The killed run's exit is reported as any exit.
    check(testutil::WaitFor([&] { return hasLine(sink, "lifecycle", "server exited: signal: killed"); }),
          "no exit note");
  });
  EXPECT_TRUE(platform::ProcessAlive(foreign->Pid()));
}

TEST(ResetServerState, SurvivorsGetTheElevatedRetry) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  asUserOfItsOwn([](Checks& check, Install& in, const fs::path& fakes) {
    fs::path pkexecRecord = in.tmp / "pkexec";
    ScopedEnv rec("FAKE_PKEXEC_RECORD", pkexecRecord.string());
    struct Case {
      std::string name;
      std::string pkexec;  // FAKE_PKEXEC; "" : not on PATH
      std::string error;   // "" : success
    } cases[] = {
        {"the user declines", "decline",
         "sd-server laeuft mit Administratorrechten und wurde nicht beendet: pkexec: exit status 126 (Error "
         "executing command as another user: Request dismissed)"},
        {"no pkexec", "",
         "sd-server laeuft mit Administratorrechten und wurde nicht beendet: exec: \"pkexec\": executable file not "
         "found in $PATH"},
        {"pkexec runs and nothing ends", "ignore", "sd-server laesst sich nicht beenden"},
        {"pkexec ends it", "run", ""},
    };
    for (const Case& c : cases) {
      bridge::RecordingSink sink;
      auto app = newApp(sink, in);
      ServerOptions o = fastOptions();
      // A process the plain kill cannot end, as another user's would be.
      o.killTree = [](int pid) { return base::Errorf("process {}: operation not permitted", pid); };
      app->setServerOptions(o);
      ScopedEnv mode("FAKE_PKEXEC", c.pkexec);
      ScopedEnv path("PATH", c.pkexec.empty() ? "/usr/bin:/bin" : fakes.string() + ":/usr/bin:/bin");
      in.tmp.Write("cache/VelkSd/.velksd-server.pid", "4242");
      fs::remove(pkexecRecord);
      auto survivor = spawnSleep(in.tmp / "tools/sd-server");
      check(survivor != nullptr, c.name + ": spawning");
      if (!survivor) continue;

      auto st = app->ResetServerState();
      if (c.error.empty()) {
        check(st.has_value(), c.name + ": " + (st ? "" : st.error().message()));
        check(survivor->WaitFor(20s).has_value(), c.name + ": survivor alive");
        check(!fs::exists(in.pidFile()), c.name + ": PID file left");
        check(events(sink) == std::vector<std::string>{"server:status", kDone}, c.name + ": events");
      } else {
        check(!st.has_value(), c.name + ": succeeded");
        if (!st) check.eq(st.error().message(), c.error, c.name);
        check(fs::exists(in.pidFile()), c.name + ": PID file removed");
        check(events(sink) == std::vector<std::string>{"server:status", "Notbremse fehlgeschlagen: " + c.error},
              c.name + ": events");
      }
      if (!c.pkexec.empty()) {
        // The retry names the survivors by number, never by name.
        auto argv = base::ParseJSON(base::TrimSpace(testutil::ReadAll(pkexecRecord)));
        std::vector<std::string> want = {platform::LookPath("kill")->string(), "-KILL", "--",
                                         std::to_string(survivor->Pid())};
        check(argv && (*argv)["argv"] == base::Json(want), c.name + ": pkexec got " + testutil::ReadAll(pkexecRecord));
      }
    }
  });
}

}  // namespace
}  // namespace gui
