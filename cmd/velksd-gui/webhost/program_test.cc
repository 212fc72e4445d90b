// velksd-gui-web as a program: started in bin of a temporary install folder,
// with the embedded page and the real App behind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/codec.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "testutil/testutil.h"
#include "version/version.h"
#include "webhost/host.h"
#include "webhost/testing/client.h"

namespace gui::webhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::EventStream;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kLimit = 60s;  // the sanitizer build on a loaded machine

// Gives each test an install folder of its own in a temporary folder. The program's output goes to
// files there, which the tests poll while it runs and read again after it has ended.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::copy(testutil::SourceDir() / "config", install_ / "config", fs::copy_options::recursive);
    fs::create_directories(install_ / "bin");
    fs::create_directories(work_);
    // Copied rather than started where it was built, because the program finds its install folder
    // from its own place; GetPaths is checked against install_.
    fs::copy_file(VELK_WEBHOST_PROGRAM, install_ / "bin/velksd-gui-web");
  }

  // start runs the program from a working folder outside the install
  // folder, so only its own folder can lead it there.
  std::unique_ptr<platform::Process> start(std::vector<std::string> args = {}) {
    platform::SpawnOptions o;
    o.argv = {(install_ / "bin/velksd-gui-web").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    // Drops the inherited HOME and every XDG_ variable, then sets four of them to folders below
    // tmp_, such as HOME=<tmp>/user/HOME. Without this the App could read or change the settings
    // of whoever runs the tests.
    for (const std::string& e : platform::Environ()) {
      if (!base::StartsWith(e, "HOME=") && !base::StartsWith(e, "XDG_")) env.push_back(e);
    }
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      env.push_back(std::string(name) + "=" + (tmp_ / "user" / name).string());
    }
    o.env = env;
    o.dir = work_;
    // Successive starts in one test share these two files, so read a run's output before the next
    // start. The port test counts on out() being empty although an earlier run wrote its address
    // there.
    o.out = platform::Stdio::ToFile(tmp_ / "out", false);
    o.err = platform::Stdio::ToFile(tmp_ / "err", false);
    auto p = platform::Spawn(o);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    // Null when the program could not be started; callers assert on it before they use it.
    return p ? std::move(*p) : nullptr;
  }
  std::string out() { return testutil::ReadAll(tmp_ / "out"); }
  std::string err() { return testutil::ReadAll(tmp_ / "err"); }
  // firstLine waits for the program's first line and gives it without its
  // line break.
  std::string firstLine() {
    // Waits for the line break, not just for some text, so a half-written line is not taken. After
    // a timeout the test is marked failed and whatever has been written comes back.
    EXPECT_TRUE(testutil::WaitFor([&] { return out().find('\n') != std::string::npos; }, kLimit)) << err();
    std::string o = out();
    return o.substr(0, o.find('\n'));
  }
  // loggedIn waits for the start address and trades it for the cookie; a
  // client on port 0 when the line did not come.
  Client loggedIn() {
    std::smatch m;
    std::string first = firstLine();
    // Must match the whole line: m[1] is the start address, m[2] the port in it.
    if (!std::regex_match(first, m, std::regex("velksd-gui-web: (http://127\\.0\\.0\\.1:([0-9]+)/.*)"))) {
      ADD_FAILURE() << "first line: " << first;
      // A function that returns a value cannot use ASSERT, so port 0 stands for the failure and
      // callers assert that the port is not 0.
      return Client(0);
    }
    Client c(std::stoi(m[2]));
    c.Exchange(m[1]);
    return c;
  }
  // Gives the result as JSON text, so a string comes back with its quotes. An answer that is not
  // JSON fails the test and gives "".
  static std::string result(const std::string& answer) {
    auto doc = base::ParseJSON(answer);
    EXPECT_TRUE(doc.has_value()) << answer;
    return doc ? base::WriteJSON((*doc)["result"]) : "";
  }

  testutil::TempDir tmp_;
  fs::path install_ = tmp_ / "install";
  fs::path work_ = tmp_ / "work";
};

TEST_F(Program, ServesThePageAndTheAppAndEndsOnATerminationSignalAsAClosedWindow) {
  const std::regex line("velksd-gui-web: (http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{32}))");
  // Collects the token of each run; two entries at the end show that every start draws a new one.
  std::set<std::string> tokens;
  // Both signals must end the program in the same orderly way, so the whole round is run for each.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto p = start();
    ASSERT_TRUE(p);
    std::string first = firstLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, line)) << first;
    tokens.insert(m[3]);
    Client c(std::stoi(m[2]));
    EXPECT_EQ(c.Exchange(m[1]).Status, 303);

    http::Response index = c.Get("/");
    EXPECT_EQ(index.Status, 200);
    EXPECT_THAT(index.Body, HasSubstr("<title>VELK SD Control Panel</title>"));
    // Checked first, because the comparison after it would also hold if page and header both had
    // no policy.
    EXPECT_NE(PagePolicy(index.Body), "");
    EXPECT_EQ(index.Header.Get("Content-Security-Policy"), PagePolicy(index.Body));
    EXPECT_EQ(c.Get("/assets/app.js").Status, 200);

    EXPECT_EQ(c.Call(R"({"id":1,"method":"Version","args":[]})"),
              std::string(R"({"id":1,"ok":true,"result":")") + version::Version + "\"}");
    auto paths = base::ParseJSON(result(c.Call(R"({"id":2,"method":"GetPaths","args":[]})")));
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ((*paths)["install"], install_.string());
    // The error comes from the App and travels back as a failed call, with the quotes around the
    // address escaped in the JSON.
    EXPECT_EQ(c.Call(R"({"id":3,"method":"OpenURL","args":["http://x"]})"),
              R"({"id":3,"ok":false,"error":"nur https erlaubt: \"http://x\""})");

    // Kept open across the signal: the shutdown has to end a running stream instead of waiting for
    // the browser to leave.
    EventStream events(c);
    ASSERT_TRUE(events.WaitFor(": connected"));
    ASSERT_TRUE(p->Signal(sig).has_value());
    auto st = p->WaitFor(kLimit);
    ASSERT_TRUE(st.has_value()) << "still running after the signal";
    // Ended through the shutdown, not by the signal's default action.
    EXPECT_EQ(st->String(), "exit status 0") << err();
    EXPECT_TRUE(events.WaitEnded());
    // Read after the exit, when the log is complete. The line shows that the folder was found
    // without help from the working folder.
    EXPECT_THAT(err(), HasSubstr(" INFO paths resolved install=" + install_.string()));
  }
  EXPECT_EQ(tokens.size(), 2u);
}

TEST_F(Program, AClosedWindowEndsTheProgram) {
  auto p = start();
  ASSERT_TRUE(p);
  Client c = loggedIn();
  ASSERT_NE(c.Port(), 0);
  // Here the App's own closing hook decides; freshly started, it lets the close through.
  EXPECT_EQ(c.Post("/test/close", "").Body, R"({"closed":true})");
  auto st = p->WaitFor(kLimit);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->String(), "exit status 0") << err();
}

TEST_F(Program, DroppedFilesReachThePageAsPictures) {
  // A PNG signature of eight bytes followed by plain words: the start of the file is enough for it
  // to count as a picture, and the bytes are passed on undecoded.
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of the picture";
  tmp_.Write("drop/Bild 1.png", png);
  // Named like a picture but without the signature, so the content decides and not the extension.
  tmp_.Write("drop/notes.png", "only words");
  auto p = start();
  ASSERT_TRUE(p);
  Client c = loggedIn();
  ASSERT_NE(c.Port(), 0);
  EventStream events(c);
  // The drop's event goes only to streams that are already open, so the drop must wait for this
  // one.
  ASSERT_TRUE(events.WaitFor(": connected"));
  base::Json paths = {(tmp_ / "drop/Bild 1.png").string(), (tmp_ / "drop/notes.png").string()};
  EXPECT_EQ(c.Post("/test/drop", paths.dump()).Status, 204);
  // The file that is no picture keeps its place in the list with an empty url, so the page learns
  // of it; the reason goes to the log.
  base::Json payload = {{{"name", "Bild 1.png"}, {"url", "data:image/png;base64," + base::Base64Encode(png)}},
                        {{"name", "notes.png"}, {"url", ""}}};
  EXPECT_TRUE(events.WaitFor(R"({"event":"images:dropped","payload":)" + base::WriteJSON(payload) + "}"));
  // The program is ended before its log is read, so the warning has been written by then.
  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  ASSERT_TRUE(p->WaitFor(kLimit).has_value());
  EXPECT_THAT(err(), HasSubstr(" WARN dropped file ignored err=\"notes.png: kein Bild\""));
}

TEST_F(Program, ListensOnThePortItIsGiven) {
  auto reserved = platform::ReservePort();
  ASSERT_TRUE(reserved.has_value());
  int port = reserved->port();
  auto p = start({"-port", std::to_string(port)});
  ASSERT_TRUE(p);
  EXPECT_THAT(firstLine(), ::testing::StartsWith("velksd-gui-web: http://127.0.0.1:" + std::to_string(port) + "/?"));
  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  ASSERT_TRUE(p->WaitFor(kLimit).has_value());

  // Holds the port while the program tries to listen on it. That gives exit status 1 with the
  // error on standard error, and no address on standard output because Listen failed before the
  // line was due.
  testutil::HeldPort held;
  auto busy = start({"-port", std::to_string(held.port())});
  ASSERT_TRUE(busy);
  auto st = busy->WaitFor(kLimit);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->String(), "exit status 1");
  EXPECT_THAT(err(), ::testing::StartsWith("error: "));
  EXPECT_EQ(out(), "");

  // "x" is no number and fails in the flag parser; -1 and 65536 lie just outside 0 to 65535 and
  // fail in main's range check. Both ways end with 2, apart from the 1 of a failed listen.
  for (const char* bad : {"x", "-1", "65536"}) {
    SCOPED_TRACE(bad);
    auto wrong = start({"-port", bad});
    ASSERT_TRUE(wrong);
    auto ended = wrong->WaitFor(kLimit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->String(), "exit status 2");
  }
}

// rawExchange sends a request by hand, for what the client never sends (a
// body it announces but does not send), and reads until the host closes.
std::string rawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // A partial send counts as a failure and gives "". MSG_NOSIGNAL turns a connection closed by the
  // host into an error instead of a SIGPIPE that would end the test program.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    // The limit holds for each wait for more bytes, not for the exchange as a whole.
    while (::poll(&p, 1, static_cast<int>(kLimit.count())) > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // 0 means that the host closed, a negative value that the connection broke; either way the
      // text read so far is kept.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return got;
}

// Bad calls over HTTP get the same failed calls as in the window, as
// answers with status 200; a call larger than the host takes is refused
// from its announced length, without reading it.
TEST_F(Program, BadCallsGetFailedCallsAndOversizedOnesAreRefused) {
  auto p = start();
  ASSERT_TRUE(p);
  Client c = loggedIn();
  ASSERT_NE(c.Port(), 0);
  int port = c.Port();
  struct Case {
    std::string call;
    std::string answer;
  };
  // An answer repeats the id only if it is a number: the string "7" gives null. ServiceShutdown
  // gets the same error as a name that does not exist, so it cannot be called from the page. A
  // path given as a model name is just a model that is not found.
  for (
      const Case& k : std::vector<Case>{
          {R"({"id":1,"method":"OpenPath","args":[]})",
           R"({"id":1,"ok":false,"error":"OpenPath: 1 Argument erwartet, 0 erhalten"})"},
          {R"({"id":2,"method":"GetClientURLs","args":["18081",false]})",
           R"({"id":2,"ok":false,"error":"GetClientURLs: json: cannot unmarshal string into field args[0] of type int64"})"},
          {R"({"id":3,"method":"SaveSettings","args":[null]})",
           R"({"id":3,"ok":false,"error":"SaveSettings: json: cannot unmarshal null into field args[0] of type object"})"},
          {R"({"id":4,"method":"OpenPath","args":["/tmp/a\u0000b"]})",
           R"({"id":4,"ok":false,"error":"OpenPath: Text mit NUL-Zeichen in args[0]"})"},
          {R"({"id":5,"method":"DeleteModelFiles","args":["../../config/models.json"]})",
           R"({"id":5,"ok":false,"error":"Modell \"../../config/models.json\" nicht gefunden"})"},
          {R"({"id":6,"method":"ServiceShutdown","args":[]})",
           R"({"id":6,"ok":false,"error":"unbekannte Methode: \"ServiceShutdown\""})"},
          {R"({"id":"7","method":"Version","args":[]})",
           R"({"id":null,"ok":false,"error":"bridge call: id must be a number, not string"})"},
          {"{\"id\":8,\"method\":\"OpenPath\",\"args\":[\"\xff\"]}", ""},
      }) {
    SCOPED_TRACE(k.call);
    std::string answer = c.Call(k.call);
    // An empty answer marks the call with the byte 0xFF, which is not valid UTF-8 and so not valid
    // JSON. Only the start is compared, since the parser's own wording follows.
    if (k.answer.empty()) {
      EXPECT_THAT(answer, ::testing::StartsWith(R"({"id":null,"ok":false,"error":"bridge call: invalid JSON)"));
    } else {
      EXPECT_EQ(answer, k.answer);
    }
  }
  // An error that quotes a huge text comes back cut.
  std::string huge = c.Call(
      base::WriteJSON(base::Json{{"id", 9}, {"method", "OpenLegal"}, {"args", {std::string(size_t(16) << 20, 'k')}}}));
  // The argument has 16777216 letters; the answer quotes only a beginning of them and stays below
  // 4096 bytes.
  EXPECT_LT(huge.size(), 4096u);
  EXPECT_THAT(huge, ::testing::StartsWith(R"({"id":9,"ok":false,"error":"unbekannter Text: \"kkkk)"));

  // Announces 1073741825 bytes, one more than the limit, but sends only nine. A host that waited
  // for the body would send nothing until the poll's limit. The cookie is needed because the
  // request would otherwise end at 401.
  std::string head = "POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nCookie: " + c.Cookie() +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kMaxCallBytes + 1) +
                     "\r\n\r\n{\"id\":10,";
  std::string refused = rawExchange(port, head);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(refused, HasSubstr("velksd-gui-web: Aufruf zu groß"));
  // The host goes on answering.
  EXPECT_EQ(result(c.Call(R"({"id":11,"method":"Version","args":[]})")), "\"" + std::string(version::Version) + "\"");
  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  auto st = p->WaitFor(kLimit);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->String(), "exit status 0") << err();
}

}  // namespace
}  // namespace gui::webhost
