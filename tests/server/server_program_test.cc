// velksd-server as a whole program: start-up, pass-through, status, unload,
// stop, the signals, the PID file rules, busy ports and the access key from
// another machine (a network namespace of the test's own).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/folders.h"
#include "platform/ports.h"
#include "platform/probes.h"
#include "platform/process.h"
#include "server_testing.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using servertest::Call;
using servertest::Install;

// Runs the real server binary as a child process beside a fake engine and checks it from outside:
// printed text, exit status, HTTP answers and the files in the hand-off folder. Each test builds
// an Install; most then hold a port, start a Server and call WaitServing before the first request.
// One-shot commands such as status and stop go through Install::run and share that Install's cache
// folder with the running server. Declaration order counts: a Server declared after its Install is
// destroyed first, so server and engine are gone before the temporary folder is.
constexpr const char* kActive = "velksd-server management layer active";

// Server runs velksd-server start (or restart) and collects both of its
// streams.
class Server {
 public:
  // The command line becomes, for example, "start -m test-model -p 4000". If the spawn fails,
  // Install::start has already recorded the test failure and proc_ stays null; Pid then gives -1,
  // while WaitExit and Signal need a started process.
  Server(const Install& in, std::vector<std::string> args, const std::vector<std::string>& extraEnv = {},
         const std::string& command = "start") {
    std::vector<std::string> argv = {command, "-m", "test-model"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = in.start(argv, extraEnv);
    if (!proc_) return;
    // Both pipes are drained from the start, each on its own thread. A pipe that nobody reads
    // fills up and would block the server in a write.
    out_.follow(std::move(proc_->Stdout()));
    err_.follow(std::move(proc_->Stderr()));
  }
  ~Server() {
    if (proc_ && !proc_->TryWait()) {
      (void)proc_->Kill();
      proc_->Wait();
    }
    // stop joins the reader threads, which end only at end of file, so the server has to be gone
    // first. After the join the collected text is final and the engine's PID can be read from it.
    out_.stop();
    err_.stop();
    // A server killed with SIGKILL cannot end its engine, so this does. The check for e > 0
    // matters: kill with 0 would signal the test's own process group.
    int e = enginePID();
    if (e > 0 && platform::ProcessAlive(e)) kill(e, SIGKILL);
  }

  int Pid() const { return proc_ ? proc_->Pid() : -1; }
  std::string Out() { return out_.text(); }
  std::string Err() { return err_.text(); }
  // WaitOut / WaitErr wait until the stream holds the text.
  bool WaitOut(const std::string& s, std::chrono::milliseconds limit = 20s) { return out_.wait(s, 1, limit); }
  bool WaitErr(const std::string& s, std::chrono::milliseconds limit = 20s) { return err_.wait(s, 1, limit); }
  // WaitServing waits for the line that ends the start-up and for the port,
  // which the server binds after that line.
  bool WaitServing(int port) { return WaitOut(kActive) && testutil::WaitListening(port); }
  std::optional<platform::WaitStatus> WaitExit(std::chrono::milliseconds limit) { return proc_->WaitFor(limit); }
  // ASSERT_TRUE in a helper returns from the helper only. The failure is recorded, but the calling
  // test goes on with its next line.
  void Signal(int sig) { ASSERT_TRUE(proc_->Signal(sig)); }
  // enginePID: the engine child named in the start-up lines.
  int enginePID() {
    // The last match counts, so after a reload the newest engine is the one named. The searched
    // text is 15 characters long and atoi stops at the first non-digit: "(sd-server PID 4711)"
    // gives 4711. The result is 0 while no such line has arrived, so callers wait for start-up
    // output first.
    std::string o = Out();
    size_t at = o.rfind("(sd-server PID ");
    if (at == std::string::npos) return 0;
    return std::atoi(o.c_str() + at + 15);
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  servertest::Output out_, err_;
};

// reservePort holds a port for a server under test until the test ends, so
// that nothing else on the machine is given it before the server binds it.
platform::PortReservation reservePort() {
  return platform::ReservePort().value();
}

TEST(ServerProgram, StartServeStatusUnloadStop) {
  Install in;
  auto held = reservePort();
  int port = held.port();
  Server s(in, {"-p", std::to_string(port)});
  ASSERT_TRUE(s.WaitServing(port)) << s.Out() << s.Err();
  std::string out = s.Out();
  EXPECT_NE(out.find("log: " + (in.handOff() / "logs" / "sd-server.log").string() + "\n"), std::string::npos);
  // Compared as one string, so the order of the lines and the absence of anything between them are
  // checked too. This start passes no keep-alive setting, so 5m0s is the default.
  EXPECT_NE(out.find("sd-server started  model: test-model\nserver ready\n"
                     "Modell wird nach 5m0s ohne Auftrag entladen (keep_alive; -1 = nie)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("OpenAI Proxy: http://0.0.0.0:" + std::to_string(port) + "/v1/images/generations\n"),
            std::string::npos);
  // The PID file names the server itself, not the engine; the status and stop lines below show the
  // same number.
  EXPECT_EQ(base::TrimSpace(testutil::ReadAll(in.pidFile())), std::to_string(s.Pid()));
  EXPECT_TRUE(fs::exists(in.urlFile()));

  http::Response t = Call(port, "POST", "/sdapi/v1/txt2img", R"({"prompt":"a cat","width":64,"height":64})");
  ASSERT_EQ(t.Status, 200) << t.Body;
  auto j = base::ParseJSON(t.Body);
  ASSERT_TRUE(j && j->contains("images"));
  auto png = base::Base64Decode((*j)["images"][0].get<std::string>());
  ASSERT_TRUE(png);
  // The search runs over the raw decoded bytes, so the mark must stand in the image file as
  // uncompressed text.
  EXPECT_NE(png->find("VELK SD 0.6.0"), std::string::npos) << "the pass-through marks images";
  // Waits instead of reading Err() once, because the HTTP answer can arrive before the reader
  // thread has stored the log line. The text stops at the colon since the client's port differs
  // from run to run.
  EXPECT_TRUE(s.WaitErr("HTTP POST /sdapi/v1/txt2img from 127.0.0.1:"));

  http::Response st = Call(port, "GET", "/velksd/status");
  EXPECT_EQ(st.Status, 200);
  EXPECT_NE(st.Body.find("\"state\":\"loaded\""), std::string::npos) << st.Body;

  auto status = in.run({"status"});
  EXPECT_EQ(status.output, "status: running (PID " + std::to_string(s.Pid()) +
                               ")\nserver: " + std::string(base::TrimSpace(testutil::ReadAll(in.urlFile()))) + "\n");

  // Taken before the unload, so that the end of exactly this process can be watched.
  int engine = s.enginePID();
  ASSERT_GT(engine, 0);
  http::Response u = Call(port, "POST", "/velksd/unload");
  EXPECT_EQ(u.Status, 200) << u.Body;
  // Polled, because the test does not assume that both effects are complete when the 200 arrives.
  // The engine must be gone and the URL file with it, while the server itself keeps its PID, as
  // the next status shows.
  EXPECT_TRUE(testutil::WaitFor([&] { return !platform::ProcessAlive(engine) && !fs::exists(in.urlFile()); }, 10s));
  status = in.run({"status"});
  EXPECT_EQ(status.output, "status: running (PID " + std::to_string(s.Pid()) +
                               ") \u2014 Modell entladen, laedt beim naechsten Auftrag\n");

  auto stop = in.run({"stop"});
  EXPECT_EQ(stop.output, "server stopped (PID " + std::to_string(s.Pid()) + ")\n");
  EXPECT_TRUE(stop.Success());
  // stop runs as a separate process and only reports success. Waiting on the test's own child
  // proves that the server really ended.
  EXPECT_TRUE(s.WaitExit(5s).has_value());
  EXPECT_FALSE(in.anyHandOffFile());
  EXPECT_EQ(in.run({"status"}).output, "status: stopped\n");
}

// What the server is doing when the signal arrives: serving with no request open, still waiting
// for the engine to become ready, or holding an unanswered request. A failure trace shows the
// phase as its number, 0 to 2.
enum class Phase { idle, loading, request };

TEST(ServerProgram, SignalsEndTheServerCleanly) {
  struct Case {
    int sig;
    Phase phase;
    const char* name;
  } cases[] = {
      {SIGINT, Phase::idle, "interrupt"},
      {SIGTERM, Phase::idle, "terminated"},
      {SIGINT, Phase::loading, "interrupt"},
      {SIGTERM, Phase::loading, "terminated"},
      {SIGINT, Phase::request, "interrupt"},
      {SIGTERM, Phase::request, "terminated"},
      // A closed terminal: the engine, in a group of its own, never sees
      // the hangup itself.
      {SIGHUP, Phase::idle, "hangup"},
      {SIGHUP, Phase::loading, "hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " phase " + std::to_string(static_cast<int>(c.phase)));
    Install in;
    auto held = reservePort();
    int port = held.port();
    std::vector<std::string> env;
    // Sixty seconds outlast the 20 s start-up wait and the 5 s exit wait, so the server is certain
    // to be still in the wanted phase when the signal lands.
    if (c.phase == Phase::loading) env.push_back("FAKE_SD_READY_DELAY_MS=60000");
    if (c.phase == Phase::request) env.push_back("FAKE_SD_DELAY_MS=60000");
    Server s(in, {"-p", std::to_string(port)}, env);
    // Declared after s, so it is joined before s is destroyed. If a check fails while the server
    // still runs, that join can last until the call's 30 s timeout.
    std::jthread client;
    if (c.phase == Phase::loading) {
      // The active line has not come yet in this phase. The loading line is enough, as it carries
      // the PID that enginePID looks for.
      ASSERT_TRUE(s.WaitOut("Modell wird geladen (sd-server PID ")) << s.Out() << s.Err();
    } else {
      ASSERT_TRUE(s.WaitServing(port)) << s.Out() << s.Err();
    }
    if (c.phase == Phase::request) {
      client = std::jthread([port] { Call(port, "POST", "/sdapi/v1/txt2img", R"({"prompt":"slow"})", 30s); });
      // The log line proves that the request has reached the server. Without this wait the signal
      // could hit an idle server and the case would repeat the first two.
      ASSERT_TRUE(s.WaitErr("HTTP POST /sdapi/v1/txt2img from"));
    }
    int engine = s.enginePID();
    ASSERT_GT(engine, 0);
    // Started before the signal, so the limit checked below covers the whole shutdown. The two
    // waits alone would allow 5 s each, 10 s together.
    auto t0 = std::chrono::steady_clock::now();
    s.Signal(c.sig);
    ASSERT_TRUE(s.WaitOut(std::string(c.name) + " empfangen -- sd-server wird beendet", 5s)) << s.Out();
    s.Signal(c.sig == SIGINT ? SIGTERM : SIGINT);  // a second signal changes nothing
    auto ws = s.WaitExit(5s);
    ASSERT_TRUE(ws.has_value()) << "still running 5 s after the signal";
    EXPECT_LE(std::chrono::steady_clock::now() - t0, 5s);
    // A normal exit with code 0 is required. A server that died of the first or the second signal
    // would show up here as killed by a signal.
    EXPECT_TRUE(ws->exited && ws->code == 0) << ws->String() << "\n" << s.Err();
    EXPECT_FALSE(in.anyHandOffFile());
    // The engine is the server's child, not the test's, so it cannot be waited for directly and
    // its PID is polled instead.
    EXPECT_TRUE(testutil::WaitFor([&] { return !platform::ProcessAlive(engine); }, 2s)) << "engine left running";
  }
}

TEST(ServerProgram, InterruptWhileRestartStopsTheOldServerEndsItAtOnce) {
  Install in;
  auto held = reservePort();
  std::string port = std::to_string(held.port());
  // Declared before restart and so destroyed after it. Its destructor ends the engine if the
  // interrupted restart leaves it running.
  Server old(in, {"-p", port});
  ASSERT_TRUE(old.WaitServing(held.port())) << old.Err();
  // restart kills the old server, then waits up to 5 s for its engine, which
  // outlives a server killed from outside.
  Server restart(in, {"-p", port}, {}, "restart");
  // The old server's end shows that restart has got past the kill. Only then does the interrupt
  // fall into the wait for the engine.
  ASSERT_TRUE(old.WaitExit(20s).has_value());
  restart.Signal(SIGINT);
  auto ws = restart.WaitExit(20s);
  ASSERT_TRUE(ws.has_value());
  // The process must die of the signal itself. A handler that caught SIGINT and exited, as in a
  // serving server, would leave no signal in the wait status.
  EXPECT_EQ(ws->signal, SIGINT) << ws->String();
  EXPECT_EQ(restart.Out().find("server stopped"), std::string::npos)
      << "the interrupt waited for the end of the stop:\n"
      << restart.Out();
}

TEST(ServerProgram, ProgramsStartedThroughSymlinksAreKnown) {
  // The engine and the server run files of other names behind symlinks,
  // as in an install that keeps several builds side by side.
  Install in;
  // Install has put a plain file under this name, which must go before the link can take its
  // place. The link target is relative and resolves from the folder of the link, bin.
  fs::remove(in.root / "bin" / "sd-server");
  fs::copy_file(testutil::FakesDir() / "sd-server", in.root / "bin" / "sd-server-cuda");
  fs::create_symlink("sd-server-cuda", in.root / "bin" / "sd-server");
  fs::copy_file(testutil::BinDir() / "velksd-server", in.root / "bin" / "velksd-server-0.6.0");
  fs::create_symlink("velksd-server-0.6.0", in.root / "bin" / "velksd-server");
  // Set before the first start, because run and start read program at each call. Server, status
  // and stop therefore all go through the link.
  in.program = in.root / "bin" / "velksd-server";

  auto held = reservePort();
  Server s(in, {"-p", std::to_string(held.port())});
  ASSERT_TRUE(s.WaitServing(held.port())) << s.Err();
  int engine = s.enginePID();
  ASSERT_GT(engine, 0);
  EXPECT_TRUE(base::StartsWith(in.run({"status"}).output, "status: running (PID " + std::to_string(s.Pid()) + ")"));

  // Killed from outside, the server leaves its engine; stop finds it.
  ASSERT_EQ(kill(s.Pid(), SIGKILL), 0);
  // Waiting for the exit here ensures that the server is gone before stop looks for it, which
  // leaves the engine as the one process to end.
  ASSERT_TRUE(s.WaitExit(10s).has_value());
  auto stop = in.run({"stop"});
  // The PID reported is the engine's, since the server that normally stands in this line is dead.
  // The killed server could not remove its own files either, so the check for leftovers below
  // covers stop's clean-up.
  EXPECT_EQ(stop.output, "server stopped (PID " + std::to_string(engine) + ")\n");
  EXPECT_TRUE(testutil::WaitFor([&] { return !platform::ProcessAlive(engine); }, 10s)) << "the engine was left running";
  EXPECT_FALSE(in.anyHandOffFile());
}

TEST(ServerProgram, TheEnginesCauseOfAFailureReachesTheClient) {
  // The engine answers its exceptions as a code with the cause beside it.
  Install in;
  auto held = reservePort();
  int port = held.port();
  Server s(in, {"-p", std::to_string(port)},
           {"FAKE_SD_ERROR_STATUS=500",
            R"(FAKE_SD_ERROR_BODY={"error":"server_error","message":"CUDA error: out of memory"})"});
  ASSERT_TRUE(s.WaitServing(port)) << s.Err();
  http::Response r = Call(port, "POST", "/v1/images/generations", R"({"prompt":"a fox","size":"64x64"})");
  EXPECT_EQ(r.Status, 500);
  auto j = base::ParseJSON(r.Body);
  ASSERT_TRUE(j.has_value()) << r.Body;
  // The engine's flat answer has "error" as a string with "message" beside it. The client gets one
  // "error" object instead: the code becomes its type, and the message is prefixed with
  // "sd-server: ".
  EXPECT_EQ((*j)["error"]["message"], "sd-server: CUDA error: out of memory") << r.Body;
  EXPECT_EQ((*j)["error"]["type"], "server_error");
}

TEST(ServerProgram, SecondStartIsRefused) {
  Install in;
  auto held = reservePort();
  int port = held.port();
  Server a(in, {"-p", std::to_string(port)});
  ASSERT_TRUE(a.WaitServing(port)) << a.Err();
  // A second, free port rules out a busy port as the reason for the refusal.
  auto other = reservePort();
  auto b = in.run({"start", "-m", "test-model", "-p", std::to_string(other.port())});
  EXPECT_EQ(b.status.code, 1);
  EXPECT_EQ(b.output, "server already running (PID " + std::to_string(a.Pid()) +
                          "). Use 'velksd-server restart -m test-model' to reload.\n");
  // The refused start touched nothing of the running one.
  EXPECT_EQ(base::TrimSpace(testutil::ReadAll(in.pidFile())), std::to_string(a.Pid()));
  EXPECT_EQ(Call(port, "GET", "/velksd/status").Status, 200);
}

TEST(ServerProgram, BusyPortEndsTheStart) {
  Install in;
  // Another program holds the port on every interface.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int no = 0;
  // With V6ONLY off, the IPv6 wildcard socket takes the port for IPv4 as well, so the server finds
  // no free address family.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  // Zero-initialised, so the port is 0 and the kernel picks a free one at bind. getsockname then
  // reads the number back, in network byte order.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin6_port));

  auto t0 = std::chrono::steady_clock::now();
  auto r = in.run({"start", "-m", "test-model", "-p", port});
  auto took = std::chrono::steady_clock::now() - t0;
  close(fd);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(base::StartsWith(
      r.output, "error: Port " + port + " ist belegt -- laeuft schon ein VELK-SD-Server? (listen tcp :" + port))
      << r.output;
  // The start must hold out for at least 3 s before it gives up on the port. The socket above
  // stays open until the run has ended, so the port never becomes free meanwhile.
  EXPECT_GE(took, 3s);
  EXPECT_FALSE(in.anyHandOffFile());
}

TEST(ServerProgram, StaleAndForeignPIDFiles) {
  Install in;
  // Install creates only the cache folder. The hand-off folder inside it is needed before a PID
  // file can be written by hand.
  fs::create_directories(in.handOff());
  // A number no process has any more.
  platform::SpawnOptions once;
  once.argv = {"/bin/true"};
  auto gone = platform::Spawn(once);
  ASSERT_TRUE(gone);
  // Read before Wait, which reaps the process. Without the reaping, the ended process would remain
  // as a zombie and still hold the number.
  int stale = (*gone)->Pid();
  (*gone)->Wait();
  ASSERT_TRUE(base::WriteFileAtomic(in.pidFile(), std::to_string(stale)));
  EXPECT_EQ(in.run({"status"}).output, "status: stopped (stale PID file removed)\n");
  EXPECT_FALSE(fs::exists(in.pidFile()));

  // A live process of another program under the number: stale as well, and
  // never terminated.
  platform::SpawnOptions so;
  so.argv = {"/bin/sleep", "60"};
  auto foreign = platform::Spawn(so);
  ASSERT_TRUE(foreign);
  int pid = (*foreign)->Pid();
  for (const char* cmd : {"status", "stop"}) {
    // Written anew for each command, because each of them removes the file as stale.
    ASSERT_TRUE(base::WriteFileAtomic(in.pidFile(), std::to_string(pid)));
    auto r = in.run({cmd});
    EXPECT_EQ(r.output, std::string(cmd) == "stop" ? "server not running (stale PID file removed)\n"
                                                   : "status: stopped (stale PID file removed)\n");
    EXPECT_TRUE(platform::ProcessAlive(pid)) << cmd << " touched an unrelated process";
  }

  // A start with that PID file goes ahead and replaces it.
  ASSERT_TRUE(base::WriteFileAtomic(in.pidFile(), std::to_string(pid)));
  auto held = reservePort();
  int port = held.port();
  Server s(in, {"-p", std::to_string(port)});
  ASSERT_TRUE(s.WaitServing(port)) << s.Err();
  // The number of the sleeping process has been replaced by the server's own, and the check after
  // it shows that this process was left alone.
  EXPECT_EQ(base::TrimSpace(testutil::ReadAll(in.pidFile())), std::to_string(s.Pid()));
  EXPECT_TRUE(platform::ProcessAlive(pid));
  s.Signal(SIGTERM);
  EXPECT_TRUE(s.WaitExit(5s).has_value());
}

TEST(ServerProgram, EngineOnTheProxyPortIsAConflict) {
  auto held = reservePort();
  int port = held.port();
  // The engine's configured address gets the same port that -p gives the proxy below, which forces
  // the conflict.
  Install in("http://127.0.0.1:" + std::to_string(port));
  Server s(in, {"-p", std::to_string(port)});
  // There is no WaitServing here, since this start has to end by itself. The ports 18081 and 18080
  // in the expected text are a fixed hint and do not depend on the port under test.
  auto ws = s.WaitExit(30s);
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE(ws->exited && ws->code == 1) << ws->String();
  std::string err = s.Err();
  EXPECT_NE(err.find("port-conflict: OpenAI-proxy port (" + std::to_string(port) + ") is the same as sd-server port (" +
                     std::to_string(port) +
                     ").\n"
                     "  In the GUI Server-Tab use port 18081 (proxy default), not 18080 (sd-server internal).\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(in.anyHandOffFile());
  int engine = s.enginePID();
  EXPECT_TRUE(testutil::WaitFor([&] { return !platform::ProcessAlive(engine); }, 5s));
}

TEST(ServerProgram, CommandLine) {
  Install in;
  // starts is compared as a prefix of both streams joined. Commands are case-sensitive, so "Start"
  // gets the usage text like a call without arguments. A missing command or model gives 1, an
  // unknown flag 2, and asking for help 0.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* starts;
  } cases[] = {
      {{}, 1, "Usage: velksd-server <command> [flags]\n"},
      {{"Start"}, 1, "Usage: velksd-server <command> [flags]\n"},
      {{"version"}, 0, "velksd-server v0.6.0\n"},
      {{"-version"}, 0, "velksd-server v0.6.0\n"},
      {{"--version"}, 0, "velksd-server v0.6.0\n"},
      {{"start"}, 1, "error: -m <model-id> required\n"},
      {{"start", "-bogus"}, 2, ""},
      {{"start", "-h"}, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = in.run(c.args);
    std::string name = base::Join(c.args, " ");
    EXPECT_EQ(r.status.code, c.code) << name << "\n" << r.output;
    EXPECT_TRUE(base::StartsWith(r.output, c.starts)) << name << "\n" << r.output;
  }
  EXPECT_FALSE(fs::exists(in.handOff())) << "a refused start touched the per-user folder";
}

// ip runs the iproute2 tool; false when it fails.
bool ip(const std::vector<std::string>& args) {
  platform::RunOptions o;
  o.argv = {"/usr/sbin/ip"};
  // Called by full path, with no search of PATH; systems differ in which of the two folders holds
  // the tool.
  if (!fs::exists(o.argv[0])) o.argv[0] = "/sbin/ip";
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.limit = 10s;
  auto r = platform::RunCaptured(o);
  return r && r->Success();
}

// A network namespace joined to ours by a veth pair on a private /30 that
// only this test uses; removed again at the end.
struct Netns {
  std::string name = "velk-t" + std::to_string(getpid());
  // Linux allows 15 characters in an interface name, so the PID is cut to its last five digits:
  // 4123456 gives "vk23456h". The PID keeps test processes running side by side apart.
  std::string host = "vk" + std::to_string(getpid() % 100000) + "h";
  std::string peer = "vk" + std::to_string(getpid() % 100000) + "p";
  // A /30 has exactly two usable host addresses, here .1 for our end and .2 for the end inside the
  // namespace.
  std::string hostAddr = "10.213.77.1", peerAddr = "10.213.77.2";
  bool ok = false;
  Netns() {
    // The chain stops at the first failure and leaves ok false. Its order is fixed: once peer has
    // moved it is no longer visible from our side, so its address and state are set from inside
    // the namespace.
    ok = ip({"netns", "add", name}) && ip({"link", "add", host, "type", "veth", "peer", "name", peer}) &&
         ip({"link", "set", peer, "netns", name}) && ip({"addr", "add", hostAddr + "/30", "dev", host}) &&
         ip({"link", "set", host, "up"}) &&
         ip({"netns", "exec", name, "ip", "addr", "add", peerAddr + "/30", "dev", peer}) &&
         ip({"netns", "exec", name, "ip", "link", "set", peer, "up"}) &&
         ip({"netns", "exec", name, "ip", "link", "set", "lo", "up"});
  }
  ~Netns() {
    // Deleting one end of a veth pair removes the other too. Results are ignored, so a set-up that
    // failed halfway is cleared in the same way.
    ip({"link", "del", host});
    ip({"netns", "del", name});
  }
  // curl from inside the namespace; gives the status code.
  std::string curl(const std::string& url, const std::string& auth = "") {
    platform::RunOptions o;
    // The body goes to /dev/null and -w prints the status code, so the output is the code alone.
    // --noproxy keeps proxy variables in the environment from diverting the request. curl's own 10
    // s limit ends before the 20 s limit of the run.
    o.argv = {"/usr/sbin/ip", "netns", "exec",         name,         "curl", "-s",        "-o",
              "/dev/null",    "-w",    "%{http_code}", "--max-time", "10",   "--noproxy", "*"};
    if (!fs::exists(o.argv[0])) o.argv[0] = "/sbin/ip";
    if (!auth.empty()) {
      o.argv.push_back("-H");
      o.argv.push_back("Authorization: " + auth);
    }
    o.argv.push_back(url);
    o.limit = 20s;
    auto r = platform::RunCaptured(o);
    // A run that fails gives an empty text and a connection that fails makes curl print 000, so
    // neither can pass for an expected code.
    return r ? r->output : "";
  }
};

TEST(ServerProgram, AccessKeyFromAnotherMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace (CI runs as root)";
  Netns ns;
  ASSERT_TRUE(ns.ok) << "could not set up the network namespace";
  Install in;
  auto held = reservePort();
  int port = held.port();
  // The key is passed as an extra variable because Install::env drops inherited VELKSD_ variables,
  // which also keeps the other tests free of a key.
  Server s(in, {"-p", std::to_string(port)}, {"VELKSD_API_KEY=k-test-123"});
  ASSERT_TRUE(s.WaitServing(port)) << s.Err();
  EXPECT_NE(s.Out().find("Zugriffsschluessel aktiv: Anfragen von anderen Rechnern brauchen "
                         "\"Authorization: Bearer <schluessel>\"\n"),
            std::string::npos);
  std::string remote = "http://" + ns.hostAddr + ":" + std::to_string(port);
  EXPECT_EQ(ns.curl(remote + "/velksd/status"), "401");
  EXPECT_EQ(ns.curl(remote + "/v1/models", "Bearer wrong"), "401");
  EXPECT_EQ(ns.curl(remote + "/velksd/status", "Bearer k-test-123"), "200");
  // The scheme word is accepted in lower case and with several spaces before the key.
  EXPECT_EQ(ns.curl(remote + "/velksd/status", "bearer    k-test-123"), "200");
  // Loopback callers need none.
  EXPECT_EQ(Call(port, "GET", "/velksd/status").Status, 200);

  std::string log = testutil::ReadAll(in.handOff() / "logs" / "requests.log");
  // The first refused call sent no header and is logged as a missing key, with the caller's
  // address and no port. The second sent a wrong one and gets a wording of its own.
  EXPECT_NE(log.find(" | " + ns.peerAddr +
                     " | 0x0 | - | 0 | 0.0 | abgewiesen (401): Zugriffsschluessel fehlt | "
                     "GET /velksd/status\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("abgewiesen (401): Zugriffsschluessel falsch | GET /v1/models\n"), std::string::npos) << log;
  // The key itself must appear neither in the request log nor on stderr, although two accepted
  // calls carried it.
  EXPECT_EQ(log.find("k-test-123"), std::string::npos);
  EXPECT_EQ(s.Err().find("k-test-123"), std::string::npos);
  s.Signal(SIGTERM);
  EXPECT_TRUE(s.WaitExit(5s).has_value());
}

}  // namespace
