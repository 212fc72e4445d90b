// The emergency stop ends every process of this user that runs velksd-server,
// sd-server or the install's sd. So that it never reaches the processes of
// other tests on the machine, each test runs it in a child process under a
// user id of its own (a gtest death test that switches user first).
#include <gtest/gtest.h>

#include "own_user_testing.h"
#include "platform/procinfo.h"
#include "server_testing.h"

namespace gui {
namespace {

using namespace servertest;
using ownuser::asUserOfItsOwn;
using ownuser::Checks;
using testutil::ScopedEnv;

// Copies /bin/sleep under the wanted name, so a real process runs a program called that. An
// existing copy is reused because copy_file throws when the target exists, and the retry test asks
// for the same path once per case. A failed spawn gives null, which callers must test before use.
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

// Must match the line ResetServerState sends on success, letter for letter. It is a fixed text
// that names all three programs even when none of them ran.
constexpr const char* kDone = "ResetServerState: killed velksd-server / sd-server / sd, removed .velksd-server.pid";

TEST(ResetServerState, WithNothingRunningRemovesThePIDFileAndSaysSo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  asUserOfItsOwn([](Checks& check, Install& in, const fs::path&) {
    bridge::RecordingSink sink;
    auto appPtr = newApp(sink, in);
    App& app = *appPtr;
    // The reset only deletes this file and never reads it, so the number need not belong to a
    // process.
    in.tmp.Write("cache/VelkSd/.velksd-server.pid", "4242");
    auto st = app.ResetServerState();
    check(st.has_value(), "reset failed: " + (st ? "" : st.error().message()));
    check(!fs::exists(in.pidFile()), "PID file left");
    // The comparison also fixes the order: the status event comes before the log line.
    check(events(sink) == std::vector<std::string>{"server:status", kDone}, "events");
  });
}

TEST(ResetServerState, EndsOnlyThisUsersProgramsAndOnlyTheInstallsSd) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  // Another user's server is none of the emergency stop's business.
  testutil::TempDir rootDir;
  // Started before the switch of user, so it belongs to root although its name is on the kill
  // list.
  auto foreign = spawnSleep(rootDir / "sd-server");
  ASSERT_TRUE(foreign);
  asUserOfItsOwn([](Checks& check, Install& in, const fs::path&) {
    bridge::RecordingSink sink;
    auto appPtr = newApp(sink, in);
    App& app = *appPtr;
    auto port = reservePort();
    // The explicit port is used twice by StartServer: to probe for a server that already answers,
    // and as the -p argument.
    StartServerReq req{"m1", "", port.port(), false};
    check(app.StartServer(req).has_value(), "start");
    // Taken before the reset, which drops the current run and with it the pid in the status.
    int server = app.ServerStatus().pid;
    // "sd" counts only directly in bin or bin/vulkan, while "sd-server" counts in any folder.
    // Names are compared whole, so "sd-server-x" matches nothing.
    auto sdInBin = spawnSleep(in.root / "bin/sd");
    auto sdInVulkan = spawnSleep(in.root / "bin/vulkan/sd");
    auto sdElsewhere = spawnSleep(in.tmp / "tools/sd");
    auto engine = spawnSleep(in.tmp / "tools/sd-server");
    auto other = spawnSleep(in.tmp / "tools/sd-server-x");
    check(sdInBin && sdInVulkan && sdElsewhere && engine && other, "spawning");
    // The loops below dereference all five.
    if (!(sdInBin && sdInVulkan && sdElsewhere && engine && other)) return;

    auto st = app.ResetServerState();
    check(st.has_value(), "reset failed: " + (st ? "" : st.error().message()));
    check(gone(server), "own server alive");
    for (auto* p : {sdInBin.get(), sdInVulkan.get(), engine.get()})
      check(p->WaitFor(20s).has_value(), "alive: " + platform::ProcessProgramName(p->Pid()));
    // No wait is needed here: by the time the reset returns, it has sent all its kills.
    for (auto* p : {sdElsewhere.get(), other.get()})
      check(platform::ProcessAlive(p->Pid()), "killed: " + std::to_string(p->Pid()));
    check(!app.ServerStatus().running, "still running");
    // The killed run's exit is reported as any exit.
    check(testutil::WaitFor([&] { return hasLine(sink, "lifecycle", "server exited: signal: killed"); }),
          "no exit note");
  });
  // Checked in the parent, after the child process with the reset has ended.
  EXPECT_TRUE(platform::ProcessAlive(foreign->Pid()));
}

// The App's own kill is made to fail, so each case goes through the wait, the lookup of kill and
// the pkexec call. If the survivor remains, a failed pkexec call gives the message with the cause
// appended, and a successful one gives the plain "laesst sich nicht beenden".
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
      // A fresh sink per case, since the event lists are compared in full.
      bridge::RecordingSink sink;
      auto app = newApp(sink, in);
      ServerOptions o = fastOptions();
      // A process the plain kill cannot end, as another user's would be.
      o.killTree = [](int pid) { return base::Errorf("process {}: operation not permitted", pid); };
      app->setServerOptions(o);
      ScopedEnv mode("FAKE_PKEXEC", c.pkexec);
      // The system folders stay on PATH in every case because kill is looked up before pkexec;
      // without it the reset would end with a different error. The fakes come first so that their
      // pkexec wins over an installed one.
      ScopedEnv path("PATH", c.pkexec.empty() ? "/usr/bin:/bin" : fakes.string() + ":/usr/bin:/bin");
      // Written anew for each case, so that both its removal and its survival can be seen.
      in.tmp.Write("cache/VelkSd/.velksd-server.pid", "4242");
      // An old record could otherwise pass for this case's call.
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
        // A failed reset returns before it removes the file, so StopServer can still read the
        // number from it.
        check(fs::exists(in.pidFile()), c.name + ": PID file removed");
        check(events(sink) == std::vector<std::string>{"server:status", "Notbremse fehlgeschlagen: " + c.error},
              c.name + ": events");
      }
      // Without pkexec nothing writes a record.
      if (!c.pkexec.empty()) {
        // The retry names the survivors by number, never by name.
        auto argv = base::ParseJSON(base::TrimSpace(testutil::ReadAll(pkexecRecord)));
        // For a survivor with pid 5123 the list ends in "-KILL", "--", "5123". Exactly one number
        // is expected, so no sd-server of an earlier case may still be running. LookPath runs
        // under the same PATH as the reset did and so finds the same kill.
        std::vector<std::string> want = {platform::LookPath("kill")->string(), "-KILL", "--",
                                         std::to_string(survivor->Pid())};
        check(argv && (*argv)["argv"] == base::Json(want), c.name + ": pkexec got " + testutil::ReadAll(pkexecRecord));
      }
    }
  });
}

}  // namespace
}  // namespace gui
