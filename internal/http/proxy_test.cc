/*
 * Tests the proxy over real loopback connections: a client request reaches a front server, whose
 * handler runs the proxy against a test backend. The checks look at the answer the client got, the
 * requests the backend recorded and the lines logged. The path and query helpers are tested
 * directly, without servers.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/codec.h"
#include "base/log.h"
#include "http/client.h"
#include "http/server.h"
#include "http/test_requests.h"
#include "http/testserver/testserver.h"
#include "testutil/testutil.h"

namespace http {
namespace {

using testing::Get;

// answer: a backend route with exactly these fields (the test server adds
// its own Content-Type to plain routes).
httptest::Route answer(int status, std::string body, std::string type,
                       std::vector<std::pair<std::string, std::string>> fields = {}) {
  httptest::Route r;
  // Captured by copy, since the handler runs after answer has returned and its parameters are
  // gone.
  r.Custom = [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [k, v] : fields)
      res.set_header(k, v);
    res.set_content(body, type);
  };
  return r;
}

// A front that passes everything to a backend through the proxy.
struct proxied {
  // Declared in this order so that front is destroyed before the proxy and the backend its handler
  // uses.
  httptest::Server backend;
  ReverseProxy proxy;
  // Counts the proxy calls that returned; atomic, as server threads raise it while the test reads
  // it.
  std::atomic<int> done{0};
  std::unique_ptr<Server> front;
  std::thread t;

  explicit proxied(std::function<void(ReverseProxy&)> setup = {}) {
    proxy.Target = "http://127.0.0.1:" + std::to_string(backend.Port());
    // Runs after Target is set, so a test can replace it, and before the front exists, so the
    // proxy is not changed while serving.
    if (setup) setup(proxy);
    front = std::make_unique<Server>([this](ServerRequest& req, ResponseWriter& w) {
      proxy.Serve(req, w);
      done++;
    });
    // Port 0 takes a free port, which url reads back. Bind already listens, so a request sent
    // before Serve gets going waits instead of being refused.
    EXPECT_TRUE(front->Bind("127.0.0.1", 0));
    t = std::thread([this] { (void)front->Serve(); });
  }
  ~proxied() {
    // Shutdown makes Serve return, which ends the thread; destroying a thread that was not joined
    // would terminate the process.
    front->Shutdown(std::chrono::seconds(5));
    t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(front->Port()) + path; }
};

TEST(ReverseProxy, ForwardsTheRequestLessHopAndDroppedFields) {
  proxied p([](ReverseProxy& rp) { rp.DropRequestFields = {"Authorization", "Accept-Encoding"}; });
  p.backend.Handle("/sdapi/v1/img2img", answer(200, "{\"ok\":true}", "application/json"));
  Request req;
  req.Method = "POST";
  req.URL = p.url("/sdapi/v1/img2img?x=1&y=%20");
  req.Body = "{\"prompt\":\"cat\"}";
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Authorization", "Bearer secret");
  req.Header.Set("Accept-Encoding", "gzip");
  req.Header.Set("X-Custom", "kept");
  // Naming X-Hop here makes it a hop-by-hop field for this request, though it is not in the
  // proxy's fixed list.
  req.Header.Set("Connection", "keep-alive, X-Hop");
  req.Header.Set("X-Hop", "dropped");
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "{\"ok\":true}");
  // The client can have the whole answer before the handler returns, so the count is awaited
  // rather than read once.
  EXPECT_TRUE(testutil::WaitFor([&] { return p.done.load() == 1; })) << p.done.load();

  auto got = p.backend.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Path, "/sdapi/v1/img2img");
  EXPECT_EQ(got[0].Body, "{\"prompt\":\"cat\"}");
  EXPECT_EQ(got[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header.Get("X-Custom"), "kept");
  EXPECT_FALSE(got[0].Header.Has("Authorization"));
  EXPECT_FALSE(got[0].Header.Has("Accept-Encoding"));
  EXPECT_FALSE(got[0].Header.Has("X-Hop"));
  EXPECT_EQ(got[0].Header.Values("REMOTE_ADDR").size(), 1u);  // the backend library's own
  EXPECT_EQ(got[0].Header.Get("X-Forwarded-For"), "127.0.0.1");
}

TEST(ReverseProxy, BufferedAnswersGoThroughTheHook) {
  proxied p([](ReverseProxy& rp) {
    // Picks /a and /fail for the hook; /b answers 202 with a length and a type, so it streams past
    // the hook unmarked.
    rp.Buffer = [](const Response& head) { return head.Status == 200; };
    rp.ModifyResponse = [](ProxyAnswer& a) {
      if (a.Body == "fail") return base::Status(base::Error("hook failed"));
      a.Body += " marked " + a.RequestPath;
      return base::Ok();
    };
  });
  p.backend.Handle("/a", answer(200, "body", "text/plain", {{"X-Engine", "1"}}));
  p.backend.Handle("/fail", answer(200, "fail", "text/plain"));
  p.backend.Handle("/b", answer(202, "queued", "application/json"));
  std::vector<std::string> logs;
  base::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });

  auto a = Do(Get(p.url("/a")));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Body, "body marked /a");
  // The hook grew the body from 4 bytes to 14, so the target's own length would be wrong here.
  EXPECT_EQ(a->ContentLength(), static_cast<int64_t>(a->Body.size()));
  EXPECT_EQ(a->Header.Get("X-Engine"), "1");
  EXPECT_EQ(a->Header.Values("Content-Type").size(), 1u);

  auto b = Do(Get(p.url("/b")));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Status, 202);
  EXPECT_EQ(b->Body, "queued");

  auto f = Do(Get(p.url("/fail")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Status, 502);
  EXPECT_EQ(f->Body, "");
  base::SetLogSink({});
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("http: proxy error: hook failed"), std::string::npos) << logs.back();
  EXPECT_TRUE(testutil::WaitFor([&] { return p.done.load() == 3; })) << p.done.load();
}

TEST(ReverseProxy, LargeAnswersStreamUnchanged) {
  proxied p;
  httptest::Route big;
  big.Size = 20 << 20;
  big.Headers = {{"Content-Type", "application/octet-stream"}};
  p.backend.Handle("/big", big);
  auto r = Do(Get(p.url("/big")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body.size(), size_t(20 << 20));
  EXPECT_EQ(base::Sha256Hex(r->Body), httptest::PatternSha256(20 << 20));
  // done runs once the last byte went out.
  EXPECT_TRUE(testutil::WaitFor([&] { return p.done.load() == 1; })) << p.done.load();
}

TEST(ReverseProxy, UnreachableTargetGives502) {
  // Relies on nothing listening on port 1, so the connection fails before any head arrives.
  proxied p([](ReverseProxy& rp) { rp.Target = "http://127.0.0.1:1"; });
  std::vector<std::string> logs;
  base::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  auto r = Do(Get(p.url("/sdapi/v1/samplers")));
  // The sink refers to the local logs, so it is detached before an ASSERT can leave the test.
  base::SetLogSink({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 502);
  EXPECT_EQ(r->Body, "");
  EXPECT_TRUE(testutil::WaitFor([&] { return p.done.load() == 1; })) << p.done.load();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("http: proxy error: "), std::string::npos);
}

TEST(ReverseProxy, PathsAreEscapedForTheTarget) {
  EXPECT_EQ(EscapePath("/sdcpp/v1/jobs/job_1"), "/sdcpp/v1/jobs/job_1");
  // "%" becomes "%25" because the input is already decoded; an unescaped "?" or "#" would end the
  // path early.
  EXPECT_EQ(EscapePath("/a b/%/?#"), "/a%20b/%25/%3F%23");
  EXPECT_EQ(EscapePath("/\xc3\xa4"), "/%C3%A4");
  EXPECT_EQ(RawQuery("/x?a=1&b=%20"), "a=1&b=%20");
  EXPECT_EQ(RawQuery("/x"), "");
}

}  // namespace
}  // namespace http
