// velksd-server against slow, large and hostile callers: a LAN caller (a
// network namespace of the test's own, joined by a veth pair) without the
// access key, and loopback callers that break the framing, hang up, forge
// console lines or come through a foreign host name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/server.h"
#include "platform/netif.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "server_testing.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "k-hostile-test-77";

// velksd runs the server from a temporary install with the fake engine, its
// record file and the access key set, and keeps both output streams.
class velksd {
 public:
  explicit velksd(std::vector<std::string> extraEnv = {}) {
    // Held until the server has bound it, so no other test takes it.
    reservation_ = platform::ReservePort().value();
    port_ = reservation_.port();
    std::vector<std::string> env = {"FAKE_SD_RECORD=" + record().string(), std::string("VELKSD_API_KEY=") + kKey};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    proc_ = in_.start({"start", "-m", "test-model", "-p", std::to_string(port_)}, env);
    if (!proc_) return;
    out_.follow(std::move(proc_->Stdout()));
    out_.follow(std::move(proc_->Stderr()));
  }
  ~velksd() {
    if (proc_ && !proc_->TryWait()) {
      (void)proc_->Signal(SIGTERM);
      if (!proc_->WaitFor(10s)) {
        (void)proc_->Kill();
        proc_->Wait();
      }
    }
    out_.stop();
  }

  // ready: started and listening (the line comes just before the listener).
  bool ready() {
    return wait("velksd-server management layer active") &&
           testutil::WaitFor([&] { return call("GET", "/velksd/status", "", 1s).Status == 200; });
  }
  int port() const { return port_; }
  int pid() const { return proc_ ? proc_->Pid() : -1; }
  fs::path record() const { return in_.root / "engine-record.jsonl"; }
  fs::path requestLog() const { return in_.requestLog(); }
  std::string output() { return out_.text(); }
  // wait waits until the output holds the text n times.
  bool wait(const std::string& text, size_t n = 1, std::chrono::milliseconds limit = 20s) {
    return out_.wait(text, n, limit);
  }
  // peakRSS: the server's high-water mark of resident memory, in bytes.
  long long peakRSS() const {
    std::string status = testutil::ReadAll("/proc/" + std::to_string(pid()) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6) * 1024;
  }
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      std::chrono::milliseconds timeout = 20s) {
    return servertest::Call(port_, method, path, body, timeout);
  }
  std::string state() {
    auto j = base::ParseJSON(call("GET", "/velksd/status").Body);
    return j && j->is_object() ? j->value("state", "") : "";
  }
  // engineRequests counts the engine's recorded requests for a path.
  size_t engineRequests(const std::string& path) {
    size_t n = 0;
    for (const std::string& line : base::Split(testutil::ReadAll(record()), "\n")) {
      auto j = base::ParseJSON(line);
      if (j && j->is_object() && j->value("event", "") == "request" && j->value("path", "") == path) n++;
    }
    return n;
  }

 private:
  servertest::Install in_;
  platform::PortReservation reservation_;
  int port_ = 0;
  std::unique_ptr<platform::Process> proc_;
  servertest::Output out_;
};

// sock is a client connection spoken by hand; a socket made on a thread
// that entered a namespace belongs to that namespace.
class sock {
 public:
  // from: the source address to use (one of this machine's), or any.
  sock(const std::string& ip, int port, const std::string& from = "") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && !from.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // A connect or send that the network swallows fails instead of hanging.
    timeval limit{10, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~sock() {
    if (fd_ >= 0) close(fd_);
  }
  sock(const sock&) = delete;
  sock& operator=(const sock&) = delete;
  bool ok() const { return ok_; }
  bool send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // closed: the server has closed the connection (after what it answered).
  bool closed(std::chrono::milliseconds wait = 0ms) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!eof_ && readSome(end)) {
    }
    return eof_;
  }
  // until reads until the text arrived n times, or the limit.
  const std::string& until(std::string_view text, size_t n = 1, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (servertest::Occurrences(got_, text) < n && !eof_ && readSome(end)) {
    }
    return got_;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false, eof_ = false;
  std::string got_;

  // readSome reads what arrives before the deadline; false when nothing did.
  bool readSome(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
    } else {
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

// lan is another machine on a /30 of its own: a network namespace joined to
// ours by a veth pair, removed again at the end. inside runs a function on a
// thread that entered the namespace.
class lan {
 public:
  lan() {
    removeStale();
    std::string id = std::to_string(getpid());
    name_ = "velk-h" + id;
    // A /30 of this run's own, so that what a crashed run left cannot take
    // its traffic.
    std::string net = "10.214." + std::to_string(getpid() % 250) + ".";
    hostAddr = net + "1";
    peerAddr = net + "2";
    std::string host = "vh" + id + "a", peer = "vh" + id + "b";
    hostLink_ = host;
    peerLink_ = peer;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", name_},
        {"link", "add", host, "type", "veth", "peer", "name", peer, "netns", name_},
        {"addr", "add", hostAddr + "/30", "dev", host},
        {"link", "set", host, "up"},
        {"-n", name_, "addr", "add", peerAddr + "/30", "dev", peer},
        {"-n", name_, "link", "set", peer, "up"},
        {"-n", name_, "link", "set", "lo", "up"},
    };
    ok = true;
    for (const auto& s : steps)
      ok = ok && ip(s);
  }
  ~lan() {
    ip({"link", "del", hostLink_});
    ip({"netns", "del", name_});
  }
  // machines makes the other side n machines: n addresses of its own on a
  // second network of this run, which our side reaches as hostAddr2.
  std::vector<std::string> machines(size_t n) {
    std::string net = "10.215." + std::to_string(getpid() % 250) + ".";
    hostAddr2 = net + "1";
    std::vector<std::string> out;
    if (!ip({"addr", "add", hostAddr2 + "/24", "dev", hostLink_})) return out;
    for (size_t i = 0; i < n; i++) {
      std::string a = net + std::to_string(10 + i);
      if (!ip({"-n", name_, "addr", "add", a + "/24", "dev", peerLink_})) return {};
      out.push_back(a);
    }
    return out;
  }
  void inside(const std::function<void()>& fn) {
    std::jthread t([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      EXPECT_TRUE(entered) << "could not enter the namespace";
      if (entered) fn();
    });
  }

  bool ok = false;
  std::string hostAddr, peerAddr, hostAddr2;

 private:
  // removeStale removes the namespaces of runs that ended without doing so.
  static void removeStale() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      std::string n = e.path().filename().string();
      if (!base::StartsWith(n, "velk-h")) continue;
      std::string id = n.substr(6);
      if (fs::exists("/proc/" + id)) continue;
      ip({"link", "del", "vh" + id + "a"});
      ip({"netns", "del", n});
    }
  }
  static bool ip(const std::vector<std::string>& args) {
    platform::RunOptions o;
    o.argv = {fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.limit = 10s;
    auto r = platform::RunCaptured(o);
    return r && r->Success();
  }
  std::string name_, hostLink_, peerLink_;
};

#define NEEDS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace (CI runs as root)"

constexpr const char* kGeneration = R"({"prompt":"a fox","size":"64x64"})";

// expectLoopbackServed: a status call and a generation from this machine
// each answer within a second.
void expectLoopbackServed(velksd& s) {
  EXPECT_EQ(s.call("GET", "/velksd/status", "", 1s).Status, 200);
  http::Response gen = s.call("POST", "/v1/images/generations", kGeneration, 1s);
  EXPECT_EQ(gen.Status, 200) << gen.Body;
}

// stillOpen counts the connections that the server has not closed.
size_t stillOpen(const std::vector<std::unique_ptr<sock>>& conns) {
  size_t n = 0;
  for (const auto& c : conns)
    n += c->closed() ? 0 : 1;
  return n;
}

// 300 connections from another machine trickle their heads a byte a second:
// all but the peer's 16 are closed at once, those 16 when their head is
// late, and loopback callers are served throughout.
TEST(HostileCallers, SlowHeadsBlockNobody) {
  NEEDS_ROOT();
  lan net;
  ASSERT_TRUE(net.ok) << "could not set up the network namespace";
  velksd s;
  ASSERT_TRUE(s.ready()) << s.output();
  std::vector<std::unique_ptr<sock>> conns;
  net.inside([&] {
    for (int i = 0; i < 300; i++) {
      conns.push_back(std::make_unique<sock>(net.hostAddr, s.port()));
      if (conns.back()->ok()) conns.back()->send("G");
    }
  });
  // Loopback callers are not held up, a generation included.
  expectLoopbackServed(s);
  auto open = [&] { return stillOpen(conns); };
  EXPECT_TRUE(testutil::WaitFor([&] { return open() <= 16; }, 5s)) << open() << " still open";
  EXPECT_GE(open(), 1u) << "the peer's own room was not given";
  // The rest trickle on; their heads are never complete in time.
  std::string rest = "ET /velksd/status HTTP/1.1\r\n";
  size_t at = 0;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (open() > 0 && std::chrono::steady_clock::now() < end) {
    for (auto& c : conns) {
      if (!c->closed()) c->send(rest.substr(at % rest.size(), 1));
    }
    at++;
    for (auto& c : conns) {
      if (!c->closed() && c->closed(1s)) break;  // waits a second at most, less once one closes
    }
  }
  EXPECT_EQ(open(), 0u);
  for (auto& c : conns)
    EXPECT_EQ(c->got().find("HTTP/1.1 200"), std::string::npos);
}

// Many machines at once, each within its own limit: together they get no
// more than the bounded total, and loopback callers keep their room.
TEST(HostileCallers, ManyMachinesCannotCrowdOutLoopback) {
  NEEDS_ROOT();
  lan net;
  ASSERT_TRUE(net.ok) << "could not set up the network namespace";
  // More machines than the total has room for at their full per-peer share.
  constexpr size_t n = http::kMaxRemoteConnections / http::kMaxConnectionsPerPeer + 4;
  std::vector<std::string> machines = net.machines(n);
  ASSERT_EQ(machines.size(), n) << "could not give the namespace its addresses";
  velksd s;
  ASSERT_TRUE(s.ready()) << s.output();
  std::vector<std::unique_ptr<sock>> conns;
  net.inside([&] {
    for (const std::string& from : machines) {
      for (size_t i = 0; i < http::kMaxConnectionsPerPeer; i++) {
        conns.push_back(std::make_unique<sock>(net.hostAddr2, s.port(), from));
        if (conns.back()->ok()) conns.back()->send("G");
      }
    }
  });
  size_t connected = 0;
  for (auto& c : conns)
    connected += c->ok() ? 1 : 0;
  ASSERT_EQ(connected, machines.size() * http::kMaxConnectionsPerPeer);
  expectLoopbackServed(s);
  auto open = [&] { return stillOpen(conns); };
  // No single machine is over its own limit: only the total closes the rest.
  EXPECT_TRUE(testutil::WaitFor([&] { return open() <= http::kMaxRemoteConnections; }, 5s)) << open() << " still open";
  EXPECT_GT(open(), http::kMaxConnectionsPerPeer);
}

// Without the key, neither a flood of header lines nor announced bodies of
// 256 MiB cost the server memory: heads stop at their limit, bodies are
// refused before a byte of them is read.
TEST(HostileCallers, FloodsWithoutTheKeyCostNoMemory) {
  NEEDS_ROOT();
  lan net;
  ASSERT_TRUE(net.ok) << "could not set up the network namespace";
  velksd s;
  ASSERT_TRUE(s.ready()) << s.output();
  std::atomic<long long> sent{0};
  std::vector<std::string> answers;
  net.inside([&] {
    std::mutex mu;
    std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    std::vector<std::jthread> floods;  // last: joined before what they use goes
    for (int i = 0; i < 6; i++) {
      floods.emplace_back([&] {
        sock c(net.hostAddr, s.port());
        c.send("GET /velksd/status HTTP/1.1\r\nHost: x\r\n");
        std::string block;
        for (int k = 0; k < 64; k++)
          block += line;
        for (long long n = 0; n < 150'000'000 && c.send(block); n += static_cast<long long>(block.size()))
          sent += static_cast<long long>(block.size());
      });
    }
    for (int i = 0; i < 4; i++) {
      floods.emplace_back([&] {
        sock c(net.hostAddr, s.port());
        c.send(
            "POST /v1/images/generations HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: 268435455\r\n\r\n");
        std::string block(1 << 20, 'b');
        for (long long n = 0; n < 268435455 && c.send(block); n += static_cast<long long>(block.size()))
          sent += static_cast<long long>(block.size());
        c.closed(10s);
        std::lock_guard<std::mutex> lk(mu);
        answers.push_back(c.got());
      });
    }
  });
  // A head of many short fields stops at the field limit: closed unanswered,
  // where one field less is answered (refused, for want of the key).
  auto withFields = [&](size_t n) {
    std::string head = "GET /velksd/status HTTP/1.1\r\n";
    for (size_t i = 0; i < n; i++)
      head += i == 0 ? "Host: x\r\n" : "X-F" + std::to_string(i) + ": v\r\n";
    std::string got;
    net.inside([&] {
      sock c(net.hostAddr, s.port());
      c.send(head + "\r\n");
      got = c.until("\r\n\r\n", 1, 10s);
      if (got.empty()) {
        EXPECT_TRUE(c.closed(10s)) << n << " fields";
      }
    });
    return got;
  };
  EXPECT_TRUE(base::StartsWith(withFields(http::kMaxHeaderFields), "HTTP/1.1 401 "));
  EXPECT_EQ(withFields(http::kMaxHeaderFields + 1), "");
  ASSERT_EQ(answers.size(), 4u);
  for (const std::string& a : answers)
    EXPECT_TRUE(base::StartsWith(a, "HTTP/1.1 401 Unauthorized\r\n")) << a.substr(0, 200);
  EXPECT_LT(s.peakRSS(), 100ll << 20) << "after " << (sent.load() >> 20) << " MiB sent";
  EXPECT_EQ(s.call("GET", "/velksd/status").Status, 200);
  std::string log = testutil::ReadAll(s.requestLog());
  EXPECT_EQ(servertest::Occurrences(log, "abgewiesen (401): Zugriffsschluessel fehlt | POST /v1/images/generations"),
            4u)
      << log;
}

// The framing of a connection: bytes left after an early answer are never
// read as a request, pipelined requests are answered in order, keep-alive
// has no request cap, any method reaches the pass-through, a 204 has no
// length.
TEST(HostileCallers, Framing) {
  velksd s;
  ASSERT_TRUE(s.ready()) << s.output();
  {
    sock c("127.0.0.1", s.port());
    c.send(
        "POST /v1/images/generations HTTP/1.1\r\nHost: localhost\r\nContent-Length: 300000000\r\n\r\n"
        "GET /velksd/unload HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(c.closed(10s));
    EXPECT_TRUE(base::StartsWith(c.got(), "HTTP/1.1 413 ")) << c.got();
    EXPECT_EQ(servertest::Occurrences(c.got(), "HTTP/1.1"), 1u) << c.got();
  }
  {
    sock c("127.0.0.1", s.port());
    std::string get = "GET /velksd/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    c.send("GET /v1/models HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello" + get +
           "OPTIONS /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n" + get);
    const std::string& got = c.until("\"state\"", 2);
    size_t models = got.find("\"object\":\"list\""), state = got.find("\"state\""), nc = got.find("HTTP/1.1 204 "),
           last = got.rfind("\"state\"");
    ASSERT_NE(last, state) << got;
    EXPECT_TRUE(models < state && state < nc && nc < last) << got;
    std::string head204 = got.substr(nc, got.find("\r\n\r\n", nc) - nc);
    EXPECT_EQ(head204.find("Content-Length"), std::string::npos) << head204;
    for (int i = 0; i < 12; i++)
      c.send(get);
    EXPECT_EQ(servertest::Occurrences(c.until("\"state\"", 14), "\"state\""), 14u);
    EXPECT_FALSE(c.closed());
  }
  // Any method reaches the pass-through (which passes the engine's answer on).
  for (const char* method : {"PATCH", "PROPFIND"}) {
    sock c("127.0.0.1", s.port());
    c.send(std::string(method) + " /sdapi/v1/options HTTP/1.1\r\nHost: localhost\r\n\r\n");
    c.until("\r\n\r\n");
    EXPECT_TRUE(s.wait(std::string("HTTP ") + method + " /sdapi/v1/options from 127.0.0.1:", 2)) << s.output();
  }
}

// A caller that hangs up while its generation waits for the model to load
// gives up its turn: the engine never gets its request.
TEST(HostileCallers, HangupAbandonsAQueuedGeneration) {
  velksd s({"FAKE_SD_READY_DELAY_MS=1500"});
  ASSERT_TRUE(s.ready()) << s.output();
  ASSERT_EQ(s.call("POST", "/velksd/unload").Status, 200);
  ASSERT_TRUE(testutil::WaitFor([&] { return s.state() == "unloaded"; }, 20s));

  http::Response first;
  std::jthread a([&] { first = s.call("POST", "/v1/images/generations", kGeneration, 60s); });
  ASSERT_TRUE(testutil::WaitFor([&] { return s.state() == "loading"; }, 20s)) << s.output();
  {
    sock b("127.0.0.1", s.port());
    std::string body = R"({"prompt":"the one that leaves","size":"64x64"})";
    b.send(
        "POST /v1/images/generations HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(s.wait("openai-out:", 2)) << s.output();
  }  // hangs up while the model loads
  EXPECT_TRUE(s.wait("HTTP POST /v1/images/generations from 127.0.0.1:", 4)) << s.output();
  a.join();
  EXPECT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(s.engineRequests("/sdapi/v1/txt2img"), 1u);
  std::string log = testutil::ReadAll(s.requestLog());
  EXPECT_EQ(servertest::Occurrences(log, "the one that leaves"), 1u) << log;
  EXPECT_NE(log.find("Fehler: Engine nicht verfuegbar: context canceled | the one that leaves"), std::string::npos)
      << log;
  // The engine never saw the access key.
  EXPECT_EQ(testutil::ReadAll(s.record()).find("VELKSD_API_KEY"), std::string::npos);
}

// A path with line breaks and escapes stays within its own console line.
TEST(HostileCallers, PathsCannotForgeConsoleLines) {
  velksd s;
  ASSERT_TRUE(s.ready()) << s.output();
  EXPECT_EQ(s.call("GET", "/x%0alog:%20/etc/shadow%1b%5b31m%0d").Status, 404);
  ASSERT_TRUE(s.wait("-> 404")) << s.output();
  std::vector<std::string> mentions;
  for (const std::string& l : base::Split(s.output(), "\n")) {
    if (l.find("/etc/shadow") != std::string::npos) mentions.push_back(l);
  }
  ASSERT_EQ(mentions.size(), 2u) << s.output();
  for (const std::string& l : mentions) {
    EXPECT_NE(l.find(" HTTP GET /x log: /etc/shadow [31m from 127.0.0.1:"), std::string::npos) << l;
    EXPECT_EQ(l.find_first_of("\r\x1b"), std::string::npos) << l;
  }
}

// Loopback callers need no key, so a page that reaches the server through
// the browser of this machine under a foreign name is refused.
TEST(HostileCallers, HostRuleAgainstRebinding) {
  velksd s;
  ASSERT_TRUE(s.ready()) << s.output();
  auto withHost = [&](const std::string& host) {
    sock c("127.0.0.1", s.port());
    c.send("GET /velksd/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    c.closed(10s);
    return c.got();
  };
  std::string port = std::to_string(s.port());
  std::vector<std::string> own = {"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port};
  if (std::string name = platform::HostName(); !name.empty()) own.push_back(name + ":" + port);
  for (const std::string& a : platform::LocalAddresses()) {
    if (a.find(':') == std::string::npos) own.push_back(a + ":" + port);
  }
  for (const std::string& host : own)
    EXPECT_TRUE(base::StartsWith(withHost(host), "HTTP/1.1 200 ")) << host;
  std::string refused = withHost("rebound.evil.example:" + port);
  EXPECT_TRUE(base::StartsWith(refused, "HTTP/1.1 403 ")) << refused;
  std::string body = refused.substr(refused.find("\r\n\r\n") + 4);
  auto j = base::ParseJSON(body);
  ASSERT_TRUE(j) << body;
  EXPECT_EQ((*j)["error"]["type"], "invalid_request_error");
}

}  // namespace
