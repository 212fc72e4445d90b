#include "http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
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

using testing::Get;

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

TEST(Mux, LongestPatternWins) {
  Mux m;
  m.Handle("/sdcpp/v1/", [](const httplib::Request&, httplib::Response& res) { res.body = "proxy"; });
  m.Handle(
      "/sdcpp/v1/vid_gen", [](const httplib::Request&, httplib::Response& res) { res.body = "video"; }, 64);
  m.Handle("/v1/models", [](const httplib::Request&, httplib::Response& res) { res.body = "models"; });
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
    httplib::Request req;
    req.path = c.path;
    httplib::Response res;
    m.Serve(req, res);
    if (*c.want == '\0') {
      EXPECT_EQ(res.status, 404) << c.path;
    } else {
      EXPECT_EQ(res.body, c.want) << c.path;
    }
  }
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
  for (const Split& s : splits) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(s.in, h, p), s.ok) << s.in;
    if (s.ok) {
      EXPECT_EQ(h, s.host);
      EXPECT_EQ(p, s.port);
    }
  }

  struct Loop {
    const char* host;
    bool want;
  } loops[] = {{"127.0.0.1", true},     {"127.8.9.10", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
               {"192.168.1.20", false}, {"10.0.0.1", false},  {"localhost", false}, {"", false},
               {"fe80::1", false},      {"::", false}};
  for (const Loop& l : loops)
    EXPECT_EQ(IsLoopbackIP(l.host), l.want) << l.host;
}

// A server on a kernel-chosen port, serving on a thread of the test.
struct running {
  Server srv;
  std::thread t;
  base::Status result;
  running(Handler h, std::function<size_t(std::string_view)> limit, const std::string& host = "127.0.0.1")
      : srv(std::move(h), std::move(limit)) {
    auto st = srv.Bind(host, 0);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    t = std::thread([this] { result = srv.Serve(); });
  }
  ~running() {
    srv.Shutdown(std::chrono::seconds(5));
    t.join();
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + JoinHostPort(host, std::to_string(srv.Port())) + path;
  }
};

Response mustDo(Request r) {
  auto resp = Do(r);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
  return resp ? *resp : Response{};
}

TEST(Server, BodiesArriveRawWithinTheRouteLimit) {
  std::mutex mu;
  httplib::Request seen;
  bool tooLarge = false;
  running r(
      [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(mu);
        seen = req;
        tooLarge = BodyTooLarge(req);
        res.status = 200;
        res.set_content(std::to_string(req.body.size()), "text/plain");
      },
      [](std::string_view path) { return path == "/small" ? size_t(10) : size_t(1 << 20); });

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
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen.body, form);
    EXPECT_EQ(seen.get_header_value("Content-Type"), "multipart/form-data; boundary=XyZ");
    EXPECT_TRUE(seen.files.empty());
    // The library's own pseudo fields never reach the handler.
    EXPECT_FALSE(seen.has_header("REMOTE_ADDR"));
    EXPECT_FALSE(seen.has_header("LOCAL_PORT"));
    EXPECT_FALSE(tooLarge);
  }

  // Over the limit, announced or chunked: the handler learns it and gets no body.
  for (bool chunked : {false, true}) {
    Request big;
    big.Method = "POST";
    big.URL = r.url("/small");
    big.Body = std::string(100, 'x');
    if (chunked) big.Header.Set("Transfer-Encoding", "chunked");
    resp = mustDo(big);
    EXPECT_EQ(resp.Body, "0") << chunked;
    EXPECT_EQ(resp.Header.Get("Connection"), "close");
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(tooLarge) << chunked;
  }

  // A forged marker from the client counts for nothing.
  Request forged;
  forged.Method = "POST";
  forged.URL = r.url("/small");
  forged.Body = "abc";
  forged.Header.Set("X-Velk-Front-Body-Too-Large", "1");
  resp = mustDo(forged);
  EXPECT_EQ(resp.Body, "3");
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_FALSE(tooLarge);
  }
}

TEST(Server, PathsAreCleanedAndAnswersNotCompressed) {
  std::mutex mu;
  std::string path, target;
  running r(
      [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(mu);
        path = req.path;
        target = req.target;
        res.set_content(std::string(4000, 'a'), "application/json");
      },
      nullptr);
  // libcurl cleans paths itself: speak through the other client.
  httplib::Client c("127.0.0.1", r.srv.Port());
  auto res = c.Get("/sdapi/v1/../x/./y?q=1", httplib::Headers{{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body.size(), 4000u);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(target.substr(target.find('?')), "?q=1");
  EXPECT_EQ(target.substr(0, target.find('?')), "/sdapi/v1/../x/./y");
  EXPECT_EQ(path, "/sdapi/x/y");
}

TEST(Server, PostWithoutLengthHasAnEmptyBody) {
  running r([](const httplib::Request& req,
               httplib::Response& res) { res.set_content("got " + std::to_string(req.body.size()), "text/plain"); },
            nullptr);
  // Both clients always send a length; speak HTTP by hand.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r.srv.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string q = "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, q.data(), q.size()), static_cast<ssize_t>(q.size()));
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_NE(got.find("got 0"), std::string::npos) << got;
}

TEST(Server, SlowRequestsDoNotBlockOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  running r(
      [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/slow") {
          waiting++;
          std::unique_lock<std::mutex> lk(mu);
          cv.wait(lk, [&] { return release; });
        }
        res.set_content("ok", "text/plain");
      },
      nullptr);
  // More slow requests than the library's default pool has threads.
  std::vector<std::thread> slow;
  for (int i = 0; i < 12; i++) {
    slow.emplace_back([&] {
      Request q;
      q.URL = r.url("/slow");
      (void)Do(q);
    });
  }
  while (waiting < 12)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Request quick;
  quick.URL = r.url("/status");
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
  running a([](const httplib::Request&, httplib::Response& res) { res.set_content("a", "text/plain"); }, nullptr);
  for (std::string host : {"127.0.0.1", ""}) {
    Server b([](const httplib::Request&, httplib::Response&) {}, nullptr);
    auto st = b.Bind(host, a.srv.Port());
    EXPECT_FALSE(st) << "host " << host;
  }
}

TEST(Server, AllInterfacesShowIPv4PeersDotted) {
  std::mutex mu;
  std::string peer;
  running r(
      [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(mu);
        peer = PeerAddress(req);
        res.set_content("ok", "text/plain");
      },
      nullptr, "");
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

TEST(Server, ShutdownEndsServe) {
  auto srv = std::make_unique<Server>(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); }, nullptr);
  ASSERT_TRUE(srv->Bind("127.0.0.1", 0));
  base::Status result;
  std::thread t([&] { result = srv->Serve(); });
  // Shutdown may come before the accept loop runs; Serve must still return.
  EXPECT_TRUE(srv->Shutdown(std::chrono::seconds(5)));
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Server::IsServerClosed(result.error()));
  EXPECT_TRUE(srv->StopToken().stop_requested());
}

}  // namespace
}  // namespace http
