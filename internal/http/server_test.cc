/*
 * Exercises the HTTP server over real loopback sockets, and its path, route, address and query
 * helpers by direct calls. Most server tests build a running fixture, which binds a free port and
 * serves on its own thread, then drive it through the client's Do or through rawConn, which sends
 * bytes exactly as written. Handlers run on server threads, so their findings reach the test
 * thread through a mutex or an atomic. Variables that a handler captures are declared before the
 * fixture, whose destructor shuts the server down and joins the serving thread, so they outlive
 * the handlers.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/mux.h"
#include "http/test_requests.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Get;

// A final slash matters, because Mux treats patterns with and without one differently: a last "."
// or ".." segment leaves the slash behind, so "/a/b/.." gives "/a/" and not "/a". A ".." at the
// root is dropped: in "/sdapi/v1/../../../etc/passwd" two of them use up both segments and the
// third does nothing.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/sdapi/v1/../x", "/sdapi/x"},
      {"/sdapi/v1/../../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},
      {"/sdapi/v1/", "/sdapi/v1/"},
      {"/sdapi/v1/.", "/sdapi/v1/"},
      {"/a/b/..", "/a/"},
      {"a/b", "/a/b"},
      {"/sdcpp/v1/jobs/job_1", "/sdcpp/v1/jobs/job_1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// A pattern that ends in a slash covers everything below it, while one without matches only that
// exact path. So "/sdcpp/v1/vid_gen/x" misses the video route and falls back to the proxy, and
// "/sdcpp/v1" without its slash has no route.
TEST(Mux, LongestPatternWins) {
  Mux m;
  auto answer = [](std::string text) {
    return [text](ServerRequest&, ResponseWriter& w) { WriteBody(w, 200, "text/plain", text); };
  };
  m.Handle("/sdcpp/v1/", answer("proxy"));
  m.Handle("/sdcpp/v1/vid_gen", answer("video"), 64);
  m.Handle("/v1/models", answer("models"));
  struct Case {
    const char* path;
    const char* want;  // "" = no route
  } cases[] = {
      {"/sdcpp/v1/vid_gen", "video"},
      {"/sdcpp/v1/vid_gen/x", "proxy"},
      {"/sdcpp/v1/jobs/1", "proxy"},
      {"/sdcpp/v1/", "proxy"},
      {"/sdcpp/v1", ""},
      {"/v1/models", "models"},
      {"/v1/models/", ""},
      {"/v1/modelsx", ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    ServerRequest req;
    req.Path = c.path;
    ResponseRecorder rec;
    // Mux is called directly with only Path filled in, which is enough for routing, and the
    // recorder stands where a connection would be.
    m.Serve(req, rec);
    if (*c.want == '\0') {
      EXPECT_EQ(rec.Code(), 404) << c.path;
    } else {
      EXPECT_EQ(rec.Body(), c.want) << c.path;
    }
  }
  // The 64 comes from the third argument of Handle. A route registered without one and a path with
  // no route both report the default limit.
  EXPECT_EQ(m.BodyLimit("/sdcpp/v1/vid_gen"), 64u);
  EXPECT_EQ(m.BodyLimit("/sdcpp/v1/jobs/x"), kDefaultBodyLimit);
  EXPECT_EQ(m.BodyLimit("/nowhere"), kDefaultBodyLimit);
}

TEST(Addresses, Table) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "18081"), ":18081");
  EXPECT_EQ(UnmapIPv4("::ffff:192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(UnmapIPv4("::1"), "::1");
  EXPECT_EQ(UnmapIPv4("fe80::1"), "fe80::1");

  struct Split {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } splits[] = {
      {"127.0.0.1:5000", true, "127.0.0.1", "5000"},
      {"[::1]:5000", true, "::1", "5000"},
      {"::1", false, "", ""},
      {"localhost", false, "", ""},
      {"[::1]", false, "", ""},
      {"host:1", true, "host", "1"},
  };
  // The outputs are compared only after a successful split, so callers may not rely on host and
  // port when the result is false. A bare "::1" is refused because its last colon belongs to the
  // address, not to a port.
  for (const Split& s : splits) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(s.in, h, p), s.ok) << s.in;
    if (s.ok) {
      EXPECT_EQ(h, s.host);
      EXPECT_EQ(p, s.port);
    }
  }

  // "localhost" is false even though it usually resolves to a loopback address: only the text is
  // judged, with no lookup.
  struct Loop {
    const char* host;
    bool want;
  } loops[] = {{"127.0.0.1", true},     {"127.8.9.10", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
               {"192.168.1.20", false}, {"10.0.0.1", false},  {"localhost", false}, {"", false},
               {"fe80::1", false},      {"::", false}};
  for (const Loop& l : loops)
    EXPECT_EQ(IsLoopbackIP(l.host), l.want) << l.host;
}

TEST(ServerRequest, QueryAndRecorder) {
  ServerRequest req;
  // The first "a" wins over the second, and both "%20" and "+" become a space. A parameter without
  // a value, one with a malformed escape and a missing one give the same empty string, so Query
  // can't tell them apart.
  req.RawQuery = "a=1&name=x%20y+z&flag&a=2&bad=%zz";
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.Query("name"), "x y z");
  EXPECT_EQ(req.Query("flag"), "");
  EXPECT_EQ(req.Query("bad"), "");
  EXPECT_EQ(req.Query("missing"), "");
  req.RemoteHost = "::1";
  req.RemotePort = 5;
  EXPECT_EQ(req.RemoteAddr(), "[::1]:5");

  ResponseRecorder rec;
  EXPECT_EQ(rec.Code(), 0);
  rec.Header().Set("X-A", "1");
  EXPECT_TRUE(rec.Write("ab"));
  // The recorder copies the fields when the head goes out, here at the first Write. X-B lands in
  // the live fields only and must not show in HeaderSent.
  rec.Header().Set("X-B", "late");
  rec.WriteHead(500);  // too late: the head went out with the first Write
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.HeaderSent().Get("X-A"), "1");
  EXPECT_FALSE(rec.HeaderSent().Has("X-B"));
  rec.Hangup();
  EXPECT_FALSE(rec.Write("c"));
  EXPECT_FALSE(rec.Flush());
  // The "c" offered after Hangup was refused and must not have been stored either.
  EXPECT_EQ(rec.Body(), "ab");

  // Status 204 allows no body, so a later Write reports false although this client never hung up.
  ResponseRecorder noBody;
  WriteBody(noBody, 204, "", "");
  EXPECT_EQ(noBody.Code(), 204);
  EXPECT_FALSE(noBody.Write("x"));
}

// A server on a kernel-chosen port, serving on a thread of the test.
struct running {
  Server srv;
  std::thread t;
  base::Status result;
  explicit running(Handler h, ServerOptions opt = {}, const std::string& host = "127.0.0.1")
      : srv(std::move(h), std::move(opt)) {
    auto st = srv.Bind(host, 0);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    // The thread starts in the constructor body, when result has already been constructed. Started
    // from the initializer list, it could write to a member that doesn't exist yet, as result is
    // declared after t. Read result only after the join.
    t = std::thread([this] { result = srv.Serve(); });
  }
  ~running() {
    // Shutdown must come before the join, since Serve returns only once the server is shut down
    // and the join would otherwise wait forever.
    srv.Shutdown(std::chrono::seconds(5));
    t.join();
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + JoinHostPort(host, std::to_string(srv.Port())) + path;
  }
};

// Builds options that differ from the defaults only in the body limit, so a test can give one path
// a tiny limit.
ServerOptions limited(std::function<size_t(std::string_view)> limit) {
  ServerOptions o;
  o.BodyLimit = std::move(limit);
  return o;
}

// A failure is recorded without leaving the test, and an empty Response is returned. Callers can
// then go on to release blocked threads instead of returning with them still joinable.
Response mustDo(Request r) {
  auto resp = Do(r);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
  return resp ? *resp : Response{};
}

// rawConn speaks HTTP by hand, for what the clients never send.
class rawConn {
 public:
  explicit rawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~rawConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  bool send(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error.
    // Without it SIGPIPE would end the whole test process, and several tests here provoke such
    // closes.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // readUntil reads until the text holds want, the peer closes, or the limit.
  std::string readUntil(std::string_view want, std::chrono::milliseconds limit = 5s) {
    // The deadline is fixed once, so a peer that trickles bytes can't extend the wait. Text from
    // earlier calls stays in got_ and is searched first, so a repeated request needs a distinct
    // text to wait for.
    auto end = std::chrono::steady_clock::now() + limit;
    while (got_.find(want) == std::string::npos && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      // A reset, reported as -1, counts as closed just like an orderly end. A server that closes
      // with unread input still waiting may cause a reset.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // closedByPeer reads until the peer closes; false at the limit.
  bool closedByPeer(std::chrono::milliseconds limit = 5s) {
    // The wanted text starts with a NUL byte, which the answers in these tests don't contain, so
    // the read ends only at the close or the limit.
    readUntil(std::string(1, '\0') + "never", limit);
    return closed_;
  }
  void close_() {
    ::close(fd_);
    // Cleared so that the destructor doesn't close the number again. The server runs in the same
    // process and may have been given that descriptor for something else by then.
    fd_ = -1;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false, closed_ = false;
  std::string got_;
};

TEST(Server, BodiesArriveRawWithinTheRouteLimit) {
  std::mutex mu;
  ServerRequest seen;
  running r(
      [&](ServerRequest& req, ResponseWriter& w) {
        {
          std::lock_guard<std::mutex> lk(mu);
          seen = req;
        }
        WriteBody(w, 200, "text/plain", std::to_string(req.Body.size()));
      },
      limited([](std::string_view path) { return path == "/small" ? size_t(10) : size_t(1 << 20); }));

  // A multipart body stays as the client sent it, Content-Type included.
  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\ncat\r\n--XyZ--\r\n";
  Request post;
  post.Method = "POST";
  post.URL = r.url("/edit");
  post.Body = form;
  post.Header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  Response resp = mustDo(post);
  EXPECT_EQ(resp.Status, 200);
  {
    // The answer has arrived, but a socket doesn't order memory between threads. The mutex is what
    // makes the handler's copy visible here.
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen.Body, form);
    EXPECT_EQ(seen.Header.Get("Content-Type"), "multipart/form-data; boundary=XyZ");
    EXPECT_FALSE(seen.BodyTooLarge);
  }

  // Over the limit, announced or chunked: the handler learns it and gets no body.
  for (bool chunked : {false, true}) {
    Request big;
    big.Method = "POST";
    big.URL = r.url("/small");
    big.Body = std::string(100, 'x');
    // With chunked framing the head announces no length, so the limit of 10 can only be noticed
    // while the 100 bytes are being read. Without it the announced length already decides.
    if (chunked) big.Header.Set("Transfer-Encoding", "chunked");
    resp = mustDo(big);
    // The handler answers with the size of the body it saw, so "0" shows that it ran and got none
    // of the 100 bytes.
    EXPECT_EQ(resp.Body, "0") << chunked;
    EXPECT_EQ(resp.Header.Get("Connection"), "close");
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(seen.BodyTooLarge) << chunked;
  }
}

TEST(Server, PathsAreDecodedAndCleaned) {
  std::mutex mu;
  ServerRequest seen;
  running r([&](ServerRequest& req, ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen = req;
    }
    WriteBody(w, 200, "application/json", std::string(4000, 'a'));
  });
  // libcurl cleans paths itself: speak by hand.
  rawConn c(r.srv.Port());
  ASSERT_TRUE(c.ok());
  // The path is cut at "?", decoded, then cleaned: "/sdapi/v1/../x/./y%20z" becomes "/sdapi/x/y
  // z". Target and RawQuery keep their escapes, and only Query turns "%41" into "A".
  c.send("GET /sdapi/v1/../x/./y%20z?q=1&p=%41 HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
  std::string got = c.readUntil(std::string(4000, 'a'));
  // The request offers gzip and 4000 equal bytes would compress well, yet the body must go out as
  // written with its plain length.
  EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(got.find("Content-Length: 4000\r\n"), std::string::npos) << got.substr(0, 200);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(seen.Target, "/sdapi/v1/../x/./y%20z?q=1&p=%41");
  EXPECT_EQ(seen.Path, "/sdapi/x/y z");
  EXPECT_EQ(seen.RawQuery, "q=1&p=%41");
  EXPECT_EQ(seen.Query("p"), "A");
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Header.Get("host"), "h");
}

// Framing: pipelined requests answered in order on one connection, bodies
// of every method framed by their length, an early answer that closes the
// connection before unread bytes could pass for a request, 204 without a
// length, any method token, a bad head answered 400.
TEST(Server, Framing) {
  running r(
      [&](ServerRequest& req, ResponseWriter& w) {
        if (req.Path == "/empty") return WriteBody(w, 204, "", "");
        if (req.Path == "/big") return WriteBody(w, 413, "text/plain", "too big\n");
        WriteBody(w, 200, "text/plain", req.Method + " " + req.Path + " [" + req.Body + "]\n");
      },
      limited([](std::string_view path) { return path == "/big" ? size_t(4) : size_t(100); }));

  {
    rawConn c(r.srv.Port());
    // Five requests go out in one piece, so each must end exactly where its framing says. If the 5
    // body bytes of the second GET were left unread, the next method would read as "helloBREW".
    c.send(
        "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
        "BREW /c HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok"
        "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n"
        "POST /d HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    std::string got = c.readUntil("POST /d [abc]");
    size_t a = got.find("GET /a []"), b = got.find("GET /b [hello]"), brew = got.find("BREW /c [ok]"),
           empty = got.find("204 No Content"), d = got.find("POST /d [abc]");
    ASSERT_NE(d, std::string::npos) << got;
    // A missing answer has position npos, the largest size_t, and so breaks the chain of
    // comparisons just as a wrong order does.
    EXPECT_TRUE(a < b && b < brew && brew < empty && empty < d) << got;
    // Only the head of the 204 answer is cut out, since its neighbours do carry a Content-Length.
    std::string noContent = got.substr(empty, got.find("\r\n\r\n", empty) - empty);
    EXPECT_EQ(noContent.find("Content-Length"), std::string::npos) << noContent;
    EXPECT_FALSE(c.closedByPeer(100ms)) << "a kept-alive connection closed";
  }
  {
    // An announced length over the limit: answered, the body never read,
    // the connection closed; what followed is not served.
    rawConn c(r.srv.Port());
    // The announced 80 bytes exceed the limit of 4, and the bytes that follow look like a request
    // of their own. If the server went on parsing after the 413, the handler would echo
    // "/smuggled" and the last check would find it.
    c.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 80\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_NE(c.got().find("413"), std::string::npos) << c.got();
    EXPECT_NE(c.got().find("Connection: close"), std::string::npos) << c.got();
    EXPECT_EQ(c.got().find("smuggled"), std::string::npos) << c.got();
  }
  {
    rawConn c(r.srv.Port());
    // With an unreadable length the end of the body is unknown, so the connection can't be used
    // for another request and has to close.
    c.send("GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: nonsense\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_NE(c.got().find("400 Bad Request"), std::string::npos) << c.got();
  }
  {
    // HTTP/1.0 closes after its answer unless it asks to keep the connection.
    rawConn c(r.srv.Port());
    c.send("GET /old HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_NE(c.got().find("HTTP/1.0 200 OK"), std::string::npos) << c.got();
  }
}

// The head is limited in size, field count and time; a client that goes
// over any of them loses its connection.
TEST(Server, HeadLimits) {
  std::atomic<int> served{0};
  ServerOptions opt;
  opt.HeadTimeout = 300ms;
  running r(
      [&](ServerRequest&, ResponseWriter& w) {
        served++;
        WriteBody(w, 200, "text/plain", "ok");
      },
      opt);
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Host plus 100 of these makes 101 fields, one over the limit.
  for (size_t i = 0; i < kMaxHeaderFields; i++)
    many += "X-F" + std::to_string(i) + ": v\r\n";
  std::string huge = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kMaxHeadBytes, 'b') + "\r\n\r\n";
  // The three heads break one limit each: too many fields, a single value that alone fills the
  // size limit, and a head that never ends and must run into the 300 ms timeout.
  for (const std::string& head : {many + "\r\n", huge, std::string("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ")}) {
    rawConn c(r.srv.Port());
    c.send(head);
    EXPECT_TRUE(c.closedByPeer()) << head.substr(0, 40);
    EXPECT_EQ(c.got().find("200 OK"), std::string::npos);
  }
  EXPECT_EQ(served.load(), 0);
  // Just under the field limit passes.
  std::string fine = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Host plus 99 of these makes exactly 100 fields, so the limit itself is still allowed.
  for (size_t i = 0; i + 1 < kMaxHeaderFields; i++)
    fine += "X-F" + std::to_string(i) + ": v\r\n";
  rawConn c(r.srv.Port());
  c.send(fine + "\r\n");
  EXPECT_NE(c.readUntil("ok").find("200 OK"), std::string::npos);
}

// Keep-alive has no request cap; an idle connection closes after the idle
// limit.
TEST(Server, KeepAliveAndIdleLimit) {
  ServerOptions opt;
  opt.IdleTimeout = 200ms;
  running r([](ServerRequest& req, ResponseWriter& w) { WriteBody(w, 200, "text/plain", "n=" + req.Query("n") + ";"); },
            opt);
  rawConn c(r.srv.Port());
  for (int i = 0; i < 50; i++) {
    c.send("GET /?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // The number makes each answer distinct in the collected text. A fixed text would be found in
    // the first answer and end the later waits at once.
    ASSERT_NE(c.readUntil("n=" + std::to_string(i) + ";").find("n=" + std::to_string(i) + ";"), std::string::npos);
  }
  EXPECT_TRUE(c.closedByPeer());
}

// A client that stops reading its answer, or stops sending its body, frees
// its connection after the stall limit: the handler's writes fail, a body
// that never completes reaches no handler.
TEST(Server, StalledPeersAreLetGo) {
  ServerOptions opt;
  opt.StallTimeout = 300ms;
  std::atomic<int> handled{0};
  std::atomic<bool> writeFailed{false};
  std::mutex mu;
  std::condition_variable cv;
  running r(
      [&](ServerRequest& req, ResponseWriter& w) {
        handled++;
        if (req.Path != "/flood") return WriteBody(w, 200, "text/plain", "ok");
        bool ok = true;
        // Up to 4000 pieces of 64 KiB are offered, 250 MiB in all, far more than socket buffers
        // usually hold. The writes therefore block on the silent reader until the stall limit
        // makes one fail.
        for (int i = 0; i < 4000 && ok; i++)
          ok = w.Write(std::string(1 << 16, 'x')) && w.Flush();
        // The flag is atomic, but it is set under the mutex so that the change can't slip between
        // the waiter's check and its sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> lk(mu);
        writeFailed = !ok;
        cv.notify_all();
      },
      opt);
  // reader stays open until the test ends, so the failed write comes from the stall and not from a
  // hang-up.
  rawConn reader(r.srv.Port());
  reader.send("GET /flood HTTP/1.1\r\nHost: h\r\n\r\n");  // and never reads
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return writeFailed.load(); }));
  }
  rawConn sender(r.srv.Port());
  // Only 9 of the 1000 announced bytes are sent. The count of 1 below belongs to the flood
  // request, which shows that this one never reached the handler.
  sender.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nonly this");
  EXPECT_TRUE(sender.closedByPeer());
  EXPECT_EQ(handled.load(), 1);
}

TEST(Server, ConnectionsOverTheLimitAreClosedAtOnce) {
  ServerOptions opt;
  opt.MaxLoopbackConnections = 3;
  running r([](ServerRequest&, ResponseWriter& w) { WriteBody(w, 200, "text/plain", "ok"); }, opt);
  std::vector<std::unique_ptr<rawConn>> held;
  // Each connection is kept alive after its answer and goes on holding its place while it idles.
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<rawConn>(r.srv.Port()));
    held.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(held.back()->readUntil("ok").find("200 OK"), std::string::npos);
  }
  rawConn over(r.srv.Port());
  over.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(over.closedByPeer());
  // A connection over the limit gets no error answer at all, just the close.
  EXPECT_EQ(over.got(), "");
  // A freed place is taken again.
  held.pop_back();
  bool servedAgain = false;
  // The server notices the closed connection in its own time, so early attempts may still be
  // turned away. Such an attempt ends quickly because the server closes it.
  for (int attempt = 0; attempt < 100 && !servedAgain; attempt++) {
    rawConn again(r.srv.Port());
    again.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    servedAgain = again.readUntil("ok").find("200 OK") != std::string::npos;
  }
  EXPECT_TRUE(servedAgain);
}

// The admission hook decides from the head: a refused request's body is
// never read (not even asked for with 100-continue), an admitted one is.
TEST(Server, AdmissionBeforeTheBody) {
  std::atomic<int> handled{0};
  ServerOptions opt;
  opt.Admit = [](ServerRequest& req, ResponseWriter& w) {
    EXPECT_TRUE(req.Body.empty());
    if (req.Header.Get("Authorization") == "yes") return true;
    WriteBody(w, 401, "text/plain", "no\n");
    return false;
  };
  running r(
      [&](ServerRequest& req, ResponseWriter& w) {
        handled++;
        WriteBody(w, 200, "text/plain", "len " + std::to_string(req.Body.size()));
      },
      opt);
  {
    rawConn c(r.srv.Port());
    // No body is sent, as a client that expects 100-continue waits for permission first. The
    // refusal must come as the final answer, without an interim 100 before it.
    c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(c.got().find("100 Continue"), std::string::npos) << c.got();
    EXPECT_NE(c.got().find("401"), std::string::npos) << c.got();
  }
  EXPECT_EQ(handled.load(), 0);
  rawConn c(r.srv.Port());
  c.send("POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The three body bytes are held back until the interim answer is seen, so a server that waited
  // for the body before sending it would fail here.
  EXPECT_NE(c.readUntil("100 Continue").find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos);
  c.send("abc");
  EXPECT_NE(c.readUntil("len 3").find("len 3"), std::string::npos) << c.got();
  EXPECT_EQ(handled.load(), 1);
}

// A streamed answer goes out as it is flushed; a client that hangs up stops
// the request's token and makes the next Write fail.
TEST(Server, StreamingAndHangup) {
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  bool stopped = false, writeFailed = false;
  running r([&](ServerRequest& req, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHead(200);
    EXPECT_TRUE(w.Write("data: one\n\n"));
    EXPECT_TRUE(w.Flush());
    // Wait for the hang-up: the token stops without any write.
    std::stop_callback wake(req.Stop, [&] {
      // Taking the mutex before notifying closes the gap between the waiter's check of the token
      // and its sleep.
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    // Locked only after wake exists: if the stop was already requested, the callback runs inside
    // the constructor on this thread and needs the same mutex. Being declared later, lk is also
    // released before the destructor of wake, which waits for a callback still running.
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 10s, [&] { return req.Stop.stop_requested(); });
    stopped = req.Stop.stop_requested();
    // The writes below can block, so they run without the mutex that the test thread needs for its
    // own wait.
    lk.unlock();
    bool ok = true;
    for (int i = 0; i < 200 && ok; i++)
      ok = w.Write(std::string(1 << 16, 'x')) && w.Flush();
    lk.lock();
    writeFailed = !ok;
    // Set last, under the same lock as both results, so a test thread that sees step 1 also sees
    // their final values.
    step = 1;
    cv.notify_all();
  });
  rawConn c(r.srv.Port());
  c.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.readUntil("data: one");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  // The chunk size is hexadecimal: "data: one" is 9 bytes and the two newlines make 11, written as
  // "b".
  EXPECT_NE(got.find("\r\nb\r\ndata: one\n\n\r\n"), std::string::npos) << got;
  c.close_();
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return step == 1; }));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(writeFailed);
}

TEST(Server, SlowRequestsDoNotBlockOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  running r([&](ServerRequest& req, ResponseWriter& w) {
    if (req.Path == "/slow") {
      waiting++;
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    WriteBody(w, 200, "text/plain", "ok");
  });
  std::vector<std::thread> slow;
  for (int i = 0; i < 12; i++) {
    slow.emplace_back([&] {
      Request q;
      q.URL = r.url("/slow");
      (void)Do(q);
    });
  }
  // Waits until all 12 requests are inside the handler, so the quick one really competes with
  // blocked handlers.
  while (waiting < 12)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Request quick;
  quick.URL = r.url("/status");
  // If the blocked handlers did hold up others, this request would fail after 5 seconds instead of
  // hanging the test.
  quick.Timeout = std::chrono::seconds(5);
  Response resp = mustDo(quick);
  EXPECT_EQ(resp.Body, "ok");
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : slow)
    t.join();
}

TEST(Server, SecondServerOnTheSamePortFails) {
  running a([](ServerRequest&, ResponseWriter& w) { WriteBody(w, 200, "text/plain", "a"); });
  // The empty host asks for every interface, which includes the address already taken, so it must
  // fail as well.
  for (std::string host : {"127.0.0.1", ""}) {
    Server b([](ServerRequest&, ResponseWriter&) {});
    auto st = b.Bind(host, a.srv.Port());
    EXPECT_FALSE(st) << "host " << host;
  }
}

TEST(Server, AllInterfacesShowIPv4PeersDotted) {
  std::mutex mu;
  std::string peer;
  running r(
      [&](ServerRequest& req, ResponseWriter& w) {
        {
          std::lock_guard<std::mutex> lk(mu);
          peer = req.RemoteAddr();
        }
        WriteBody(w, 200, "text/plain", "ok");
      },
      {}, "");
  Response resp = mustDo(Get(r.url("/")));
  EXPECT_EQ(resp.Status, 200);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
  }
  resp = mustDo(Get(r.url("/", "::1")));
  EXPECT_EQ(resp.Status, 200);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(peer.rfind("[::1]:", 0), 0u) << peer;
}

TEST(Server, ShutdownEndsServeAndStopsRequests) {
  auto srv = std::make_unique<Server>([](ServerRequest&, ResponseWriter& w) { WriteBody(w, 200, "text/plain", "ok"); });
  // Checked before the thread starts: an ASSERT that returned with a joinable thread would
  // terminate the process.
  ASSERT_TRUE(srv->Bind("127.0.0.1", 0));
  base::Status result;
  std::thread t([&] { result = srv->Serve(); });
  // Shutdown may come before the accept loop runs; Serve must still return.
  EXPECT_TRUE(srv->Shutdown(std::chrono::seconds(5)));
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Server::IsServerClosed(result.error()));
  EXPECT_TRUE(srv->StopToken().stop_requested());

  // A running request sees its token stop; an idle connection is closed.
  std::atomic<bool> inside{false};
  running r([&](ServerRequest& req, ResponseWriter& w) {
    if (req.Path == "/wait") {
      inside = true;
      // The order of these locals matters: wake goes away before cv and m, and its destructor
      // waits for a callback in progress, so the callback never touches a dead mutex or condition
      // variable.
      std::mutex m;
      std::condition_variable cv;
      std::stop_callback wake(req.Stop, [&] {
        std::lock_guard<std::mutex> l(m);
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lk(m);
      cv.wait_for(lk, 20s, [&] { return req.Stop.stop_requested(); });
    }
    WriteBody(w, 200, "text/plain", req.Stop.stop_requested() ? "stopped" : "ok");
  });
  rawConn idle(r.srv.Port());
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Reading the whole answer first leaves this connection waiting between requests, the state that
  // Shutdown is expected to close.
  idle.readUntil("ok");
  rawConn busy(r.srv.Port());
  busy.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  // Shutdown must find the request already in its handler, otherwise the test wouldn't show a
  // running request being stopped.
  while (!inside)
    std::this_thread::sleep_for(1ms);
  // The handler waits up to 20 seconds for its token, longer than this limit, so a token that
  // never stopped would make Shutdown return false. The fixture's destructor calls Shutdown again
  // later, so repeated calls have to work.
  EXPECT_TRUE(r.srv.Shutdown(5s));
  EXPECT_TRUE(idle.closedByPeer());
  // The stopped request still delivers its answer before its connection closes.
  EXPECT_NE(busy.readUntil("stopped").find("stopped"), std::string::npos);
  EXPECT_TRUE(busy.closedByPeer());
}

}  // namespace
}  // namespace http
