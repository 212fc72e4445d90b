// The stand-ins must behave like the engine programs and tools they replace;
// these tests run them as child processes and check what later tests rely on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/codec.h"
#include "base/strings.h"
#include "fake_common.h"
#include "platform/ports.h"
#include "testutil/testutil.h"

// Runs the fake programs as real child processes and checks their exit status, console text, HTTP
// answers and output files. Spawn builds the environment, redirections and signal state and hands
// the child to a Proc, which polls for its end and reads the captured text back from files.
// StartServer adds a reserved port, a default model and a readiness wait, and returns a Server
// whose helpers send requests. A test's TempDir is both the child's working directory and the home
// of its captured output, so it is declared before the Proc or Server that uses it and outlives
// the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using fake::JSON;
using testing::HasSubstr;
using testing::Not;
using testutil::TempDir;
using testutil::WaitFor;
using namespace std::chrono_literals;

using EnvOverrides = std::map<std::string, std::string>;

// ---- child processes ---------------------------------------------------------

class Proc {
 public:
  // The pid must be a direct child of this process that no other code waits for, because waitpid
  // works on own children and hands out an exit status once. From here on the Proc is the one that
  // reaps it.
  Proc(pid_t pid, fs::path out, fs::path err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  // An ASSERT that fails returns from the test early, so the destructor has to end a child that
  // still runs. SIGKILL cannot be caught, so the blocking waitpid after it comes back and leaves
  // no zombie. Once the child is reaped both calls are skipped, since the system may have given
  // its pid to another process. Children of the child are not reached by this.
  ~Proc() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  // A copy would be a second owner of the same pid, and its destructor could signal a number that
  // is already reaped. Deleting the copy also leaves the class without a move, which is why Spawn
  // returns a unique_ptr.
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  // Each call reads the file again from its start, so a test can poll it while the child runs and
  // sees the text written so far.
  std::string Out() const { return testutil::ReadAll(out_); }
  std::string Err() const { return testutil::ReadAll(err_); }

  // Wait gives the wait status, or nullopt while the process still runs at the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s) {
    // The result of WaitFor is not needed, because poll leaves the outcome in reaped_. A timeout
    // does not touch the child: it keeps running and Wait may be called again. After the end,
    // further calls return the stored status at once.
    WaitFor([&] { return poll(); }, limit);
    return reaped_ ? std::optional<int>(status_) : std::nullopt;
  }
  // This reaps the child when it finds it ended, so the status is kept for a later Wait instead of
  // being lost.
  bool Running() { return !poll(); }

 private:
  bool poll() {
    // With WNOHANG waitpid gives 0 while the child runs, the pid once it has ended and -1 on an
    // error, so comparing with pid_ accepts just the real end. The test of reaped_ comes first
    // because a second waitpid on a reaped child would fail.
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  pid_t pid_;
  fs::path out_, err_;
  // This is the raw wait status, not an exit code; it means something once reaped_ is true and is
  // taken apart by ExitCode and Signal.
  int status_ = 0;
  bool reaped_ = false;
};

// The env entries replace inherited variables of the same name. ownGroup makes the child the
// leader of a new process group, so that it can be killed together with its own children. A
// stdoutFd stays the caller's to close, as Spawn gives the child a duplicate; Proc::Out is of no
// use in that case.
struct SpawnOptions {
  EnvOverrides env;
  bool ownGroup = false;
  int stdoutFd = -1;  // else standard output goes to a file
};

// Starts a program from the fakes folder and returns without waiting for it. The full program path
// becomes argv[0], so a child sees one word more than args holds. A failed start throws instead of
// returning a Proc, so callers need no null check.
std::unique_ptr<Proc> Spawn(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                            const SpawnOptions& opt = {}) {
  // The counter gives each run its own capture files, for example "sd-cli-1.out" and then
  // "sd-cli-2.out". Without it a second run of a program in the same folder would truncate the
  // output of the first.
  static int serial = 0;
  std::string tag = program + "-" + std::to_string(++serial);
  fs::path out = dir / (tag + ".out"), err = dir / (tag + ".err");
  // A clean environment: knobs of the developer's shell must not leak in.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // An inherited variable that the test overrides is left out here, since otherwise the name
    // would stand in the list twice and a lookup could find the old value. A FAKE_ knob therefore
    // reaches the child just when the test names it in opt.env.
    if (!base::StartsWith(name, "FAKE_") && opt.env.count(name) == 0) env.push_back(kv);
  }
  for (auto& [k, v] : opt.env)
    env.push_back(k + "=" + v);
  // These arrays hold pointers into the strings of env and words. They are filled after those
  // vectors are complete, because a growing vector moves its strings and would leave the pointers
  // dangling. Both vectors must live until posix_spawn has returned.
  std::vector<char*> envp, argv;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = (testutil::FakesDir() / program).string();
  std::vector<std::string> words = {path};
  words.insert(words.end(), args.begin(), args.end());
  for (auto& w : words)
    argv.push_back(w.data());
  // posix_spawn gets no lengths; it reads argv and envp up to a null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads standard input gets end of file at once instead of waiting on the terminal
  // of the test run.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opt.stdoutFd >= 0) {
    // The duplicate made by dup2 does not carry the close-on-exec flag. A pipe opened with
    // O_CLOEXEC thus reaches the child as descriptor 1, while the original descriptors close when
    // the program starts.
    posix_spawn_file_actions_adddup2(&fa, opt.stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the capture files are opened before the
  // folder changes. Afterwards relative arguments such as "model.safetensors" or "-o o.png" refer
  // to files in dir.
  posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across the start of a program. The empty mask and
  // the default actions keep the test runner's own settings out of the child; a child that
  // inherited an ignored SIGTERM, for example, would not end as SigtermEndsItMidGeneration
  // expects.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is what lets a test signal
    // the whole group with kill(-pid).
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno, so the message is made
  // from rc.
  if (rc != 0) throw std::runtime_error("spawn " + path + ": " + std::strerror(rc));
  return std::make_unique<Proc>(pid, out, err);
}

// A timeout and a death by signal both give -1, which no real exit status can be, so a comparison
// with 0 or 1 fails for a hanging or crashed child as well.
int ExitCode(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}
// Gives 0, which is no signal number, for a timeout and for a normal exit.
int Signal(std::optional<int> status) {
  return status && WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
}

// Reserve holds a free port for a fake that is told to listen on it.
platform::PortReservation Reserve() {
  // A failed reservation throws, so callers can use port() right away. They keep the result in a
  // variable for as long as the child needs the port; a discarded one would no longer hold it.
  auto r = platform::ReservePort();
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

bool Refused(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Just ECONNREFUSED counts, the answer when nothing listens on the port. A connection that
  // succeeds gives false, and so does any other error. errno is read before close, which may
  // change it.
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

std::string PNG(int w, int h) {
  return fake::EncodePNG(w, h, 1, "");
}

// The size -1 by -1 cannot belong to an image, so undecodable bytes fail a comparison with a real
// size. A test that expects a broken file compares with exactly this pair.
std::pair<int, int> PNGSize(const std::string& bytes) {
  int w = 0, h = 0;
  if (!fake::DecodePNG(bytes, w, h)) return {-1, -1};
  return {w, h};
}

// Text that is not base64 and bytes that are not a PNG give the same -1 pair.
std::pair<int, int> B64PNGSize(const std::string& b64) {
  auto bytes = base::Base64Decode(b64);
  return bytes ? PNGSize(*bytes) : std::pair{-1, -1};
}

// ---- a running sd-server -----------------------------------------------------

struct Server {
  std::unique_ptr<Proc> proc;
  platform::PortReservation reserved;
  int port = 0;

  // A new client for each call means that requests share no connection. A test can therefore ask
  // for a status while another thread still waits for its generation. The read timeout has to
  // cover a whole generation, since a synchronous answer comes after the work is done.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }
  // The body goes out unchanged, so tests can send malformed JSON on purpose. The result is false
  // when no HTTP answer arrived, and must be checked before it is dereferenced.
  httplib::Result PostJSON(const std::string& path, const std::string& body) const {
    return Client().Post(path, body, "application/json");
  }
  httplib::Result Cancel(const std::string& id) const {
    return Client().Post(("/sdcpp/v1/jobs/" + id + "/cancel"), "", "text/plain");
  }
  // No answer and any status but 200 give a null JSON value. Looking up a key in that temporary
  // gives null again rather than an exception, so a polling condition such as
  // GetJSON(path)["status"] == "generating" is simply false until the answer fits. A 200 answer
  // that is not JSON throws.
  JSON GetJSON(const std::string& path) const {
    auto r = Client().Get(path);
    return r && r->status == 200 ? JSON::parse(r->body) : JSON();
  }
};

// StartServer starts the fake on a free port and waits until it answers.
Server StartServer(const TempDir& dir, std::vector<std::string> args, const EnvOverrides& env = {},
                   const std::string& modelContent = "weights") {
  Server s;
  s.reserved = Reserve();
  s.port = s.reserved.port();
  if (std::find(args.begin(), args.end(), "-m") == args.end() &&
      std::find(args.begin(), args.end(), "--diffusion-model") == args.end()) {
    dir.Write("model.safetensors", modelContent);
    // The model goes to the front, which fixes the positions in argv: "-m" is word 1, its file
    // word 2 and the caller's first argument word 3. RecordFileLogsStartAndRequests checks these
    // positions. The content of the file matters too, as the tests pick a video model by writing
    // "FAKE-VIDEO" into it.
    args.insert(args.begin(), {"-m", "model.safetensors"});
  }
  args.insert(args.end(), {"--listen-port", std::to_string(s.port)});
  s.proc = Spawn(dir, "sd-server", args, {.env = env});
  // An early exit also ends the wait, so a child that dies at start-up is reported at once rather
  // than after the time limit. The lambda gives true in both cases, and the Running check below
  // tells them apart. A successful probe is an ordinary request and turns up in the record file.
  bool ready = WaitFor([&] {
    if (!s.proc->Running()) return true;
    auto r = s.Client().Get("/sdapi/v1/samplers");
    return r && r->status == 200;
  });
  // An ASSERT would need a function that returns void. With EXPECT the test is marked as failed
  // but goes on with the Server it gets, so the tests check their first answer themselves.
  EXPECT_TRUE(ready && s.proc->Running()) << "sd-server did not become ready:\n" << s.proc->Err();
  return s;
}

// Newline characters are counted, so a last line that is still being written does not count until
// it is complete.
size_t LineCount(const fs::path& file) {
  std::string text = testutil::ReadAll(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<JSON> RecordLines(const fs::path& file) {
  std::vector<JSON> out;
  for (auto& line : base::Split(testutil::ReadAll(file), "\n")) {
    // The text ends with a newline, so splitting leaves an empty last piece that must not reach
    // the parser. A line that is not complete JSON throws and fails the test.
    if (!line.empty()) out.push_back(JSON::parse(line));
  }
  return out;
}

// ---- command line ------------------------------------------------------------

struct ArgCase {
  std::string name;
  std::vector<std::string> args;
  int exit;  // expected exit status, or -1 for the abort signal
  std::string stderrHas;
  bool usage;  // usage text on standard output
};

TEST(FakeArgs, ErrorsExitLikeTheEngine) {
  TempDir dir;
  dir.Write("m.safetensors", "weights");
  const std::string m = "m.safetensors";
  const std::string unknown = "[ERROR] common.cpp:325  - error: unknown argument: ";
  // The -o and --listen-port flags belong to one program each and are added or left out below;
  // these cases hold for both. "--steps=20" is looked up as one whole word, which is why the error
  // names all of it and not just "--steps". The usage text follows errors in the form of the
  // command line, but not a bad value such as zero steps.
  std::vector<ArgCase> cases = {
      {"unknown flag", {"-m", m, "--bogus"}, 1, unknown + "--bogus\n", true},
      {"joined value", {"-m", m, "--steps=20"}, 1, unknown + "--steps=20\n", true},
      {"no tokenizer flag", {"-m", m, "--tokenizer", "t.json"}, 1, unknown + "--tokenizer\n", true},
      {"no sampler flag", {"-m", m, "--sampler", "euler"}, 1, unknown + "--sampler\n", true},
      {"version not first", {"-m", m, "--version"}, 1, unknown + "--version\n", true},
      {"missing value", {"-m", m, "--steps"}, 1, "error: invalid parameter for argument: --steps\n", true},
      {"no model", {"-p", "a cat"}, 1, "the following arguments are required: model_path/diffusion_model", true},
      {"zero steps", {"-m", m, "--steps", "0"}, 1, "[ERROR]", false},
      {"word for a number", {"-m", m, "-W", "abc"}, -1, "stoi", false},
      {"word for a float", {"-m", m, "--cfg-scale", "x"}, -1, "stof", false},
  };
  for (std::string prog : {"sd-server", "sd-cli"}) {
    std::vector<ArgCase> all = cases;
    if (prog == "sd-server") {
      all.push_back({"cli-only flag", {"-m", m, "-o", "x.png"}, 1, unknown + "-o\n", true});
      all.push_back({"port word", {"-m", m, "--listen-port", "abc"}, -1, "stoi", false});
    }
    for (auto& c : all) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto p = Spawn(dir, prog, c.args);
      auto st = p->Wait();
      // A number that does not parse must end the process by abort, so there is no exit status to
      // compare. Standard error then holds the name of the conversion that failed: stoi for a
      // whole number, stof for a float.
      if (c.exit < 0) {
        EXPECT_EQ(Signal(st), SIGABRT);
      } else {
        EXPECT_EQ(ExitCode(st), c.exit);
      }
      EXPECT_THAT(p->Err(), HasSubstr(c.stderrHas));
      if (c.usage) {
        EXPECT_TRUE(base::StartsWith(p->Out(), std::string(fake::kVersionLine) + "\n")) << p->Out();
      }
      EXPECT_THAT(p->Out(), Not(HasSubstr("listening on")));
    }
  }
}

TEST(FakeArgs, VersionAndHelpExitZero) {
  TempDir dir;
  for (std::string prog : {"sd-server", "sd-cli"}) {
    // The unknown argument after --version must not be looked at, as the version ends the run
    // first. In the test above --version stands behind -m and is itself the unknown argument.
    auto v = Spawn(dir, prog, {"--version", "--bogus"});
    EXPECT_EQ(ExitCode(v->Wait()), 0);
    EXPECT_EQ(v->Out(), std::string(fake::kVersionLine) + "\n");
    auto h = Spawn(dir, prog, {"-h"});
    EXPECT_EQ(ExitCode(h->Wait()), 0);
    EXPECT_TRUE(base::StartsWith(h->Out(), fake::kVersionLine));
  }
}

// ---- model loading -----------------------------------------------------------

struct LoadCase {
  std::string name;
  std::string flag;
  std::optional<std::string> content;  // nullopt: the file is missing
  std::vector<std::string> stdoutHas, stderrHas;
};

TEST(FakeModel, UnloadableModelsFailBeforeListening) {
  TempDir dir;
  const std::string p = "model.gguf";
  std::string q = "'" + p + "'";
  std::vector<LoadCase> cases = {
      {"missing checkpoint",
       "-m",
       std::nullopt,
       {"[INFO ] stable-diffusion.cpp:292  - loading model from " + q,
        "[WARN ] model_loader.cpp:254  - file " + p + " not found"},
       {"[ERROR] stable-diffusion.cpp:715  - init model loader from file failed: " + q,
        "[ERROR] stable-diffusion.cpp:905  - get sd version from file failed: " + q}},
      {"unknown format",
       "-m",
       "BAD bytes",
       {"[WARN ] model_loader.cpp:252  - unknown format " + p},
       {"init model loader from file failed: " + q}},
      {"checkpoint as diffusion model",
       "--diffusion-model",
       "FAKE-CHECKPOINT",
       {"loading diffusion model from " + q},
       {"[ERROR] stable-diffusion.cpp:905  - get sd version from file failed: ''"}},
      {"diffusion weights as checkpoint", "-m", "FAKE-DIFFUSION", {}, {"get sd version from file failed: " + q}},
      {"missing diffusion model",
       "--diffusion-model",
       std::nullopt,
       {"file " + p + " not found"},
       {"init model loader from file failed: " + q, "get sd version from file failed: ''"}},
  };
  for (auto& c : cases) {
    // The cases share one file name, so the file of the previous case has to go before a case that
    // needs it missing.
    fs::remove(dir / p);
    if (c.content) dir.Write(p, *c.content);
    for (std::string prog : {"sd-server", "sd-cli"}) {
      SCOPED_TRACE(prog + ": " + c.name);
      std::vector<std::string> args = {c.flag, p};
      if (prog == "sd-cli") args.insert(args.end(), {"-o", "out.png"});
      platform::PortReservation reserved = Reserve();
      if (prog == "sd-server") args.insert(args.end(), {"--listen-port", std::to_string(reserved.port())});
      auto proc = Spawn(dir, prog, args);
      EXPECT_EQ(ExitCode(proc->Wait()), 1);
      // The added newline ties the match to the end of the console line, so a message with extra
      // text behind it fails.
      for (auto& s : c.stdoutHas)
        EXPECT_THAT(proc->Out(), HasSubstr(s + "\n"));
      for (auto& s : c.stderrHas)
        EXPECT_THAT(proc->Err(), HasSubstr(s + "\n"));
      // The server reports the context failure as an error, the CLI as info.
      if (prog == "sd-server") {
        EXPECT_THAT(proc->Err(), HasSubstr("[ERROR] main.cpp:92   - new_sd_ctx_t failed\n"));
        EXPECT_THAT(proc->Out(), Not(HasSubstr("listening on")));
      } else {
        EXPECT_THAT(proc->Out(), HasSubstr("new_sd_ctx_t failed"));
        EXPECT_FALSE(fs::exists(dir / "out.png"));
      }
    }
  }
}

TEST(FakeModel, MissingComponentFileFails) {
  TempDir dir;
  dir.Write("main.gguf", "weights");
  // The main model loads without trouble here, so the exit must come from the --vae file.
  auto p = Spawn(dir, "sd-server", {"--diffusion-model", "main.gguf", "--vae", "nowhere.safetensors"});
  EXPECT_EQ(ExitCode(p->Wait()), 1);
  EXPECT_THAT(p->Out(), HasSubstr("loading vae from 'nowhere.safetensors'"));
  EXPECT_THAT(p->Err(), HasSubstr("init model loader from file failed: 'nowhere.safetensors'"));
}

// ---- start-up ----------------------------------------------------------------

TEST(FakeServer, ListensOnlyAfterTheLoadingDelay) {
  TempDir dir;
  auto t0 = std::chrono::steady_clock::now();
  Server s = StartServer(dir, {}, {{"FAKE_SD_READY_DELAY_MS", "400"}});
  // Just the lower bound is checked. The clock starts before the spawn, so the time includes more
  // than the 400 ms delay, and an upper bound would fail on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  std::string out = s.proc->Out();
  std::string listening = "[INFO ] main.cpp:148  - listening on: http://127.0.0.1:" + std::to_string(s.port) + "\n";
  ASSERT_THAT(out, HasSubstr(listening));
  // The start-up lines come before the listening line.
  for (std::string line : {"loading model from 'model.safetensors'", "Version: SD 1.x \n",
                           "using VAE for encoding / decoding", "running in eps-prediction mode"}) {
    // For a missing line find gives npos, the largest size_t, so this comparison also fails when a
    // line was not printed at all.
    EXPECT_LT(out.find(line), out.find(listening)) << line;
  }
}

TEST(FakeServer, NeverReadyRefusesConnections) {
  TempDir dir;
  dir.Write("model.safetensors", "weights");
  platform::PortReservation reserved = Reserve();
  int port = reserved.port();
  auto p = Spawn(dir, "sd-server", {"-m", "model.safetensors", "--listen-port", std::to_string(port)},
                 {.env = {{"FAKE_SD_NEVER_READY", "1"}}});
  // Waiting for the "running in" line shows that the model has been loaded. Without the wait a
  // refused connection could just mean that the child had not come that far.
  ASSERT_TRUE(WaitFor([&] { return p->Out().find("running in") != std::string::npos; }));
  EXPECT_TRUE(Refused(port));
  EXPECT_TRUE(p->Running());
  EXPECT_THAT(p->Out(), Not(HasSubstr("listening on")));
}

TEST(FakeServer, PortHeldByAnotherProgramEndsQuietlyWithZero) {
  TempDir dir;
  dir.Write("model.safetensors", "weights");
  testutil::HeldPort held;
  auto p = Spawn(dir, "sd-server", {"-m", "model.safetensors", "--listen-port", std::to_string(held.port())});
  EXPECT_EQ(ExitCode(p->Wait()), 0);
  EXPECT_EQ(p->Err(), "");
  // The listening line appears even though the port is taken and the process ends with status 0
  // and no error text. The line is thus no proof of a working server, and StartServer waits for an
  // HTTP answer instead.
  EXPECT_THAT(p->Out(), HasSubstr("listening on"));
}

TEST(FakeServer, ExitAtStartKnob) {
  TempDir dir;
  dir.Write("model.safetensors", "weights");
  auto p = Spawn(dir, "sd-server", {"-m", "model.safetensors"}, {.env = {{"FAKE_SD_EXIT_AT_START", "3"}}});
  EXPECT_EQ(ExitCode(p->Wait()), 3);
  EXPECT_THAT(p->Err(), HasSubstr("[ERROR]"));
}

// ---- synchronous generation ----------------------------------------------------

TEST(FakeServer, Txt2ImgAnswersAlignedPNGs) {
  TempDir dir;
  Server s = StartServer(dir, {});
  // With the default multiple of 64 a width of 60 goes up to 64 and a height of 100 to 128. The
  // images have the aligned size, while "info" keeps the size that was asked for. The batch of 3
  // counts up from seed 5, which gives 5, 6 and 7.
  std::string body = R"({"prompt":"a cat","width":60,"height":100,"steps":2,"seed":5,"batch_size":3})";
  auto r = s.PostJSON("/sdapi/v1/txt2img", body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  JSON j = JSON::parse(r->body);
  ASSERT_EQ(j["images"].size(), 3u);
  for (auto& img : j["images"])
    EXPECT_EQ(B64PNGSize(img.get<std::string>()), std::pair(64, 128));
  // "info" is a string that holds JSON text, not an object, so it has to be parsed a second time.
  ASSERT_TRUE(j["info"].is_string());
  JSON info = JSON::parse(j["info"].get<std::string>());
  EXPECT_EQ(info["seed"], 5);
  EXPECT_EQ(info["width"], 60);
  EXPECT_EQ(info["height"], 100);
  EXPECT_EQ(info["all_seeds"], JSON::parse("[5,6,7]"));
  EXPECT_EQ(j["parameters"], JSON::parse(body));
  EXPECT_THAT(s.proc->Out(),
              HasSubstr("[WARN ] stable-diffusion.cpp:4154 - align generation request up 60x100 to 64x128 "
                        "(multiple=64)\n"));
}

TEST(FakeServer, MultipleKnobChangesTheAlignment) {
  TempDir dir;
  Server s = StartServer(dir, {}, {{"FAKE_SD_MULTIPLE", "16"}});
  auto r = s.PostJSON("/sdapi/v1/txt2img", R"({"prompt":"x","width":60,"height":100,"steps":1})");
  ASSERT_TRUE(r);
  // In steps of 16 the width 60 still goes up to 64, but the height 100 goes up to 7 * 16 = 112
  // instead of 128.
  EXPECT_EQ(B64PNGSize(JSON::parse(r->body)["images"][0].get<std::string>()), std::pair(64, 112));
}

struct CheckCase {
  std::string route, body;
  int status;
  std::string error;  // the "error" member, "" when the answer is 200
};

TEST(FakeServer, GenerationChecksInTheEnginesOrder) {
  TempDir dir;
  Server s = StartServer(dir, {});
  // Several bodies break two rules at once to pin down which check comes first. {"width":-5} has
  // no prompt either, yet the size is reported. A malformed body sent to vid_gen gets the answer
  // about the model, so that check precedes the parsing, while an empty body is found even
  // earlier. Malformed JSON gives 500 on the /sdapi and /v1 routes but 400 on /sdcpp.
  std::vector<CheckCase> cases = {
      {"/sdapi/v1/txt2img", "", 400, "empty body"},
      {"/sdapi/v1/txt2img", "{}", 400, "prompt required"},
      {"/sdapi/v1/txt2img", "{bad", 500, "server_error"},
      {"/sdapi/v1/txt2img", R"({"width":"wide","prompt":"x"})", 500, "server_error"},
      {"/sdapi/v1/txt2img", R"({"prompt":"x","width":0})", 400, "width and height must be positive"},
      {"/sdapi/v1/txt2img", R"({"width":-5})", 400, "width and height must be positive"},
      {"/sdapi/v1/txt2img", R"({"prompt":"x","lora":[{"multiplier":1}]})", 400, "lora.path required"},
      {"/sdapi/v1/txt2img", R"({"prompt":"x","lora":[{"path":"a.safetensors"}]})", 400,
       "invalid lora path: a.safetensors"},
      {"/sdapi/v1/txt2img", R"({"prompt":"x","cfg_scale":-1})", 400, "invalid params"},
      {"/sdapi/v1/txt2img", R"({"prompt":"x <sd_cpp_extra_args>{oops</sd_cpp_extra_args>"})", 400,
       "invalid sd_cpp_extra_args"},
      {"/sdapi/v1/img2img", R"({"prompt":"x","steps":1,"init_images":["not base64!"]})", 200, ""},
      {"/v1/images/generations", "", 400, "empty body"},
      {"/v1/images/generations", "[1", 500, "server_error"},
      {"/v1/images/generations", R"({"n":2})", 400, "prompt required"},
      {"/v1/images/generations", R"({"prompt":"x","output_format":"gif"})", 400,
       "invalid output_format, must be one of [png, jpeg, webp]"},
      {"/sdcpp/v1/img_gen", "", 400, "empty body"},
      {"/sdcpp/v1/img_gen", "{bad", 400, "invalid json"},
      {"/sdcpp/v1/img_gen", R"({"prompt":"x","output_format":"bmp"})", 400,
       "invalid output_format, must be one of [png, jpeg, webp]"},
      {"/sdcpp/v1/img_gen", R"({"prompt":"x","strength":1.5})", 400, "invalid generation parameters"},
      {"/sdcpp/v1/vid_gen", "", 400, "empty body"},
      {"/sdcpp/v1/vid_gen", "{bad", 400, "loaded model does not support vid_gen"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto r = s.PostJSON(c.route, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    JSON j = JSON::parse(r->body);
    if (c.status == 200) {
      EXPECT_EQ(j["images"].size(), 1u);
    } else {
      EXPECT_EQ(j["error"], c.error);
      // These two errors carry a "message" member whose text is left open here; every other error
      // in the table is an object with the single member "error".
      bool withMessage = c.error == "server_error" || c.error == "invalid json";
      EXPECT_EQ(j.size(), withMessage ? 2u : 1u) << r->body;
      EXPECT_EQ(j.contains("message"), withMessage);
    }
  }
  // An undecodable init image is only an error line.
  EXPECT_THAT(s.proc->Err(), HasSubstr("[ERROR] media_io.cpp:538  - load image from 'memory' failed\n"));
}

TEST(FakeServer, ClampsAndDefaults) {
  TempDir dir;
  Server s = StartServer(dir, {"-W", "256", "-H", "128", "-s", "7"});
  // txt2img ignores the server's size; batch and steps are clamped.
  auto r = s.PostJSON("/sdapi/v1/txt2img", R"({"prompt":"x","batch_size":20,"steps":500,"seed":1})");
  ASSERT_TRUE(r);
  JSON j = JSON::parse(r->body);
  // The batch of 20 is cut to 8 images and the 500 steps to 100. The size is 512 by 512 even
  // though the server was started with 256 by 128.
  EXPECT_EQ(j["images"].size(), 8u);
  EXPECT_EQ(B64PNGSize(j["images"][0].get<std::string>()), std::pair(512, 512));
  EXPECT_EQ(JSON::parse(j["info"].get<std::string>())["steps"], 100);
  // img2img takes the init image's size.
  std::string init = base::Base64Encode(PNG(96, 64));
  // The braces build the JSON: pairs that start with a string become the members of an object,
  // while {init}, a list with one string, becomes an array. The 96x64 image is aligned to 128x64.
  r = s.PostJSON("/sdapi/v1/img2img", JSON{{"prompt", "x"}, {"steps", 1}, {"init_images", {init}}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(B64PNGSize(JSON::parse(r->body)["images"][0].get<std::string>()), std::pair(128, 64));
  // The OpenAI route uses the server's size and seed, or the request's size.
  r = s.PostJSON("/v1/images/generations", R"({"prompt":"x","n":2})");
  ASSERT_TRUE(r);
  j = JSON::parse(r->body);
  EXPECT_EQ(j["output_format"], "png");
  ASSERT_EQ(j["data"].size(), 2u);
  EXPECT_EQ(B64PNGSize(j["data"][0]["b64_json"].get<std::string>()), std::pair(256, 128));
  r = s.PostJSON("/v1/images/generations", R"({"prompt":"x","size":"100x60"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(B64PNGSize(JSON::parse(r->body)["data"][0]["b64_json"].get<std::string>()), std::pair(128, 64));
  EXPECT_THAT(s.proc->Out(), HasSubstr("generating image: 1/1 - seed 7\n"));
}

TEST(FakeServer, EditsTakeMultipartForms) {
  TempDir dir;
  Server s = StartServer(dir, {});
  auto r = s.PostJSON("/v1/images/edits", R"({"prompt":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(JSON::parse(r->body)["error"], "Content-Type must be multipart/form-data");
  // The four values of an item are the field name, the content, the file name and the content
  // type. A plain text field leaves the last two empty.
  httplib::MultipartFormDataItems noImage = {{"prompt", "make it blue", "", ""}};
  r = s.Client().Post("/v1/images/edits", noImage);
  ASSERT_TRUE(r);
  EXPECT_EQ(JSON::parse(r->body)["error"], "at least one image[] required");
  httplib::MultipartFormDataItems form = {{"prompt", "make it blue", "", ""},
                                          {"image[]", PNG(96, 64), "a.png", "image/png"},
                                          {"image[]", PNG(32, 32), "b.png", "image/png"}};
  r = s.Client().Post("/v1/images/edits", form);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The size comes from the first image, as 96x64 aligns to 128x64; the second one, 32x32, would
  // have given 64x64.
  EXPECT_EQ(B64PNGSize(JSON::parse(r->body)["data"][0]["b64_json"].get<std::string>()), std::pair(128, 64));
  EXPECT_THAT(s.proc->Out(), HasSubstr("EDIT mode\n"));
  form[0].content = "";
  r = s.Client().Post("/v1/images/edits", form);
  ASSERT_TRUE(r);
  EXPECT_EQ(JSON::parse(r->body)["error"], "prompt required");
}

TEST(FakeServer, RoutesCorsAndUnknownPaths) {
  TempDir dir;
  Server s = StartServer(dir, {});
  auto c = s.Client();
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Stable Diffusion Server is running");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  // An unknown path still gets the CORS headers. With an Origin header the answer repeats that
  // origin and allows credentials, because browsers do not accept "*" together with credentials;
  // without one, as in the request above, it is "*".
  r = c.Get("/sdapi/v1/progress", {{"Origin", "http://localhost:3000"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
  r = c.Options("/sdapi/v1/txt2img");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(s.GetJSON("/sdapi/v1/samplers")[0],
            JSON::parse(R"({"aliases":["default"],"name":"default","options":{}})"));
  EXPECT_EQ(s.GetJSON("/sdapi/v1/options")["sd_model_checkpoint"], "model");
  EXPECT_EQ(s.GetJSON("/sdapi/v1/sd-models")[0]["model_name"], "model");
  EXPECT_EQ(s.GetJSON("/sdapi/v1/loras"), JSON::array());
  EXPECT_EQ(s.GetJSON("/v1/models")["data"][0]["id"], "sd-cpp-local");
  JSON caps = s.GetJSON("/sdcpp/v1/capabilities");
  EXPECT_EQ(caps["supported_modes"], JSON::parse(R"(["img_gen"])"));
  EXPECT_EQ(caps["features"]["cancel_generating"], false);
  EXPECT_EQ(caps["limits"]["max_queue_size"], 64);
}

TEST(FakeServer, ConsoleShowsMilestonesAndBars) {
  TempDir dir;
  Server s = StartServer(dir, {});
  ASSERT_TRUE(s.PostJSON("/sdapi/v1/txt2img", R"({"prompt":"x","steps":2,"seed":3})"));
  std::string first = s.proc->Out();
  ASSERT_TRUE(s.PostJSON("/sdapi/v1/txt2img", R"({"prompt":"x","steps":2,"seed":3})"));
  // The capture file just grows, so cutting off the length of the first reading leaves the text of
  // the second generation. This needs the server to have written its lines by the time it answers.
  std::string second = s.proc->Out().substr(first.size());
  for (std::string line :
       {"generate_image 512x512\n", "sampling using Euler A method\n", "get_learned_condition completed, taking ",
        "generating image: 1/1 - seed 3\n", "\r  |=========================>                        | 1/2 - ",
        "\r  |==================================================| 2/2 - ", "decoding 1 latents\n",
        "latent 1 decoded, taking ", "decode_first_stage completed, taking ", "generate_image completed in "}) {
    EXPECT_THAT(first, HasSubstr(line));
    EXPECT_THAT(second, HasSubstr(line));
  }
  // The last bar ends with a newline. The bar of step 1 has none and is followed by the carriage
  // return that starts the next bar, so on a terminal the bars overwrite each other.
  EXPECT_THAT(first, testing::ContainsRegex("\\| 2/2 - [0-9]+\\.[0-9][0-9]it/s\033\\[K\n"));
  EXPECT_THAT(first, testing::ContainsRegex("\\| 1/2 - [0-9.]+it/s\033\\[K\r"));
  // The weights are read at the first generation only.
  EXPECT_THAT(first, HasSubstr("#|"));
  EXPECT_THAT(first, HasSubstr("loading tensors completed"));
  EXPECT_THAT(second, Not(HasSubstr("#")));
}

TEST(FakeBar, MatchesTheEngineSamples) {
  // The bar is 50 cells wide. Step 1 of 2 fills 25 of them, and the arrow takes the next cell.
  // Step 7 of 196 is 1.79 cells and shows 2, and step 99 of 100 is 49.5 cells and shows 50, so the
  // fraction is not cut off. The newline depends on the step being the last, not on a full bar:
  // 99/100 has none.
  EXPECT_EQ(fake::Bar(1, 2, '=', true, "4.37it/s"),
            "\r  |=========================>                        | 1/2 - 4.37it/s\033[K");
  EXPECT_EQ(fake::Bar(2, 2, '=', true, "69.53it/s"),
            "\r  |==================================================| 2/2 - 69.53it/s\033[K\n");
  EXPECT_EQ(fake::Bar(7, 196, '#', false, "2.93MB/s"),
            "\r  |##                                                | 7/196 - 2.93MB/s\033[K");
  // No arrow in the last cell.
  EXPECT_EQ(fake::Bar(99, 100, '=', true, "1.00s/it"), "\r  |" + std::string(50, '=') + "| 99/100 - 1.00s/it\033[K");
}

// ---- jobs --------------------------------------------------------------------

TEST(FakeServer, JobQueueCancelAndLimits) {
  TempDir dir;
  // The first job keeps generating for the whole test.
  Server s = StartServer(dir, {}, {{"FAKE_SD_DELAY_MS", "600000"}});
  // The lambda returns a value and so cannot use ASSERT. When no answer came it gives status 0 and
  // null JSON, which the callers' checks then reject.
  auto submit = [&] {
    auto r = s.PostJSON("/sdcpp/v1/img_gen", R"({"prompt":"x","sample_params":{"sample_steps":2}})");
    EXPECT_TRUE(r);
    return r ? std::pair(r->status, JSON::parse(r->body)) : std::pair(0, JSON());
  };
  auto [statusA, a] = submit();
  EXPECT_EQ(statusA, 202);
  EXPECT_EQ(a["status"], "queued");
  EXPECT_EQ(a["kind"], "img_gen");
  std::string idA = a["id"];
  EXPECT_THAT(idA, testing::MatchesRegex("job_[0-9a-f]{8}_[0-9a-f]{8}"));
  EXPECT_EQ(a["poll_url"], "/sdcpp/v1/jobs/" + idA);
  // The second job must not be sent before the first has left the queue, otherwise its position
  // would not be 1. The answer to the submit still says "queued", so the change has to be polled
  // for.
  ASSERT_TRUE(WaitFor([&] { return s.GetJSON("/sdcpp/v1/jobs/" + idA)["status"] == "generating"; }));
  JSON ga = s.GetJSON("/sdcpp/v1/jobs/" + idA);
  EXPECT_EQ(ga["queue_position"], 0);
  EXPECT_TRUE(ga["started"].is_number());
  EXPECT_TRUE(ga["result"].is_null());

  auto [statusB, b] = submit();
  std::string idB = b["id"];
  JSON gb = s.GetJSON("/sdcpp/v1/jobs/" + idB);
  EXPECT_EQ(gb["status"], "queued");
  // The running job has position 0, and the first one that waits has position 1.
  EXPECT_EQ(gb["queue_position"], 1);
  EXPECT_TRUE(gb["started"].is_null());
  EXPECT_TRUE(gb["error"].is_null());

  auto cancelA = s.Cancel(idA);
  ASSERT_TRUE(cancelA);
  EXPECT_EQ(cancelA->status, 409);
  EXPECT_EQ(JSON::parse(cancelA->body)["error"], "job is currently generating and cannot be interrupted yet");
  auto cancelB = s.Cancel(idB);
  ASSERT_TRUE(cancelB);
  EXPECT_EQ(cancelB->status, 200);
  JSON cb = JSON::parse(cancelB->body);
  EXPECT_EQ(cb["status"], "cancelled");
  EXPECT_EQ(cb["error"], JSON::parse(R"({"code":"cancelled","message":"job cancelled by client"})"));

  auto missing = s.Client().Get("/sdcpp/v1/jobs/job_00000000_00000000");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(JSON::parse(missing->body)["error"], "job not found");
  // An id with a dot does not count as a job id at all, so the answer is the empty 404 of an
  // unknown path. The well-formed but unknown id above gets a JSON error.
  auto badID = s.Client().Get("/sdcpp/v1/jobs/a.b");
  ASSERT_TRUE(badID);
  EXPECT_EQ(badID->status, 404);
  EXPECT_EQ(badID->body, "");

  // 64 jobs may wait; the next one is refused.
  for (int i = 0; i < 64; i++)
    EXPECT_EQ(submit().first, 202);
  // The 64 submits before this were all accepted, so neither the running job nor the cancelled
  // second job may take up a place in the queue. If one of them did, the refusal would come a job
  // too early.
  auto [statusFull, full] = submit();
  EXPECT_EQ(statusFull, 429);
  EXPECT_EQ(full["error"], "job queue is full");
  EXPECT_EQ(s.GetJSON("/sdcpp/v1/jobs/" + idA)["status"], "generating");
}

TEST(FakeServer, JobsCompleteFailAndExpire) {
  TempDir dir;
  // A finished job can be read for 1500 ms and then answers 410 for another 500 ms before it is
  // forgotten. The checks of the result must fit into the first span, and the polling below must
  // be quick enough to hit the second.
  Server s = StartServer(dir, {}, {{"FAKE_SD_JOB_KEEP_MS", "1500"}, {"FAKE_SD_JOB_EXPIRED_MS", "500"}});
  auto r = s.PostJSON("/sdcpp/v1/img_gen", R"({"prompt":"x","width":100,"height":60,"batch_count":2,
      "sample_params":{"sample_steps":1}})");
  ASSERT_TRUE(r);
  std::string id = JSON::parse(r->body)["id"];
  JSON job;
  ASSERT_TRUE(WaitFor([&] {
    job = s.GetJSON("/sdcpp/v1/jobs/" + id);
    return job["status"] == "completed";
  }));
  EXPECT_EQ(job["result"]["output_format"], "png");
  ASSERT_EQ(job["result"]["images"].size(), 2u);
  EXPECT_EQ(job["result"]["images"][1]["index"], 1);
  EXPECT_EQ(B64PNGSize(job["result"]["images"][0]["b64_json"].get<std::string>()), std::pair(128, 64));
  EXPECT_TRUE(job["completed"].is_number());
  EXPECT_TRUE(job["error"].is_null());
  // Cancelling a completed job is no error: the answer is 200 and the job stays "completed".
  auto cancel = s.Cancel(id);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(JSON::parse(cancel->body)["status"], "completed");
  // Kept for a while, then "expired", then unknown.
  auto status = [&] {
    // A request without an answer gives 0, which matches neither 410 nor 404, so the polling goes
    // on.
    auto g = s.Client().Get(("/sdcpp/v1/jobs/" + id));
    return g ? g->status : 0;
  };
  ASSERT_TRUE(WaitFor([&] { return status() == 410; }));
  EXPECT_EQ(JSON::parse(s.Client().Get(("/sdcpp/v1/jobs/" + id))->body)["error"], "job expired");
  ASSERT_TRUE(WaitFor([&] { return status() == 404; }));
}

TEST(FakeServer, FailedJobsCarryTheEnginesError) {
  TempDir dir;
  Server s = StartServer(dir, {}, {{"FAKE_SD_JOB_FAIL", "1"}});
  auto r = s.PostJSON("/sdcpp/v1/img_gen", R"({"prompt":"x","sample_params":{"sample_steps":1}})");
  ASSERT_TRUE(r);
  std::string id = JSON::parse(r->body)["id"];
  JSON job;
  ASSERT_TRUE(WaitFor([&] {
    job = s.GetJSON("/sdcpp/v1/jobs/" + id);
    return job["status"] == "failed";
  }));
  EXPECT_EQ(job["error"],
            JSON::parse(R"({"code":"generation_failed","message":"generate_image returned no results"})"));
  EXPECT_TRUE(job["result"].is_null());
}

JSON RunVideoJob(const Server& s, const std::string& body) {
  auto r = s.PostJSON("/sdcpp/v1/vid_gen", body);
  EXPECT_TRUE(r);
  if (!r) return JSON();
  EXPECT_EQ(r->status, 202) << r->body;
  std::string id = JSON::parse(r->body)["id"];
  JSON job;
  // The lambda writes to job by reference, so the function returns the last state that was read.
  // After a timeout that is an unfinished job, and the failed EXPECT marks the test.
  EXPECT_TRUE(WaitFor([&] {
    job = s.GetJSON("/sdcpp/v1/jobs/" + id);
    return job["status"] == "completed";
  }));
  return job;
}

TEST(FakeServer, VideoModelMakesWebMAndRefusesImages) {
  TempDir dir;
  Server s = StartServer(dir, {}, {}, "FAKE-VIDEO weights");
  for (std::string route : {"/sdapi/v1/txt2img", "/v1/images/generations", "/sdcpp/v1/img_gen"}) {
    auto r = s.PostJSON(route, R"({"prompt":"x"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(JSON::parse(r->body)["error"], "loaded model does not support img_gen") << route;
  }
  EXPECT_EQ(s.GetJSON("/sdcpp/v1/capabilities")["supported_modes"], JSON::parse(R"(["vid_gen"])"));
  JSON job = RunVideoJob(s, R"({"prompt":"x","video_frames":20,"fps":8,"sample_params":{"sample_steps":1}})");
  JSON res = job["result"];
  EXPECT_EQ(res["mime_type"], "video/webm");
  EXPECT_EQ(res["output_format"], "webm");
  EXPECT_EQ(res["fps"], 8);
  EXPECT_EQ(res["frame_count"], 20);
  auto webm = base::Base64Decode(res["b64_json"].get<std::string>());
  ASSERT_TRUE(webm);
  EXPECT_EQ(webm->substr(0, 4), "\x1A\x45\xDF\xA3");
  // Without video_frames and fps the job must report 33 frames at 16 frames a second, which shows
  // that the 20 and 8 above came from the request.
  JSON defaults = RunVideoJob(s, R"({"prompt":"x","sample_params":{"sample_steps":1}})");
  EXPECT_EQ(defaults["result"]["fps"], 16);
  EXPECT_EQ(defaults["result"]["frame_count"], 33);
  EXPECT_THAT(s.proc->Out(), HasSubstr("generate_video 512x512x20\n"));

  // Real tools read the container frame by frame.
  if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed (scripts/ installs it)";
  fs::path file = dir.Write("v.webm", *webm);
  // The path stands in single quotes because popen passes the text to a shell. With -count_frames
  // ffprobe decodes the stream and counts what it gets, so nb_read_frames does not rest on a
  // number stored in the file.
  std::string cmd =
      "/usr/bin/ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,nb_read_frames -of csv=p=0 '" +
      file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  // pclose gives the wait status of the shell, and 0 stands for a normal exit with status 0. It
  // must follow the read, as it closes the pipe.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(std::string(buf, n), "vp9,20\n");
}

TEST(FakeServer, VideoFileKnobAndImageModelRefusal) {
  TempDir dir;
  // The length is given explicitly: 4 bytes from the escapes and 12 for the text with its leading
  // space make 16.
  fs::path video = dir.Write("given.webm", std::string("\x1A\x45\xDF\xA3 given bytes", 16));
  Server s = StartServer(dir, {}, {{"FAKE_SD_VIDEO_FILE", video.string()}}, "FAKE-VIDEO");
  JSON job = RunVideoJob(s, R"({"prompt":"x","output_format":"avi","sample_params":{"sample_steps":1}})");
  // The bytes of the knob's file must arrive unchanged. Asking for "avi" changes the reported type
  // but converts nothing.
  EXPECT_EQ(base::Base64Decode(job["result"]["b64_json"].get<std::string>()), testutil::ReadAll(video));
  EXPECT_EQ(job["result"]["mime_type"], "video/x-msvideo");

  TempDir imageDir;
  Server img = StartServer(imageDir, {});
  auto r = img.PostJSON("/sdcpp/v1/vid_gen", R"({"prompt":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"loaded model does not support vid_gen"})");
}

// ---- record file and failure knobs ---------------------------------------------

TEST(FakeServer, RecordFileLogsStartAndRequests) {
  TempDir dir;
  fs::path rec = dir / "record.jsonl";
  Server s = StartServer(dir, {"--diffusion-fa"}, {{"FAKE_SD_RECORD", rec.string()}, {"SD_FFMPEG_PATH", "/opt/ff"}});
  std::string big(70 * 1024, 'x');
  ASSERT_TRUE(s.Client().Post("/nowhere", big, "text/plain"));
  // The form is put together by hand so that its exact bytes are known and can be hashed below.
  // The client's own multipart helper would choose a boundary that the test does not know.
  std::string boundary = "fakeBoundary7";
  std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nblue\r\n--" +
                     boundary + "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"a.png\"\r\n" +
                     "Content-Type: image/png\r\n\r\n" + PNG(8, 8) + "\r\n--" + boundary + "--\r\n";
  auto edit = s.Client().Post("/v1/images/edits", form, ("multipart/form-data; boundary=" + boundary));
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->status, 200) << edit->body;

  auto lines = RecordLines(rec);
  // The number of readiness probes is not fixed. The start event and the first probe are therefore
  // taken from the front, and the two posts from the back.
  ASSERT_GE(lines.size(), 3u);
  JSON start = lines[0];
  EXPECT_EQ(start["event"], "start");
  EXPECT_EQ(start["pid"], s.proc->pid());
  EXPECT_EQ(start["argv"][1], "-m");
  EXPECT_EQ(start["argv"][3], "--diffusion-fa");
  EXPECT_EQ(start["env"]["SD_FFMPEG_PATH"], "/opt/ff");
  EXPECT_EQ(start["env"]["FAKE_SD_RECORD"], rec.string());
  JSON get = lines[1];
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["path"], "/sdapi/v1/samplers");
  JSON bigReq = lines[lines.size() - 2];
  EXPECT_EQ(bigReq["path"], "/nowhere");
  // 70 KiB is over the 64 KiB limit for recorded bodies, so the hash stands in place of the text,
  // while body_len still gives the full length.
  EXPECT_EQ(bigReq["body"], "sha256:" + base::Sha256Hex(big));
  EXPECT_EQ(bigReq["body_len"], big.size());
  // The multipart body is recorded byte for byte.
  JSON editReq = lines.back();
  EXPECT_EQ(editReq["content_type"], "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(editReq["body_sha256"], base::Sha256Hex(form));
  EXPECT_EQ(editReq["body_len"], form.size());
}

TEST(FakeServer, ErrorKnobsReplaceGenerationAnswers) {
  TempDir dir;
  Server s = StartServer(dir, {}, {{"FAKE_SD_ERROR_STATUS", "503"}, {"FAKE_SD_ERROR_BODY", R"({"error":"busy"})"}});
  for (std::string route : {"/sdapi/v1/txt2img", "/v1/images/generations", "/sdcpp/v1/img_gen"}) {
    auto r = s.PostJSON(route, R"({"prompt":"x"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"error":"busy"})");
  }
  // Routes that do not generate stay as they are. StartServer depends on this too, since its probe
  // waits for a 200 from the samplers route.
  EXPECT_EQ(s.GetJSON("/sdapi/v1/options")["samples_format"], "png");
}

TEST(FakeServer, ExitAfterAnsweringKnob) {
  TempDir dir;
  // Just generations may count towards the 2. If the readiness probe counted as well, the process
  // would be gone before the second request of the loop.
  Server s = StartServer(dir, {}, {{"FAKE_SD_EXIT_AFTER", "2"}});
  for (int i = 0; i < 2; i++) {
    auto r = s.PostJSON("/sdapi/v1/txt2img", R"({"prompt":"x","steps":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(ExitCode(s.proc->Wait()), 1);
}

TEST(FakeServer, CrashRouteKillsTheProcess) {
  TempDir dir;
  Server s = StartServer(dir, {}, {{"FAKE_SD_CRASH_ROUTE", "/sdapi/v1/txt2img"}});
  auto r = s.PostJSON("/sdapi/v1/txt2img", R"({"prompt":"x"})");
  // The process dies before it answers, so the client gets a broken connection and no status at
  // all.
  EXPECT_FALSE(r);
  EXPECT_EQ(Signal(s.proc->Wait()), SIGKILL);
}

TEST(FakeServer, SigtermEndsItMidGeneration) {
  TempDir dir;
  Server s = StartServer(dir, {}, {{"FAKE_SD_DELAY_MS", "600000"}});
  bool answered = true;
  // The post blocks until the server is gone, so it needs a thread of its own. answered starts as
  // true so that the final check passes just when the thread has stored a failed result; it is
  // read after the join, which orders the two accesses.
  std::thread client([&] { answered = static_cast<bool>(s.PostJSON("/sdapi/v1/txt2img", R"({"prompt":"x"})")); });
  ASSERT_TRUE(WaitFor([&] { return s.proc->Out().find("generating image: 1/1") != std::string::npos; }));
  // Status polls are answered while the generation runs.
  EXPECT_EQ(s.GetJSON("/sdapi/v1/options")["samples_format"], "png");
  ::kill(s.proc->pid(), SIGTERM);
  // The generation would take ten minutes, so an end within 5 seconds has to come from the signal.
  // The join follows because the death of the server closes the connection and releases the
  // waiting client.
  EXPECT_EQ(Signal(s.proc->Wait(5s)), SIGTERM);
  client.join();
  EXPECT_FALSE(answered);
}

// ---- sd-cli --------------------------------------------------------------------

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> files;  // written, in order
  int width, height;
};

TEST(FakeCli, WritesAlignedPNGs) {
  TempDir dir;
  dir.Write("m.safetensors", "weights");
  dir.Write("in.png", PNG(96, 64));
  // The sizes follow the multiple of 64: 60x100 gives 64x128, and the 96x64 input image gives
  // 128x64. A name without an image extension gets ".png" added, even "x.txt". A batch of two
  // numbers its files from 0, either before the extension or where the %03d pattern puts the
  // number.
  std::vector<CliCase> cases = {
      {"size flags", {"-W", "60", "-H", "100", "-o", "a.png"}, {"a.png"}, 64, 128},
      {"size of the init image", {"-i", "in.png", "-o", "b.png"}, {"b.png"}, 128, 64},
      {"size of the reference image", {"-r", "in.png", "-o", "c.png"}, {"c.png"}, 128, 64},
      {"default size and name", {}, {"output.png"}, 512, 512},
      {"no extension", {"-W", "64", "-H", "64", "-o", "plain"}, {"plain.png"}, 64, 64},
      {"other extension", {"-W", "64", "-H", "64", "-o", "x.txt"}, {"x.txt.png"}, 64, 64},
      {"batch", {"-W", "64", "-H", "64", "-b", "2", "-o", "batch.png"}, {"batch_0.png", "batch_1.png"}, 64, 64},
      {"pattern", {"-W", "64", "-H", "64", "-b", "2", "-o", "p_%03d.png"}, {"p_000.png", "p_001.png"}, 64, 64},
      {"folders", {"-W", "64", "-H", "64", "-o", "sub/dir/o.png"}, {"sub/dir/o.png"}, 64, 64},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-m", "m.safetensors", "--steps", "2", "-p", "a cat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = Spawn(dir, "sd-cli", args);
    EXPECT_EQ(ExitCode(p->Wait()), 0) << p->Err();
    std::string out = p->Out();
    for (size_t i = 0; i < c.files.size(); i++) {
      // The console shows the default name with "./" in front, while the file on disk is compared
      // by its plain name.
      std::string shown = c.name == "default size and name" ? "./output.png" : c.files[i];
      EXPECT_THAT(out, HasSubstr("save result image " + std::to_string(i) + " to '" + shown + "' (success)\n"));
      EXPECT_EQ(PNGSize(testutil::ReadAll(dir / c.files[i])), std::pair(c.width, c.height));
    }
    std::string n = std::to_string(c.files.size());
    EXPECT_THAT(out, HasSubstr(n + "/" + n + " images saved\n"));
    EXPECT_THAT(out, HasSubstr("| 2/2 - "));
    EXPECT_THAT(out, HasSubstr("loading tensors completed"));
  }
}

TEST(FakeCli, InputImagesAndUpscaler) {
  TempDir dir;
  dir.Write("m.safetensors", "weights");
  dir.Write("broken.png", "not a png");
  dir.Write("esrgan.pth", "upscaler");
  std::vector<std::string> base = {"-m", "m.safetensors", "--steps", "1", "-W", "64", "-H", "64", "-o", "o.png"};
  for (std::vector<std::string> extra : {std::vector<std::string>{"-i", "broken.png"}, {"-r", "missing.png"}}) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = Spawn(dir, "sd-cli", args);
    EXPECT_EQ(ExitCode(p->Wait()), 1);
    EXPECT_THAT(p->Err(), HasSubstr("load image from '" + extra[1] + "' failed"));
    // This check needs the failing runs to come first, since the upscaler runs below write the
    // same o.png.
    EXPECT_FALSE(fs::exists(dir / "o.png"));
  }
  auto args = base;
  args.insert(args.end(), {"--upscale-model", "nowhere.pth"});
  auto bad = Spawn(dir, "sd-cli", args);
  // An upscaler that cannot be loaded does not fail the run: the image is saved at its own 64x64
  // and the status is 0. With a model that loads, the same request gives 128x128, so a file left
  // over from this run could not pass the later check.
  EXPECT_EQ(ExitCode(bad->Wait()), 0);
  EXPECT_THAT(bad->Err(), HasSubstr("new_upscaler_ctx failed"));
  EXPECT_EQ(PNGSize(testutil::ReadAll(dir / "o.png")), std::pair(64, 64));
  args = base;
  args.insert(args.end(), {"--upscale-model", "esrgan.pth"});
  auto good = Spawn(dir, "sd-cli", args);
  EXPECT_EQ(ExitCode(good->Wait()), 0);
  EXPECT_EQ(PNGSize(testutil::ReadAll(dir / "o.png")), std::pair(128, 128));
}

TEST(FakeCli, Knobs) {
  TempDir dir;
  dir.Write("m.safetensors", "weights");
  fs::path rec = dir / "rec.jsonl";
  std::vector<std::string> args = {"-m", "m.safetensors", "--steps", "1", "-W", "64", "-H", "64", "-o", "o.png"};
  auto none = Spawn(dir, "sd-cli", args, {.env = {{"FAKE_SD_CLI_NO_OUTPUT", "1"}, {"FAKE_SD_RECORD", rec.string()}}});
  EXPECT_EQ(ExitCode(none->Wait()), 0);
  EXPECT_FALSE(fs::exists(dir / "o.png"));
  auto lines = RecordLines(rec);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "start");
  // The recorded argv also holds the program path in front of the arguments.
  EXPECT_EQ(lines[0]["argv"].size(), args.size() + 1);

  auto bad = Spawn(dir, "sd-cli", args, {.env = {{"FAKE_SD_CLI_BAD_OUTPUT", "1"}}});
  EXPECT_EQ(ExitCode(bad->Wait()), 0);
  // The run reports success with status 0, but the file it leaves does not decode. It is removed
  // afterwards so that the next check can tell that the failing run wrote nothing.
  EXPECT_EQ(PNGSize(testutil::ReadAll(dir / "o.png")), std::pair(-1, -1));
  fs::remove(dir / "o.png");

  auto fail = Spawn(dir, "sd-cli", args, {.env = {{"FAKE_SD_CLI_EXIT", "3"}}});
  EXPECT_EQ(ExitCode(fail->Wait()), 3);
  EXPECT_THAT(fail->Err(), HasSubstr("[ERROR]"));
  EXPECT_FALSE(fs::exists(dir / "o.png"));

  auto vid = Spawn(dir, "sd-cli", {"-m", "m.safetensors", "-M", "vid_gen"});
  EXPECT_EQ(Signal(vid->Wait()), SIGABRT);
  EXPECT_THAT(vid->Err(), HasSubstr("GGML_ASSERT"));
}

TEST(FakeCli, ListDevices) {
  TempDir dir;
  struct Case {
    std::optional<std::string> knob;
    std::vector<std::string> args;
    int exit;
    std::string out;
  };
  // The arguments are handled from left to right: --list-devices ends the run before a later
  // "--bogus" is seen, but an earlier one is an error. No case names a model, so the listing must
  // come before that check. A knob may also spell the tab as a backslash and a "t", which is
  // easier to type in a shell.
  std::vector<Case> cases = {
      {std::nullopt, {"--list-devices"}, 0, "CPU\tFake CPU\n"},
      {"CPU\tAMD Ryzen 9;Vulkan0\tllvmpipe (LLVM 15.0.7, 256 bits);Vulkan1\tAMD Radeon RX 7800 XT",
       {"-t", "4", "--list-devices", "--bogus"},
       0,
       "CPU\tAMD Ryzen 9\nVulkan0\tllvmpipe (LLVM 15.0.7, 256 bits)\nVulkan1\tAMD Radeon RX 7800 XT\n"},
      {"CPU\\tShell spelling", {"--list-devices"}, 0, "CPU\tShell spelling\n"},
      {std::nullopt, {"--bogus", "--list-devices"}, 1, std::string(fake::kVersionLine)},
  };
  for (auto& c : cases) {
    for (std::string prog : {"sd-cli", "sd-server"}) {
      SCOPED_TRACE(prog + " " + base::Join(c.args, " "));
      EnvOverrides env;
      if (c.knob) env["FAKE_SD_DEVICES"] = *c.knob;
      auto p = Spawn(dir, prog, c.args, {.env = env});
      EXPECT_EQ(ExitCode(p->Wait()), c.exit);
      if (c.exit == 0) {
        // The exact comparison shows that nothing but the device lines is printed, not even the
        // version line.
        EXPECT_EQ(p->Out(), c.out);
      } else {
        EXPECT_THAT(p->Out(), HasSubstr(c.out));
      }
    }
  }
}

// ---- nvidia-smi and ffmpeg -----------------------------------------------------

TEST(FakeNvidiaSmi, AnswersTheMemoryQuery) {
  TempDir dir;
  fs::path count = dir / "runs";
  const std::vector<std::string> query = {"--query-gpu=memory.total", "--format=csv,noheader,nounits"};
  struct Case {
    EnvOverrides env;
    std::vector<std::string> args;
    int exit;
    std::string out;
  };
  // The memory knob holds one value per GPU, split at ";", and "-i 1" picks the second. Both
  // spellings of the query option are covered, joined with "=" and as two words. Without
  // "noheader" a title line comes first, and without "nounits" each value carries its unit.
  std::vector<Case> cases = {
      {{}, query, 0, "24576\n"},
      {{{"FAKE_NVSMI_MEMORY", "8192;8192"}}, query, 0, "8192\n8192\n"},
      {{{"FAKE_NVSMI_MEMORY", "8192;4096"}},
       {"--query-gpu=memory.total", "--format=csv"},
       0,
       "memory.total [MiB]\n8192 MiB\n4096 MiB\n"},
      {{{"FAKE_NVSMI_MEMORY", "8192;4096"}},
       {"-i", "1", "--query-gpu", "memory.total", "--format=csv,noheader"},
       0,
       "4096 MiB\n"},
      {{{"FAKE_NVSMI_FAIL", "9"}},
       query,
       9,
       "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
      {{}, {"--bogus"}, 2, "Invalid combination of input arguments."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    c.env["FAKE_NVSMI_COUNT_FILE"] = count.string();
    auto p = Spawn(dir, "nvidia-smi", c.args, {.env = c.env});
    EXPECT_EQ(ExitCode(p->Wait()), c.exit);
    if (c.exit == 0) {
      EXPECT_EQ(p->Out(), c.out);
    } else {
      EXPECT_THAT(p->Out(), HasSubstr(c.out));
    }
  }
  // Each run adds one line, including the two that end with an error.
  EXPECT_EQ(LineCount(count), cases.size());
  EXPECT_THAT(testutil::ReadAll(count),
              HasSubstr("nvidia-smi --query-gpu=memory.total --format=csv,noheader,nounits\n"));
}

// The usage monitor's query: one block of lines per period until a signal
// ends the tool.
TEST(FakeNvidiaSmi, LoopsOverTheLoadQuery) {
  TempDir dir;
  fs::path samples = dir / "samples";
  const std::string query = "--query-gpu=utilization.gpu,memory.used,memory.total";
  EnvOverrides env = {{"FAKE_NVSMI_MEMORY", "12288;8192"},
                      {"FAKE_NVSMI_SAMPLES", "35,1024;[N/A],2048;97,10445"},
                      {"FAKE_NVSMI_SAMPLE_LOG", samples.string()}};
  {
    SCOPED_TRACE("looping, GPU 0, no header, no units");
    auto p = Spawn(dir, "nvidia-smi", {"-i", "0", query, "--format=csv,noheader,nounits", "--loop-ms=5"}, {.env = env});
    ASSERT_TRUE(WaitFor([&] { return LineCount(samples) >= 4; }));
    EXPECT_TRUE(p->Running());
    ::kill(p->pid(), SIGKILL);
    EXPECT_TRUE(p->Wait());
    EXPECT_TRUE(base::StartsWith(p->Out(), "35, 1024, 12288\n[N/A], 2048, 12288\n97, 10445, 12288\n97, 10445, 12288\n"))
        << p->Out();
  }
  {
    SCOPED_TRACE("one reading, both GPUs, header and units");
    auto p = Spawn(dir, "nvidia-smi", {query, "--format=csv"}, {.env = env});
    // Without a loop option the tool prints one reading and ends. Both GPUs show the first sample,
    // and just the total differs between them.
    EXPECT_EQ(ExitCode(p->Wait()), 0);
    EXPECT_EQ(p->Out(),
              "utilization.gpu [%], memory.used [MiB], memory.total [MiB]\n"
              "35 %, 1024 MiB, 12288 MiB\n35 %, 1024 MiB, 8192 MiB\n");
  }
  {
    SCOPED_TRACE("not available values carry no unit");
    env["FAKE_NVSMI_SAMPLES"] = "[N/A],[N/A]";
    auto p = Spawn(dir, "nvidia-smi", {"--id=1", query, "--format=csv,noheader"}, {.env = env});
    EXPECT_EQ(ExitCode(p->Wait()), 0);
    EXPECT_EQ(p->Out(), "[N/A], [N/A], 8192 MiB\n");
  }
  {
    SCOPED_TRACE("a bad period");
    auto p = Spawn(dir, "nvidia-smi", {query, "--format=csv", "--loop-ms=0"}, {.env = env});
    EXPECT_EQ(ExitCode(p->Wait()), 2);
  }
}

TEST(FakeNvidiaSmi, HangKeepsOutputOpenUntilTheGroupIsKilled) {
  TempDir dir;
  int fds[2];
  // Without close-on-exec the child would keep further copies of the pipe ends, and the end of
  // file checked below depends on every writing end being closed. For the same reason the test
  // closes its own writing end after the spawn.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto p = Spawn(dir, "nvidia-smi", {"--query-gpu=memory.total", "--format=csv"},
                 {.env = {{"FAKE_NVSMI_HANG", "1"}}, .ownGroup = true, .stdoutFd = fds[1]});
  ::close(fds[1]);
  // Whatever fails below, the forked sleeper must not outlive the test.
  struct KillGroup {
    pid_t group;
    // A negative pid signals the whole group. The destructor of Proc would kill the leader alone.
    ~KillGroup() { ::kill(-group, SIGKILL); }
  } guard{p->pid()};
  auto eof = [&](int waitMs) {
    pollfd pf{fds[0], POLLIN, 0};
    // No event within waitMs means that the pipe is still open. A read of 0 bytes is the end of
    // file, which comes once the last writer is gone; a data byte gives false.
    if (::poll(&pf, 1, waitMs) <= 0) return false;
    char c;
    return ::read(fds[0], &c, 1) == 0;
  };
  // The helper child is in the same group; find it before killing anything.
  auto groupSize = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string stat = testutil::ReadAll(it->path() / "stat");
      // The program name stands in parentheses and may itself contain spaces or a ")", so the
      // search starts from the end. From "812 (nvidia-smi) S 811 812 ..." this leaves "S 811 812
      // ...", where field 2 is the group. Entries without a ")" are skipped.
      size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 > stat.size()) continue;
      auto fields = base::Split(stat.substr(close + 2), " ");  // state, ppid, pgrp, ...
      if (fields.size() > 2 && fields[2] == std::to_string(p->pid())) n++;
    }
    return n;
  };
  // If the leader were killed before it had started its child, nothing would hold the pipe open
  // and the check below would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return groupSize() == 2; }));  // leader and child
  ::kill(p->pid(), SIGKILL);
  EXPECT_EQ(Signal(p->Wait()), SIGKILL);
  EXPECT_FALSE(eof(0));  // the child still holds the pipe
  ::kill(-p->pid(), SIGKILL);
  // The group can still be signalled by the leader's pid after the leader has been reaped, because
  // its child is still a member.
  EXPECT_TRUE(eof(20000));
  ::close(fds[0]);
}

TEST(FakeFfmpeg, EncoderProbe) {
  TempDir dir;
  fs::path count = dir / "runs";
  struct Case {
    std::optional<std::string> knob;
    bool opus, vp9;
  };
  // An unset knob and an empty one differ: unset lists both encoders, empty lists neither.
  for (auto& c : std::vector<Case>{
           {std::nullopt, true, true}, {"", false, false}, {"libopus", true, false}, {"libvpx-vp9", false, true}}) {
    SCOPED_TRACE(c.knob.value_or("(unset)"));
    EnvOverrides env = {{"FAKE_FFMPEG_COUNT_FILE", count.string()}};
    if (c.knob) env["FAKE_FFMPEG_ENCODERS"] = *c.knob;
    auto p = Spawn(dir, "ffmpeg", {"-hide_banner", "-encoders"}, {.env = env});
    EXPECT_EQ(ExitCode(p->Wait()), 0);
    std::string out = p->Out();
    EXPECT_TRUE(base::StartsWith(out, "Encoders:\n V..... = Video\n"));
    EXPECT_EQ(out.find("libopus") != std::string::npos, c.opus);
    EXPECT_EQ(out.find("libvpx-vp9") != std::string::npos, c.vp9);
    if (c.vp9) {
      EXPECT_THAT(out, HasSubstr(" V....D libvpx-vp9           libvpx VP9 (codec vp9)\n"));
    }
    EXPECT_EQ(p->Err(), "");
  }
  auto fail = Spawn(dir, "ffmpeg", {"-hide_banner", "-encoders"},
                    {.env = {{"FAKE_FFMPEG_FAIL", "5"}, {"FAKE_FFMPEG_COUNT_FILE", count.string()}}});
  EXPECT_EQ(ExitCode(fail->Wait()), 5);
  EXPECT_EQ(fail->Out(), "");
  // Four runs of the loop and the failing one make 5, so a run that fails is counted too.
  EXPECT_EQ(LineCount(count), 5u);
}

TEST(FakeXdgOpen, ChecksItsCommandLineAndRecords) {
  TempDir dir;
  fs::path record = dir / "opened";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (auto& c : std::vector<Case>{
           {{"/srv/velk sd/models"}, 0, ""},
           {{"https://example.org/a?b=c"}, 0, ""},
           {{"-x"}, 1, "xdg-open: unexpected option '-x'\n"},
           {{"/a", "/b"}, 1, "xdg-open: unexpected argument '/b'\n"},
           {{}, 1, "xdg-open: file or URL argument missing\n"},
       }) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto p = Spawn(dir, "xdg-open", c.args, {.env = {{"FAKE_XDG_OPEN_RECORD", record.string()}}});
    EXPECT_EQ(ExitCode(p->Wait()), c.code);
    // The table holds just the first line of each error; the hint that follows is the same for all
    // of them and is added here. A successful run must leave standard error empty.
    EXPECT_EQ(p->Err(), c.err.empty() ? "" : c.err + "Try 'xdg-open --help' for more information.\n");
  }
  // Trimming removes the last newline, which would otherwise give an empty sixth piece. Rejected
  // command lines are recorded as well, so there are 5 lines for 5 runs, and the run without
  // arguments appears with an empty argv.
  auto lines = base::Split(std::string(base::TrimSpace(testutil::ReadAll(record))), "\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"argv":["/srv/velk sd/models"]})");
  EXPECT_EQ(lines[4], R"({"argv":[]})");
  auto fail = Spawn(dir, "xdg-open", {"/a"}, {.env = {{"FAKE_XDG_OPEN_FAIL", "4"}}});
  EXPECT_EQ(ExitCode(fail->Wait()), 4);
}

}  // namespace
