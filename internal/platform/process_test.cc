/*
 * Exercises the process, port and process-info functions of this namespace against real children:
 * shell scripts written into a temporary folder and system tools found through LookPath. The
 * helpers ro and so build option structs, script and tool supply the program, and readPid and gone
 * follow processes that the handle itself does not track. Scripts that start a background process
 * write its number to a file, which the test polls before it kills anything. What ends
 * asynchronously is polled too, while a reaped child is checked at once. Tests that change signal
 * state or the environment do so for the whole test process, so that state has to be put back
 * before the next test.
 */
#include "platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "platform/ports.h"
#include "platform/procinfo.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// With the defaults the run has no time limit (0ms), uses our working folder and discards standard
// error, so a test names just what it varies.
RunOptions ro(std::vector<std::string> argv, std::chrono::milliseconds limit = 0ms, fs::path dir = {},
              Stdio err = Stdio::Null()) {
  RunOptions o;
  o.argv = std::move(argv);
  o.limit = limit;
  o.dir = std::move(dir);
  o.err = std::move(err);
  return o;
}

// Unlike ro, both streams default to Inherit: a child started this way writes into the test's own
// output unless told otherwise.
SpawnOptions so(std::vector<std::string> argv, Stdio out = Stdio::Inherit(), Stdio err = Stdio::Inherit(),
                bool ownGroup = true) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.out = std::move(out);
  o.err = std::move(err);
  o.ownGroup = ownGroup;
  return o;
}

// The body must not bring its own "#!" line, since one is put in front. Mode 0755 is set after the
// write; without it the start would fail with "permission denied". An empty body gives a valid
// program that exits 0.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir.Write(name, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms(0755));
  return p;
}

// A missing tool marks the test as failed but does not stop it: the bare name is returned, and the
// caller goes on to its own start check.
std::string tool(const std::string& name) {
  auto p = LookPath(name);
  EXPECT_TRUE(p.has_value()) << name;
  return p ? p->string() : name;
}

// gone: the process no longer runs (absent, or a zombie awaiting its reaper).
bool gone(pid_t pid) {
  // When the process is absent the stream fails to open, the string stays empty and the answer is
  // true.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain ")", so the last one is
  // searched. For "12 (a) b) S 1" it is the one after "b", and the state letter S lies two places
  // further on.
  size_t close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  // A killed process stays visible as a zombie until its parent collects it, so Z has to count as
  // ended or the polls on orphaned grandchildren would depend on how soon they are reaped.
  return state == 'Z' || state == 'X';
}

// The script creates the file some time after Spawn returns, and the shell opens it before echo
// fills it. An absent or still empty file therefore means "try again". A poll that runs out fails
// the test without stopping it, so a caller that passes the number to kill must check it first.
pid_t readPid(const fs::path& file) {
  long long pid = 0;
  EXPECT_TRUE(testutil::WaitFor([&] { return base::ParseInt64(base::TrimSpace(testutil::ReadAll(file)), pid); }));
  return static_cast<pid_t>(pid);
}

TEST(WaitStatus, Text) {
  // The braces fill WaitStatus in the order exited, code, signal, coreDumped, error. An error text
  // takes the place of the whole description.
  struct Case {
    WaitStatus st;
    std::string want;
  } cases[] = {
      {{true, 0, 0, false, ""}, "exit status 0"},
      {{true, 1, 0, false, ""}, "exit status 1"},
      {{false, 0, SIGKILL, false, ""}, "signal: killed"},
      {{false, 0, SIGTERM, false, ""}, "signal: terminated"},
      {{false, 0, SIGINT, false, ""}, "signal: interrupt"},
      {{false, 0, SIGABRT, true, ""}, "signal: aborted (core dumped)"},
      {{false, 0, 0, false, "waitid: no child processes"}, "waitid: no child processes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.st.String(), c.want);
    // Just the first row may count as success; the others fail through a nonzero code or through
    // exited being false.
    EXPECT_EQ(c.st.Success(), c.want == "exit status 0") << c.want;
  }
}

// The scripts print before they end, so each case also shows that output written before a fatal
// signal is kept. "$$" is the shell's own number, so kill makes the script end itself by that
// signal.
TEST(Run, ReportsOutputAndHowTheChildEnded) {
  TempDir tmp;
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo hello\nexit 0\n", "exit status 0"},
      {"echo hello\nexit 3\n", "exit status 3"},
      {"echo hello\nkill -KILL $$\n", "signal: killed"},
      {"echo hello\nkill -TERM $$\n", "signal: terminated"},
  };
  int i = 0;
  for (const Case& c : cases) {
    fs::path s = script(tmp, "s" + std::to_string(i++), c.body);
    auto r = RunCaptured(ro({s.string()}, 20s));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->output, "hello\n");
    EXPECT_EQ(r->status.String(), c.want);
    EXPECT_FALSE(r->timedOut);
  }
}

TEST(Run, ArgumentsReachTheChildVerbatim) {
  TempDir tmp;
  fs::path s = script(tmp, "args", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  // Each entry would change if a shell parsed it: command substitution, a second command, word
  // splitting, a dropped empty word, quote removal and a wildcard. The script prints each argument
  // in angle brackets, so the empty one shows as "<>".
  std::vector<std::string> args = {"$(touch pwned)", "a; touch pwned2", "two words", "", "\"q\" 'q'", "*"};
  std::vector<std::string> argv = {s.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child runs in the temporary folder, so a "touch" that did get executed would leave its
  // file exactly where the two checks below look.
  auto r = RunCaptured(ro(argv, 0ms, tmp.path()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string want;
  for (const std::string& a : args)
    want += "<" + a + ">\n";
  EXPECT_EQ(r->output, want);
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  EXPECT_FALSE(fs::exists(tmp / "pwned2"));
}

// A million bytes exceed the default Linux pipe buffer of 64 KiB. Waiting for the exit before
// reading would leave head blocked in write until the 20 s limit, and Success would be false.
TEST(Run, CollectsLargeOutputWhileTheChildWrites) {
  auto r = RunCaptured(ro({tool("head"), "-c", "1000000", "/dev/zero"}, 20s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output.size(), 1000000u);
  EXPECT_TRUE(r->Success());
}

TEST(Run, StandardErrorDiscardedOrMerged) {
  TempDir tmp;
  fs::path s = script(tmp, "both", "echo out\necho err >&2\n");
  auto discarded = RunCaptured(ro({s.string()}));
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(discarded->output, "out\n");
  auto merged = RunCaptured(ro({s.string()}, 0ms, {}, Stdio::SameAsStdout()));
  ASSERT_TRUE(merged.has_value());
  // The order is fixed because both streams share one pipe and the shell runs the two echo
  // commands one after the other.
  EXPECT_EQ(merged->output, "out\nerr\n");
  // RunResult has no place for a second stream, so the request is an error and not a run that
  // loses text.
  auto refused = RunCaptured(ro({s.string()}, 0ms, {}, Stdio::Pipe()));
  EXPECT_FALSE(refused.has_value());
}

// The child must start clean whatever the parent holds: no inherited
// descriptors beyond 0-2, standard input from /dev/null, no blocked or
// ignored signals (a server blocks SIGTERM for its signal thread; a child that
// inherited that could not be stopped).
TEST(Spawn, ChildStartsClean) {
  // dup2 leaves close-on-exec clear on the copy, so 57 would survive exec unless Spawn closes it.
  int leaked = dup2(open("/dev/null", O_RDONLY), 57);  // deliberately not close-on-exec
  ASSERT_EQ(leaked, 57);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked mask and ignored signals both pass through fork and exec, whereas handlers are reset
  // to the default by exec. That is why the test uses SIG_IGN and a mask, the two things a child
  // would really inherit.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldUsr2 = signal(SIGUSR2, SIG_IGN);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);

  auto fds = RunCaptured(ro({tool("ls"), "/proc/self/fd"}));
  auto stdinTarget = RunCaptured(ro({tool("readlink"), "/proc/self/fd/0"}));
  auto sig = RunCaptured(ro({tool("grep"), "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));

  // The parent's state is restored before the first ASSERT: a failing ASSERT returns from the test
  // at once and would leave SIGTERM blocked for the tests that follow.
  signal(SIGUSR2, oldUsr2);
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(57);

  ASSERT_TRUE(fds.has_value() && stdinTarget.has_value() && sig.has_value());
  // ls itself opens one descriptor (3) to read the folder.
  EXPECT_EQ(base::Split(std::string(base::TrimSpace(fds->output)), "\n"),
            (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(stdinTarget->output, "/dev/null\n");
  // The C library keeps its two private signals (32 and 33) ignored across
  // posix_spawn; no program may use them, so only the classic ones count.
  auto lines = base::Split(std::string(base::TrimSpace(sig->output)), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  ASSERT_TRUE(base::StartsWith(lines[1], "SigIgn:\t"));
  // "SigIgn:" and the tab make 8 characters, and the rest is a hexadecimal mask in which signal n
  // is bit n-1. The mask 0x7fffffff keeps signals 1 to 31; SIGPIPE, number 13, would show as
  // 0x1000.
  unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << lines[1];
}

TEST(Spawn, OwnProcessGroupWorkingFolderAndEnvironment) {
  TempDir tmp;
  fs::path work = tmp / "work";
  fs::create_directories(work);
  // This child is not waited for: the handle's destructor kills and reaps it when the test ends.
  auto p = Spawn(so({tool("sleep"), "30"}));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // A group's number is that of its leader, so equality shows that the child leads a group of its
  // own.
  EXPECT_EQ(getpgid((*p)->Pid()), (*p)->Pid());
  EXPECT_GE((*p)->PidFd(), 0);

  auto inherit = Spawn(so({tool("sleep"), "30"}, Stdio::Inherit(), Stdio::Inherit(), false));
  ASSERT_TRUE(inherit.has_value());
  EXPECT_EQ(getpgid((*inherit)->Pid()), getpgrp());
  ASSERT_TRUE((*inherit)->Kill().has_value());  // the child alone, never our own group
  EXPECT_EQ((*inherit)->Wait().String(), "signal: killed");

  auto pwd = RunCaptured(ro({tool("pwd")}, 0ms, work));
  ASSERT_TRUE(pwd.has_value());
  EXPECT_EQ(pwd->output, work.string() + "\n");

  RunOptions envRun = ro({tool("env")});
  // The list replaces the environment instead of adding to it, so the output must hold these two
  // entries and nothing inherited, not even PATH. The program still starts because tool gave its
  // path.
  envRun.env = std::vector<std::string>{"ONLY=1", "B=two words"};
  auto env = RunCaptured(envRun);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->output, "ONLY=1\nB=two words\n");

  // A relative program path means the caller's working folder, also when the
  // child runs elsewhere.
  fs::path s = script(tmp, "rel", "echo ran\n");
  std::string rel = fs::relative(s, fs::current_path()).string();
  // An absolute path would pass whatever folder the child starts in, so the case below would prove
  // nothing.
  ASSERT_FALSE(fs::path(rel).is_absolute());
  auto r = RunCaptured(ro({rel}, 0ms, work));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->output, "ran\n");
}

TEST(Spawn, StreamsToFileAppendOrTruncate) {
  TempDir tmp;
  fs::path s = script(tmp, "log", "echo out\necho err >&2\n");
  fs::path log = tmp / "engine.log";
  // The first round creates the log and the second finds it filled, so the doubled text shows
  // appending, also through the shared standard error.
  for (int i = 0; i < 2; i++) {
    auto p = Spawn(so({s.string()}, Stdio::ToFile(log, true), Stdio::SameAsStdout()));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_TRUE((*p)->Wait().Success());
  }
  EXPECT_EQ(testutil::ReadAll(log), "out\nerr\nout\nerr\n");
  // Truncation drops the four earlier lines, and with standard error sent to Null one "out"
  // remains.
  auto p = Spawn(so({s.string()}, Stdio::ToFile(log, false), Stdio::Null()));
  ASSERT_TRUE(p.has_value());
  (*p)->Wait();
  EXPECT_EQ(testutil::ReadAll(log), "out\n");
}

TEST(Spawn, PipesAreHandedToTheCaller) {
  TempDir tmp;
  fs::path s = script(tmp, "p", "echo out\necho err >&2\n");
  auto p = Spawn(so({s.string()}, Stdio::Pipe(), Stdio::Pipe()));
  ASSERT_TRUE(p.has_value());
  // The loop ends when read returns 0, which needs every write end closed; a copy left open in the
  // parent would hang the test here. Reading one stream to its end before the other works because
  // "err" fits the pipe's buffer, so the child cannot block on it meanwhile.
  auto readAll = [](int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      s.append(buf, static_cast<size_t>(n));
    return s;
  };
  EXPECT_EQ(readAll((*p)->Stdout().get()), "out\n");
  EXPECT_EQ(readAll((*p)->Stderr().get()), "err\n");
  EXPECT_TRUE((*p)->Wait().Success());
}

// A program that cannot be executed must make Spawn itself fail, not yield a child with an odd
// exit status. An empty argument list is refused as well.
TEST(Spawn, StartFailureNamesProgramAndCause) {
  TempDir tmp;
  fs::path plain = tmp.Write("notexec", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string cause;
  } cases[] = {
      {(tmp / "missing").string(), "no such file or directory"},
      {plain.string(), "permission denied"},
  };
  for (const Case& c : cases) {
    auto p = Spawn(so({c.program}));
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().message().find(c.program), std::string::npos) << p.error().message();
    EXPECT_NE(p.error().message().find(c.cause), std::string::npos) << p.error().message();
  }
  EXPECT_FALSE(Spawn(so({})).has_value());
}

// The time limit must bound the whole run: a hanging child, a child whose
// grandchild keeps the output pipe open, and a grandchild that left the
// group (which no kill reaches) all give back control at the limit.
TEST(Run, LimitKillsTheGroupAndClosesThePipe) {
  TempDir tmp;
  std::string sleep = tool("sleep");
  std::string setsid = tool("setsid");
  // "hang" uses exec, so "$$" stays the number of the sleep that is the direct child. In
  // "grandchild" the shell exits at once while sleep holds the pipe, so timedOut is true although
  // the status is 0. In "escaped" setsid moves sleep to a new session; the background job is no
  // group leader, so setsid need not fork and "$!" remains sleep's number.
  struct Case {
    std::string name;
    std::string body;
    std::string status;
    bool grandchildDies;
  } cases[] = {
      {"hang", "echo started\necho $$ > \"$1\"\nexec " + sleep + " 30\n", "signal: killed", true},
      {"grandchild", sleep + " 30 &\necho $! > \"$1\"\necho started\nexit 0\n", "exit status 0", true},
      {"escaped", setsid + " " + sleep + " 30 &\necho $! > \"$1\"\necho started\nexit 0\n", "exit status 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path s = script(tmp, c.name, c.body);
    fs::path pidFile = tmp / (c.name + ".pid");
    auto start = std::chrono::steady_clock::now();
    auto r = RunCaptured(ro({s.string(), pidFile.string()}, 300ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->timedOut);
    EXPECT_FALSE(r->Success());
    EXPECT_EQ(r->output, "started\n");
    EXPECT_EQ(r->status.String(), c.status);
    // Far below the 30 s the children would run.
    EXPECT_LT(took, 10s);
    pid_t pid = readPid(pidFile);
    // This also protects the kill below: kill with 0 would signal the test's own process group.
    ASSERT_GT(pid, 0);
    if (c.grandchildDies) {
      // The group kill is sent before RunCaptured returns, but a grandchild ends in its own time
      // and is not ours to reap, hence the poll.
      EXPECT_TRUE(testutil::WaitFor([&] { return gone(pid); }));
    } else {
      EXPECT_FALSE(gone(pid));
      kill(pid, SIGKILL);  // our own test child, out of the group's reach
    }
  }
}

TEST(Process, SignalWaitAndTryWait) {
  auto p = Spawn(so({tool("sleep"), "30"}));
  ASSERT_TRUE(p.has_value());
  Process& proc = **p;
  // sleep runs for 30 s, so neither an immediate check nor a 20 ms wait may report an end, and
  // neither may disturb the child for the Signal that follows.
  EXPECT_FALSE(proc.TryWait().has_value());
  EXPECT_FALSE(proc.WaitFor(20ms).has_value());
  ASSERT_TRUE(proc.Signal(SIGTERM).has_value());
  EXPECT_EQ(proc.Wait().String(), "signal: terminated");
  // The child can be reaped just once; the repeated calls must answer from the stored status.
  EXPECT_EQ(proc.Wait().String(), "signal: terminated");
  EXPECT_EQ(proc.TryWait()->String(), "signal: terminated");
  // Reaped: the pidfd refuses instead of hitting a process that reuses the PID.
  EXPECT_FALSE(proc.Signal(SIGTERM).has_value());
  EXPECT_FALSE(proc.Kill().has_value());
}

TEST(Process, KillEndsTheWholeGroup) {
  TempDir tmp;
  fs::path s = script(tmp, "tree", tool("sleep") + " 30 &\necho $! > \"$1\"\nwait\n");
  fs::path pidFile = tmp / "child.pid";
  auto p = Spawn(so({s.string(), pidFile.string()}));
  ASSERT_TRUE(p.has_value());
  // Waiting for the number ensures the grandchild exists before the kill; the script's closing
  // "wait" keeps the shell alive as group leader until then.
  pid_t grandchild = readPid(pidFile);
  ASSERT_TRUE((*p)->Kill().has_value());
  EXPECT_EQ((*p)->Wait().String(), "signal: killed");
  EXPECT_TRUE(testutil::WaitFor([&] { return gone(grandchild); }));

  // Dropping a handle that was never waited for ends its group too.
  fs::path pidFile2 = tmp / "child2.pid";
  pid_t leader = 0;
  {
    auto q = Spawn(so({s.string(), pidFile2.string()}));
    ASSERT_TRUE(q.has_value());
    leader = (*q)->Pid();
    grandchild = readPid(pidFile2);
  }
  // No poll here: the destructor reaps the leader before the block ends. The grandchild passes to
  // another parent, so its end is polled.
  EXPECT_TRUE(gone(leader));
  EXPECT_TRUE(testutil::WaitFor([&] { return gone(grandchild); }));

  // A disowned handle leaves its child running when it goes.
  pid_t kept = 0;
  {
    auto q = Spawn(so({tool("sleep"), "30"}));
    ASSERT_TRUE(q.has_value());
    kept = (*q)->Pid();
    (*q)->Disown();
  }
  EXPECT_FALSE(gone(kept));
  // After Disown no handle will collect the child, yet it is still a child of this process, so the
  // test must kill it and reap it itself.
  kill(kept, SIGKILL);
  waitpid(kept, nullptr, 0);
}

TEST(Process, WaitFromAnotherThreadWhileKilling) {
  auto p = Spawn(so({tool("sleep"), "30"}));
  ASSERT_TRUE(p.has_value());
  std::string seen;
  // Kill may come before or during Wait, and both orders must give the same status. If a blocked
  // Wait kept Kill out, sleep would finish by itself after 30 s and the text would be "exit status
  // 0".
  std::thread waiter([&] { seen = (*p)->Wait().String(); });
  ASSERT_TRUE((*p)->Kill().has_value());
  // The join comes before seen is read, since the other thread writes it without a lock.
  waiter.join();
  EXPECT_EQ(seen, "signal: killed");
}

TEST(LookPath, SearchesAbsoluteFoldersOfPath) {
  TempDir tmp;
  fs::path a = tmp / "a", b = tmp / "b";
  tmp.Write("a/tool", "not executable");
  script(tmp, "b/tool", "");
  script(tmp, "a/other", "");
  fs::path rel = fs::relative(tmp / "rel", fs::current_path());
  script(tmp, "rel/planted", "");
  // PATH holds a relative folder, an empty entry, then a and b. "planted" exists in the relative
  // folder alone, so finding it would mean that a non-absolute entry was searched.
  testutil::ScopedEnv path("PATH", rel.string() + "::" + a.string() + ":" + b.string());

  // "tool" is in both folders, but the copy in a is not executable, so the search must go on to b.
  // Given with its full path, that same file is refused, as a name with "/" has no fallback.
  struct Case {
    std::string name;
    std::string want;  // empty: not found
  } cases[] = {
      {"tool", (b / "tool").string()},
      {"other", (a / "other").string()},
      {"planted", ""},
      {"missing", ""},
      {(a / "other").string(), (a / "other").string()},
      {(a / "tool").string(), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = LookPath(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->string(), c.want);
    }
  }
  EXPECT_EQ(LookPath("missing").error().message(), "exec: \"missing\": executable file not found in $PATH");
}

TEST(Environment, WithEnvReplacesOrAppends) {
  using V = std::vector<std::string>;
  // Row three shows that duplicates collapse into a single entry. Row four shows that the name
  // must match up to the "=": SD_FFMPEG_PATHX merely begins with it and stays.
  struct Case {
    V env;
    V want;
  } cases[] = {
      {{"A=1", "SD_FFMPEG_PATH=/old", "B=2"}, {"A=1", "SD_FFMPEG_PATH=/new", "B=2"}},
      {{"A=1"}, {"A=1", "SD_FFMPEG_PATH=/new"}},
      {{"SD_FFMPEG_PATH=/a", "SD_FFMPEG_PATH=/b"}, {"SD_FFMPEG_PATH=/new"}},
      {{"SD_FFMPEG_PATHX=1"}, {"SD_FFMPEG_PATHX=1", "SD_FFMPEG_PATH=/new"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WithEnv(c.env, "SD_FFMPEG_PATH", "/new"), c.want);
  // The value contains "=" itself, so an entry cut at the wrong sign would not match.
  testutil::ScopedEnv e("VELK_PROCESS_TEST", "x=y");
  V env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "VELK_PROCESS_TEST=x=y"), env.end());
}

TEST(Ports, HeldPortIsNotFree) {
  testutil::HeldPort held;
  EXPECT_FALSE(PortFree(held.port()));
  EXPECT_FALSE(PortFree(0));
  // 70000 is above the highest port, 65535. Cut to 16 bits it would become 4464, a port that may
  // well be free, so the range has to be checked first.
  EXPECT_FALSE(PortFree(70000));
}

TEST(ProcessInfo, AProgramIsKnownByItsFileWhateverItsName) {
  testutil::TempDir dir;
  // Four names, two files: the symbolic link and the hard link lead to the inode that will run,
  // while a-copy has the same bytes in an inode of its own.
  fs::copy_file("/bin/sleep", dir / "sd-server-cuda");
  fs::create_symlink("sd-server-cuda", dir / "sd-server");
  fs::create_hard_link(dir / "sd-server-cuda", dir / "hard-link");
  fs::copy_file("/bin/sleep", dir / "a-copy");
  SpawnOptions so;
  so.argv = {(dir / "sd-server").string(), "30"};
  auto p = Spawn(so);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  int pid = (*p)->Pid();
  // The child was started through the link sd-server, but /proc/<pid>/exe names the resolved file.
  EXPECT_EQ(ProcessProgramName(pid), "sd-server-cuda");

  struct Case {
    fs::path program;
    bool runs;
  } cases[] = {
      {dir / "sd-server", true},
      {dir / "sd-server-cuda", true},
      {dir / "hard-link", true},
      {dir / "." / "sd-server", true},
      {dir / "a-copy", false},
      {dir / "missing", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(ProcessRunsFile(pid, c.program), c.runs);
  }
  EXPECT_FALSE(ProcessRunsFile(0, dir / "sd-server"));

  // Replaced after the start: the running file is gone, its path still tells.
  fs::remove(dir / "sd-server-cuda");
  fs::remove(dir / "hard-link");
  // The new file has the old path but another inode, as the running process still holds the first
  // one. The inode comparison therefore fails, and the match comes from the path: the " (deleted)"
  // mark is cut off and sd-server resolves to the same name.
  fs::copy_file("/bin/sleep", dir / "sd-server-cuda");
  EXPECT_TRUE(ProcessRunsFile(pid, dir / "sd-server"));
  EXPECT_FALSE(ProcessRunsFile(pid, dir / "a-copy"));
}

// listenOn opens a listener on 127.0.0.1:port with the socket option (0 for
// none); -1 when binding or listening fails.
int listenOn(int port, int option) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // The option counts when bind checks for conflicts, so it must be set before that call.
  if (option != 0) setsockopt(fd, SOL_SOCKET, option, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With address reuse a port can pass bind and still be refused by listen, so either failure
  // means the port is not to be had. On success the caller owns the descriptor and must close it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Ports, AReservedPortIsKeptForTheListenerItWasMeantFor) {
  auto r = ReservePort();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  int port = r->port();
  ASSERT_GT(port, 0);
  // The system hands the port to nobody else...
  EXPECT_EQ(listenOn(port, 0), -1);
  // ...but the servers of this system (SO_REUSEADDR) and the engine
  // (SO_REUSEPORT) take it while it is reserved.
  for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
    SCOPED_TRACE(option);
    int fd = listenOn(port, option);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(PortFree(port)) << "a listener holds it now";
    // Closed within the loop so that the next option meets the reservation alone, not the listener
    // of the previous round.
    close(fd);
  }
  auto same = ReservePort(port);
  ASSERT_TRUE(same.has_value()) << "a reservation does not keep out another one";
  EXPECT_EQ(same->port(), port);

  // This listener starts while both reservations exist; they are then replaced by empty ones,
  // which must leave its socket untouched.
  int fd = listenOn(port, SO_REUSEADDR);
  ASSERT_GE(fd, 0);
  *r = {};
  *same = {};
  EXPECT_FALSE(PortFree(port)) << "the listener keeps the port after the reservation ends";
  close(fd);
  EXPECT_FALSE(ReservePort(70000).has_value());
}

}  // namespace
}  // namespace platform
