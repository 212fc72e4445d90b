// Stand-in for velksd-server as the control panel starts it ("start" and its
// flags): records its command line, environment and working folder, writes
// the server PID file and the "log: " line, serves /v1/models,
// /velksd/status and /velksd/unload, and ends on SIGTERM/SIGINT removing its
// PID file. Knobs FAKE_VELKSD_* in README.md.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "fake_common.h"

namespace {

namespace fs = std::filesystem;

// A plain array, so that onTerm can read it without allocating. An empty first byte means there is
// no PID file to remove, and the code tests for that before it unlinks.
char pidFileText[4096];  // for the signal handler

// A signal can land in the middle of any other call, so the handler keeps to unlink, write and
// _exit, which are allowed there. _exit runs no destructors and flushes no stdio buffers; status 0
// makes a requested stop look like a normal end.
void onTerm(int sig) {
  if (pidFileText[0] != '\0') ::unlink(pidFileText);
  const char* msg = sig == SIGINT ? "\ninterrupt empfangen -- sd-server wird beendet\n"
                                  : "\nterminated empfangen -- sd-server wird beendet\n";
  (void)!::write(STDOUT_FILENO, msg, std::strlen(msg));
  ::_exit(0);
}

// A relative or empty XDG_CACHE_HOME is passed over in favour of HOME. With neither usable the
// result is an empty path, and main then creates no log file and no PID file.
fs::path cacheDir() {
  if (auto x = fake::Env("XDG_CACHE_HOME"); x && !x->empty() && (*x)[0] == '/') return fs::path(*x) / "VelkSd";
  if (auto h = fake::Env("HOME"); h && !h->empty()) return fs::path(*h) / ".cache" / "VelkSd";
  return {};
}

// Appends one JSON object per line; without the knob nothing is written.
void record(const base::Json& ev) {
  if (auto path = fake::Env("FAKE_VELKSD_RECORD"); path && !path->empty()) {
    fake::AppendLine(*path, base::WriteJSON(ev) + "\n");
  }
}

// recordStart writes the command line, every environment entry in order (so
// a test sees a name given twice) and the working folder.
void recordStart(int argc, char** argv) {
  base::Json ev = base::Json::object();
  ev["event"] = "start";
  ev["pid"] = static_cast<long long>(::getpid());
  ev["argv"] = std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> env;
  // The list ends with a null pointer. An entry may hold any bytes, while JSON text has to be
  // valid UTF-8, hence the SanitizeUTF8 step.
  for (char** e = environ; e != nullptr && *e != nullptr; e++)
    env.push_back(base::SanitizeUTF8(*e));
  ev["environ"] = env;
  // With the error_code form, a working folder that has been deleted gives an empty string instead
  // of an exception.
  std::error_code ec;
  ev["cwd"] = fs::current_path(ec).string();
  record(ev);
}

// A grandchild in a session of its own that keeps both output pipes open.
// An orphan is handed to init at once (its parent, forked for it, ends), so
// no tree of this process holds it.
void spawnGrandchild(bool orphan) {
  // The pipe brings back the process id: fork tells this process only about its direct child, not
  // about the one forked in the orphan case.
  int report[2];
  if (::pipe(report) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::setsid();
    if (orphan && ::fork() != 0) ::_exit(0);
    // Taken after the second fork, so it is the id of the process that stays.
    pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    ::close(report[1]);
    while (true)
      ::pause();
  }
  ::close(report[1]);
  // Stays 0 if a fork failed: every write end is closed by then, so the read meets end of file
  // instead of blocking.
  pid_t grandchild = 0;
  (void)!::read(report[0], &grandchild, sizeof grandchild);
  ::close(report[0]);
  base::Json ev = base::Json::object();
  ev["event"] = "grandchild";
  ev["pid"] = static_cast<long long>(grandchild);
  record(ev);
}

// The last occurrence wins: "-p 1 -p 2" gives "2". The loop stops one short of the end, so a name
// with no value after it is ignored and def remains.
std::string flag(const std::vector<std::string>& args, const std::string& name, const std::string& def = "") {
  std::string value = def;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == name) value = args[i + 1];
  }
  return value;
}

// The knob holds lines separated by ";", so "a;b" prints two lines.
void emitLines(const char* knob, bool toStderr) {
  auto lines = fake::Env(knob);
  if (!lines || lines->empty()) return;
  for (const std::string& l : base::Split(*lines, ";"))
    toStderr ? fake::Err(l + "\n") : fake::Out(l + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Comes before any check, so a rejected command line is recorded too.
  recordStart(argc, argv);
  if (argc < 2 || std::string(argv[1]) != "start") {
    fake::Err("Usage: velksd-server <command> [flags]\n");
    return 1;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  std::string model = flag(args, "-m");
  if (model.empty()) {
    fake::Err("error: -m <model-id> required\n");
    return 1;
  }
  // Set up before the PID file appears, so a stop sent as soon as that file is seen already meets
  // the chosen behaviour.
  if (fake::EnvOn("FAKE_VELKSD_IGNORE_TERM")) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
  } else {
    ::signal(SIGTERM, onTerm);
    ::signal(SIGINT, onTerm);
  }
  fs::path cache = cacheDir();
  fs::path logPath = cache / "logs" / "sd-server.log";
  if (!cache.empty()) {
    (void)base::MkdirAll(cache / "logs");
    (void)base::WriteFileAtomic(logPath, "");
    fs::path pidFile = cache / ".velksd-server.pid";
    if (!fake::EnvOn("FAKE_VELKSD_NO_PID_FILE")) {
      std::string p = pidFile.string();
      // Filled before the file is written, so a signal between the two steps still cleans up. The
      // comparison leaves room for the closing zero byte: at most 4095 characters fit.
      if (p.size() < sizeof pidFileText) std::memcpy(pidFileText, p.c_str(), p.size() + 1);
      (void)base::WriteFileAtomic(pidFile, std::to_string(::getpid()));
    }
  }
  if (auto g = fake::Env("FAKE_VELKSD_GRANDCHILD"); g && (*g == "1" || *g == "orphan")) spawnGrandchild(*g == "orphan");
  fake::Err(base::LogPrefix() + "fake velksd-server starting\n");
  emitLines("FAKE_VELKSD_STDERR_LINES", true);
  // The short line after the long one shows whether a reader finds the next line start again.
  if (long long n = fake::EnvInt("FAKE_VELKSD_LONG_LINE", 0); n > 0) {
    fake::Out(std::string(static_cast<size_t>(n), 'x') + "\n");
    fake::Out("after the long line\n");
  }
  fake::Out("log: " + fake::Env("FAKE_VELKSD_LOG_PATH").value_or(logPath.string()) + "\n");
  emitLines("FAKE_VELKSD_STDOUT_LINES", false);

  // Setting the knob is enough to end here, before any port is bound. The delay lets the process
  // look alive for a while first.
  if (auto status = fake::Env("FAKE_VELKSD_EXIT")) {
    fake::SleepMs(fake::EnvInt("FAKE_VELKSD_EXIT_DELAY_MS", 0));
    if (pidFileText[0] != '\0') ::unlink(pidFileText);
    fake::Err("server did not become ready: fake exit\n");
    return static_cast<int>(fake::EnvInt("FAKE_VELKSD_EXIT", 1));
  }
  // The port is bound only after this delay, so until then connections are refused as with a
  // server still loading.
  fake::SleepMs(fake::EnvInt("FAKE_VELKSD_READY_DELAY_MS", 0));
  if (fake::EnvOn("FAKE_VELKSD_NEVER_READY")) {
    while (true)
      ::pause();
  }

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(8); };
  std::string engineLog = logPath.string();
  svr.Get("/v1/models", [model](const httplib::Request&, httplib::Response& res) {
    base::Json body = {{"object", "list"}, {"data", base::Json::array({{{"id", model}, {"object", "model"}}})}};
    res.set_content(base::WriteJSON(body) + "\n", "application/json");
  });
  // The knob replaces the whole JSON body, not single fields.
  svr.Get("/velksd/status", [](const httplib::Request&, httplib::Response& res) {
    std::string body = fake::Env("FAKE_VELKSD_ENGINE_STATUS")
                           .value_or(R"({"state":"loaded","keep_alive":"5m0s","unload_in":300,"active":0,"pid":4242})");
    res.set_content(body + "\n", "application/json");
  });
  svr.Post("/velksd/unload", [](const httplib::Request&, httplib::Response& res) {
    if (fake::EnvOn("FAKE_VELKSD_UNLOAD_BUSY")) {
      res.status = 409;
      res.set_content(R"({"error":{"message":"es laeuft gerade ein Auftrag","type":"busy"}})"
                      "\n",
                      "application/json");
      return;
    }
    res.set_content(R"({"state":"unloading","keep_alive":"5m0s","unload_in":0,"active":0,"pid":4242})"
                    "\n",
                    "application/json");
  });
  // What a generation writes to the engine log: the lines of the knob,
  // appended now, so a follower of the file sees them.
  svr.Post("/fake/engine-log", [engineLog](const httplib::Request& req, httplib::Response& res) {
    // The body is appended as it came, so the sender has to supply the line breaks.
    fake::AppendLine(engineLog, req.body);
    res.set_content("{}", "application/json");
  });
  std::string bind = flag(args, "-bind");
  // Anything but the two loopback spellings, a missing -bind included, listens on all interfaces.
  std::string host = bind == "localhost" || bind == "127.0.0.1" ? "127.0.0.1" : "0.0.0.0";
  int port = std::stoi(flag(args, "-p", "18081"));
  // Binding is separate from listening so that the address lines below are printed only once the
  // port is held. A taken port removes the PID file and ends with 1.
  if (!svr.bind_to_port(host, port)) {
    if (pidFileText[0] != '\0') ::unlink(pidFileText);
    fake::Err("error: Port " + std::to_string(port) + " ist belegt -- laeuft schon ein VELK-SD-Server?\n");
    return 1;
  }
  fake::Out("OpenAI Proxy: http://" + host + ":" + std::to_string(port) + "/v1/images/generations\n");
  fake::Out("velksd-server management layer active (Ctrl+C to stop everything)\n");
  // Blocks while serving; the usual way out is onTerm, which ends the process from inside the
  // handler.
  svr.listen_after_bind();
  return 0;
}
