/*
 * Checks the header, length and URL helpers on small tables, then the client itself over loopback
 * sockets. Most client tests set up routes on a local test server, send a request through Do or
 * Stream, and compare both the result and the requests the server recorded. Host names such as
 * "hf.test" are pinned to that server through Resolve, so one server can play several hosts. The
 * time-limit and cancel tests use routes that stall after some bytes, and the connection tests
 * open raw sockets instead.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http/testserver/testserver.h"
#include "testutil/testutil.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// The other fields keep their defaults: GET, no time limits, up to ten redirects.
Request get(const std::string& url) {
  Request r;
  r.URL = url;
  return r;
}

TEST(Headers, CaseInsensitiveAndRepeated) {
  Headers h;
  h.Add("X-Linked-Etag", "\"abc\"");
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("x-linked-etag"), "\"abc\"");
  // The two spellings count as one name, and the values come back in the order they were added.
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));
  // One Set has to remove both cookies, whatever their spelling, and leave a single value.
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("x-LINKED-etag");
  EXPECT_FALSE(h.Has("X-Linked-Etag"));
}

TEST(Response, ContentLength) {
  struct {
    const char* value;
    int64_t want;
  } cases[] = {{"42", 42}, {" 7 ", 7}, {"0", 0}, {"-3", -1}, {"x", -1}, {nullptr, -1}};
  for (const auto& c : cases) {
    Response r;
    // A null value stands for a response without the field.
    if (c.value) r.Header.Add("Content-Length", c.value);
    EXPECT_EQ(r.ContentLength(), c.want) << (c.value ? c.value : "absent");
  }
}

// The rows cover the same host, a subdomain, another port with other letter case, two lookalike
// names, a parent domain and an unrelated host, then the scheme rule. With httpsOnly even http to
// the very same host is refused. The last two rows have an address that parseURL rejects, once as
// target and once as first.
TEST(ForwardAuthorization, HostRule) {
  struct {
    const char* first;
    const char* target;
    bool httpsOnly;
    bool want;
  } cases[] = {
      {"https://huggingface.co/a", "https://huggingface.co/b", true, true},
      {"https://huggingface.co/a", "https://cdn-lfs.huggingface.co/b", true, true},
      {"https://huggingface.co/a", "https://HuggingFace.CO:8443/b", true, true},
      {"https://huggingface.co/a", "https://evilhuggingface.co/b", true, false},
      {"https://huggingface.co/a", "https://huggingface.co.evil.com/b", true, false},
      {"https://cdn.huggingface.co/a", "https://huggingface.co/b", true, false},  // a parent is another host
      {"https://huggingface.co/a", "https://cdn.example.com/b", true, false},
      {"https://huggingface.co/a", "http://huggingface.co/b", true, false},  // never in the clear
      {"http://huggingface.co/a", "http://huggingface.co/b", true, false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:9090/b", false, true},
      {"https://huggingface.co/a", "file:///etc/passwd", false, false},
      {"not a url", "https://huggingface.co/b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForwardAuthorization(c.first, c.target, c.httpsOnly), c.want) << c.first << " -> " << c.target;
  }
}

TEST(URLs, SchemesAndRelativeLocations) {
  // Scheme and host are lowered, so comparisons elsewhere can be exact.
  EXPECT_EQ(parseURL("HTTPS://Example.COM/x")->host, "example.com");
  for (const char* bad : {"file:///etc/passwd", "ftp://example.com/x", "gopher://example.com/"}) {
    auto p = parseURL(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().kind(), base::ErrorKind::Invalid);
    EXPECT_NE(p.error().message().find("unsupported protocol scheme"), std::string::npos);
  }
  // Fails inside libcurl's own parser, before the scheme check that produces the message tested
  // above.
  EXPECT_FALSE(parseURL("no scheme here"));
  // A leading slash replaces path and query, a bare name only the last segment, and a full address
  // everything.
  EXPECT_EQ(*resolveURL("http://a.test:1/x/y?q=1", "/z"), "http://a.test:1/z");
  EXPECT_EQ(*resolveURL("http://a.test:1/x/y", "w"), "http://a.test:1/x/w");
  EXPECT_EQ(*resolveURL("http://a.test:1/x", "https://b.test/v"), "https://b.test/v");
}

TEST(Client, GetCollectsBodyAndHeaders) {
  httptest::Server srv;
  httptest::Route r;
  r.Body = "hello";
  r.Headers = {{"X-Linked-Etag", "\"abc\""}, {"X-Rep", "1"}, {"X-Rep", "2"}};
  srv.Handle("/f", r);
  auto resp = Do(get(srv.URL("/f")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "hello");
  // Five is the length the server announced for "hello", read from the header and not from the
  // collected body.
  EXPECT_EQ(resp->ContentLength(), 5);
  EXPECT_EQ(resp->Header.Get("x-linked-etag"), "\"abc\"");
  EXPECT_EQ(resp->Header.Values("X-Rep"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(resp->URL, srv.URL("/f"));
  EXPECT_TRUE(resp->Previous.empty());

  // A 404 is still an answer: the result holds a response, and judging the status is left to the
  // caller.
  auto missing = Do(get(srv.URL("/nope")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
}

TEST(Client, HeadGivesLengthWithoutBody) {
  httptest::Server srv;
  httptest::Route r;
  // The server announces 123456 bytes that a HEAD answer does not carry. The request must
  // therefore go out with CURLOPT_NOBODY; with just the method word changed, libcurl would wait
  // for the body.
  r.Size = 123456;
  srv.Handle("/big", r);
  Request req = get(srv.URL("/big"));
  req.Method = "HEAD";
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->ContentLength(), 123456);
  EXPECT_EQ(resp->Body, "");
  EXPECT_EQ(srv.Requests().at(0).Method, "HEAD");
}

TEST(Client, PostSendsBodyWithoutExpect) {
  httptest::Server srv;
  srv.Handle("/gen", httptest::WithBody("ok"));
  Request req = get(srv.URL("/gen"));
  req.Method = "POST";
  req.Body = std::string(3 << 20, 'x');  // large enough for libcurl to ask for 100-continue by default
  req.Header.Add("Content-Type", "application/json");
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Body, "ok");
  auto got = srv.Requests().at(0);
  EXPECT_EQ(got.Method, "POST");
  // 3 << 20 is 3145728 bytes, well beyond one buffer, so a cut body would show in the size.
  EXPECT_EQ(got.Body.size(), req.Body.size());
  EXPECT_FALSE(got.Header.Has("Expect"));
  EXPECT_EQ(got.Header.Get("Content-Type"), "application/json");

  // Without a type none is made up.
  Request plain = get(srv.URL("/gen"));
  plain.Method = "POST";
  plain.Body = "a=b";
  ASSERT_TRUE(Do(plain));
  // Index 1 is the second request of this server. libcurl would label such a body as a form unless
  // Stream removed the header.
  EXPECT_FALSE(srv.Requests().at(1).Header.Has("Content-Type"));
}

TEST(Client, RedirectChainAcrossHostsKeepsEveryAnswer) {
  httptest::Server srv;
  // The Location names another host on the same port, so the hop crosses hosts although one server
  // answers both.
  auto redirect =
      httptest::WithBody("", {{"Location", srv.URL("/lfs/model.gguf", "cdn.test")}, {"X-Linked-Etag", "\"sha\""}});
  redirect.Status = 302;
  srv.Handle("/resolve/main/model.gguf", redirect);
  srv.Handle("/lfs/model.gguf", httptest::WithBody("weights"));
  Request req = get(srv.URL("/resolve/main/model.gguf", "hf.test"));
  req.Resolve = srv.Resolve({"hf.test", "cdn.test"});
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "weights");
  EXPECT_EQ(resp->URL, srv.URL("/lfs/model.gguf", "cdn.test"));
  ASSERT_EQ(resp->Previous.size(), 1u);
  // The redirect answer must survive with its status, address and headers: the X-Linked-Etag is
  // sent there and not on the final answer.
  EXPECT_EQ(resp->Previous[0].Status, 302);
  EXPECT_EQ(resp->Previous[0].URL, req.URL);
  EXPECT_EQ(resp->Previous[0].Header.Get("X-Linked-Etag"), "\"sha\"");
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 2u);
  // The Host header shows that the second hop was made under the new name and not under the pinned
  // address or the old name.
  EXPECT_EQ(got[1].Header.Get("Host"), "cdn.test:" + std::to_string(srv.Port()));
}

TEST(Client, AuthorizationOnlyToFirstHostAndSubdomains) {
  struct {
    const char* target;
    bool httpsOnly;
    bool sent;
  } cases[] = {
      {"hf.test", false, true},   {"cdn.hf.test", false, true}, {"evilhf.test", false, false},
      {"cdn.test", false, false}, {"hf.test", true, false},  // plain http: the token stays home
  };
  for (const auto& c : cases) {
    // A new server for each row, so its record holds exactly the two requests of that row.
    httptest::Server srv;
    srv.Redirect("/start", srv.URL("/file", c.target));
    srv.Handle("/file", httptest::WithBody("x"));
    Request req = get(srv.URL("/start", "hf.test"));
    req.Resolve = srv.Resolve({"hf.test", "cdn.hf.test", "evilhf.test", "cdn.test"});
    req.Header.Add("Authorization", "Bearer hf_secret");
    req.AuthorizationHTTPSOnly = c.httpsOnly;
    auto resp = Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    auto got = srv.Requests();
    ASSERT_EQ(got.size(), 2u);
    // The first hop goes to hf.test over plain http, so the header is there unless httpsOnly holds
    // it back even from the first host.
    EXPECT_EQ(got[0].Header.Has("Authorization"), !c.httpsOnly) << c.target;
    // The second hop depends on the target: the same host and its subdomain get the header,
    // "evilhf.test" does not, although its name ends in "hf.test".
    EXPECT_EQ(got[1].Header.Has("Authorization"), c.sent) << c.target;
  }
}

TEST(Client, RedirectLimitAndRules) {
  httptest::Server srv;
  // /r0 to /r10 are eleven redirects, each to the next number, and /r11 is the end of the row.
  for (int i = 0; i < 11; i++)
    srv.Redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  srv.Handle("/r11", httptest::WithBody("end"));
  srv.Handle("/r10b", httptest::WithBody("end"));

  // From /r0 ten redirects are followed; the one answered by /r10 is the eleventh and breaks the
  // limit.
  auto tooMany = Do(get(srv.URL("/r0")));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "stopped after 10 redirects");

  auto ten = Do(get(srv.URL("/r1")));  // r1 .. r10 redirect, r11 answers
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->Body, "end");
  // Exactly ten is still allowed, and all ten answers are kept.
  EXPECT_EQ(ten->Previous.size(), 10u);

  Request noFollow = get(srv.URL("/r0"));
  // With following off, the 302 is the final answer and arrives with its Location unread by the
  // client.
  noFollow.FollowRedirects = false;
  auto first = Do(noFollow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 302);
  EXPECT_EQ(first->Header.Get("Location"), "/r1");

  srv.Redirect("/to-file", "file:///etc/passwd");
  srv.Redirect("/to-ftp", "ftp://127.0.0.1/x", 301);
  // The first hop succeeds here; the refusal comes when Stream checks the new address at the start
  // of its next round.
  for (const char* path : {"/to-file", "/to-ftp"}) {
    auto r = Do(get(srv.URL(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().message().find("unsupported protocol scheme"), std::string::npos) << r.error().message();
  }
}

// No server is needed: the scheme check comes before the transfer, so the message is the client's
// own and not one about a failed connection.
TEST(Client, RefusedSchemeSendsNothing) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "dict://127.0.0.1/"}) {
    auto r = Do(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().message().find("unsupported protocol scheme"), std::string::npos);
  }
}

TEST(Client, MethodOnRedirect) {
  struct {
    int status;
    std::string wantMethod;
    bool wantBody;
  } cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  for (const auto& c : cases) {
    httptest::Server srv;
    srv.Redirect("/a", "/b", c.status);
    srv.Handle("/b", httptest::WithBody("ok"));
    Request req = get(srv.URL("/a"));
    req.Method = "POST";
    req.Body = "{\"x\":1}";
    req.Header.Add("Content-Type", "application/json");
    auto resp = Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    // Request 0 is the POST to /a, request 1 is what reached /b after the redirect.
    auto got = srv.Requests().at(1);
    EXPECT_EQ(got.Method, c.wantMethod) << c.status;
    EXPECT_EQ(got.Body.empty(), !c.wantBody) << c.status;
  }
}

TEST(Client, StreamDeliversHeadBeforeBody) {
  httptest::Server srv;
  httptest::Route r;
  r.Size = 1 << 20;
  r.ChunkSize = 4096;
  srv.Handle("/f", r);
  std::vector<std::string> events;
  int64_t bytes = 0;
  BodySink sink;
  sink.OnResponse = [&](const Response& head) {
    events.push_back("head " + std::to_string(head.Status) + " " + std::to_string(head.ContentLength()));
    return base::Ok();
  };
  sink.OnData = [&](std::string_view piece) {
    // Repeated pieces collapse into one entry, so the result does not depend on how the body was
    // cut. back() needs an earlier entry, which the head provides because OnResponse runs before
    // any data.
    if (events.back() != "data") events.push_back("data");
    bytes += static_cast<int64_t>(piece.size());
    return base::Ok();
  };
  auto resp = Stream(get(srv.URL("/f")), sink);
  ASSERT_TRUE(resp) << resp.error().message();
  // 1048576 is 1 << 20, the announced length, already known when the head is delivered.
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 1048576", "data"}));
  EXPECT_EQ(bytes, 1 << 20);
  EXPECT_EQ(resp->Body, "");
}

TEST(Client, SinkErrorsStopTheTransfer) {
  httptest::Server srv;
  httptest::Route r;
  // 4 MiB is at least eight pieces of the client's 512 KiB buffer, so a transfer that went on
  // after an error would call the sink again.
  r.Size = 4 << 20;
  srv.Handle("/f", r);

  BodySink refuseHead;
  bool gotData = false;
  refuseHead.OnResponse = [](const Response&) { return base::Status(base::Error("not wanted")); };
  refuseHead.OnData = [&](std::string_view) {
    gotData = true;
    return base::Ok();
  };
  // The error from OnResponse must come back unchanged, not as libcurl's write error, and no body
  // byte may follow it.
  auto a = Stream(get(srv.URL("/f")), refuseHead);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "not wanted");
  EXPECT_FALSE(gotData);

  BodySink failWrite;
  int calls = 0;
  failWrite.OnData = [&](std::string_view) {
    calls++;
    return base::Status(base::Error("disk full"));
  };
  auto b = Stream(get(srv.URL("/f")), failWrite);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "disk full");
  // One call proves that the transfer ended with the first failed write.
  EXPECT_EQ(calls, 1);
}

TEST(Client, ShortBodyIsAnError) {
  httptest::Server srv;
  httptest::Route r;
  r.Size = 100000;
  // The server promises twice what it sends. A client that ignored the gap would return half a
  // body as a success.
  r.AnnouncedLength = 200000;
  srv.Handle("/short", r);
  auto resp = Do(get(srv.URL("/short")));
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().message().empty());
}

TEST(Client, TimeLimits) {
  httptest::Server srv;
  httptest::Route r;
  r.Size = 1 << 20;
  // The route sends 10000 bytes and then holds the connection open, so neither request can end by
  // itself.
  r.StallAfter = 10000;
  srv.Handle("/stall", r);

  Request whole = get(srv.URL("/stall"));
  // The total limit: libcurl's own time-out ends the transfer and is mapped to the Timeout kind.
  whole.Timeout = 300ms;
  auto a = Do(whole);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), base::ErrorKind::Timeout) << a.error().message();

  Request slow = get(srv.URL("/stall"));
  // No total limit here. 1024 bytes/s over 300 ms asks for about 307 bytes; the first 10000
  // satisfy that and open a new window, and the silence after them lets it run out.
  slow.LowSpeedLimit = 1024;
  slow.LowSpeedTime = 300ms;
  auto b = Do(slow);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), base::ErrorKind::Timeout);
  // The exact text shows that the stall check ended the transfer, since the kind alone would also
  // fit a plain time-out.
  EXPECT_EQ(b.error().message(), "transfer stalled: less than 1024 bytes/s for 300ms");
  srv.ReleaseStalls();
}

TEST(Client, LowSpeedLimitSparesASteadyTransfer) {
  httptest::Server srv;
  httptest::Route r;
  r.Size = 64 * 1024;
  r.ChunkSize = 4096;
  // Sixteen chunks of 4096 bytes take about 320 ms, longer than the 200 ms window, so the check
  // comes due during the transfer. A window needs about 205 bytes, which a single chunk exceeds.
  r.ChunkDelay = 20ms;  // ~200 KB/s, far above the limit, for ~300 ms
  srv.Handle("/steady", r);
  Request req = get(srv.URL("/steady"));
  req.LowSpeedLimit = 1024;
  req.LowSpeedTime = 200ms;
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Body.size(), 64u * 1024);
}

TEST(Client, ConnectTimeout) {
  // A listener whose backlog is full and that never accepts: the kernel
  // drops further handshakes, so a connection attempt hangs.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname reads it back for the
  // fillers and the URL.
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 0), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself. The sockets stay open until the request is over, so that the queue stays full.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  Request req = get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x");
  req.ConnectTimeout = 300ms;
  auto resp = Do(req);
  ASSERT_FALSE(resp);
  // A refused connection would also fail, but with another kind; Timeout shows that ConnectTimeout
  // did the work.
  EXPECT_EQ(resp.error().kind(), base::ErrorKind::Timeout) << resp.error().message();
  for (int s : fillers)
    close(s);
  close(l);
}

TEST(Client, CancelThroughStopToken) {
  httptest::Server srv;
  httptest::Route r;
  r.Size = 1 << 20;
  r.StallAfter = 5000;
  srv.Handle("/stall", r);
  std::stop_source stop;
  // Atomic because the sink adds to it on the test's thread while the canceller reads it on its
  // own.
  std::atomic<int64_t> got{0};
  BodySink sink;
  sink.OnData = [&](std::string_view p) {
    got += static_cast<int64_t>(p.size());
    return base::Ok();
  };
  // Waiting for 5000 bytes puts the stop into the stalled phase, where no more data arrives to
  // wake the client. The thread is declared after stop and got, so it is joined before they are
  // destroyed.
  std::jthread canceller([&] {
    testutil::WaitFor([&] { return got.load() >= 5000; });
    stop.request_stop();
  });
  auto resp = Stream(get(srv.URL("/stall")), sink, stop.get_token());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), base::ErrorKind::Canceled);
  EXPECT_EQ(resp.error().message(), "context canceled");
  srv.ReleaseStalls();

  // A token that is already stopped must end the request before its first hop, with the same kind
  // of error.
  std::stop_source already;
  already.request_stop();
  auto none = Do(get(srv.URL("/stall")), already.get_token());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), base::ErrorKind::Canceled);
}

TEST(Client, LoopbackBypassesProxy) {
  httptest::Server srv;
  srv.Handle("/f", httptest::WithBody("direct"));
  // A proxy that does not exist: any request sent through it fails.
  testutil::ScopedEnv p1("http_proxy", "http://127.0.0.1:9");
  testutil::ScopedEnv p2("HTTP_PROXY", "http://127.0.0.1:9");
  // The first two hosts are covered by the fixed part of the exception list, hf.test by the part
  // built from Resolve.
  for (const char* host : {"127.0.0.1", "localhost", "hf.test"}) {
    Request req = get(srv.URL("/f", host));
    req.Resolve = srv.Resolve({"hf.test", "localhost"});
    auto resp = Do(req);
    ASSERT_TRUE(resp) << host << ": " << resp.error().message();
    EXPECT_EQ(resp->Body, "direct");
  }
}

TEST(Client, ConnectionRefused) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 and closing again yields a port number that was free a moment ago.
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  close(l);  // the port is free and nobody listens
  auto resp = Do(get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x"));
  ASSERT_FALSE(resp);
  // Without the first letter the search matches both "Connect" and "connect", as the wording of
  // libcurl's message may vary.
  EXPECT_NE(resp.error().message().find("onnect"), std::string::npos) << resp.error().message();
}

}  // namespace
}  // namespace http
