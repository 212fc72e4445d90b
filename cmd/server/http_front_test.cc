/*
 * Checks the front over real loopback connections: each frontOn starts a recording engine server,
 * a front around it and an HTTP server, and call sends one request through all of them. The tests
 * compare the answer with what the engine server saw, with the engine's Acquire and Release counts
 * and with the captured log lines. A few tests skip the socket and call admit, the handler or the
 * response writer directly, where a peer address or unusual bytes have to be set by hand.
 */
#include "http_front.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine_http.h"
#include "http/client.h"
#include "http/server.h"
#include "http/testserver/testserver.h"
#include "routes_fixtures.h"
#include "testutil/testutil.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// engineStub adds a settable state and a busy unload to the route tests'
// engine.
class engineStub : public fixtures::TestEngine {
 public:
  using TestEngine::TestEngine;
  // Counts the attempt before looking at busy, so a refused unload counts too; the tests use this
  // to tell a refusal by the engine from one made before it was asked.
  base::Status Unload() override {
    unloads++;
    if (busy) return base::Error("es laeuft gerade ein Auftrag");
    status.State = "unloading";
    return base::Ok();
  }
  engine::EngineStatus Status() override { return status; }
  bool busy = false;
  int unloads = 0;
  // In the order state, keep_alive, unload_in, active, last error, pid. The empty error is left
  // out of the JSON.
  engine::EngineStatus status{"loaded", "5m0s", 300, 0, "", 4242};
};

// answer: an engine route with exactly these fields.
httptest::Route answer(int status, std::string body, std::string type) {
  httptest::Route r;
  r.Custom = [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type);
  };
  return r;
}

// A front with the whole route table on a loopback port; the engine behind
// the pass-through is a recording test server.
struct frontOn {
  testutil::TempDir dir;
  httptest::Server engineHTTP;
  // Needs the port of engineHTTP, so engineHTTP has to be declared before it: members are built in
  // the order of their declaration.
  engineStub engine{"http://127.0.0.1:" + std::to_string(engineHTTP.Port())};
  RequestLog log{dir / "requests.log"};
  RequestArchive archive{dir / "out", "cpu-only",
                         []() -> base::Result<config::Settings> { return config::Settings{}; }};
  std::unique_ptr<Front> front;
  std::unique_ptr<http::Server> srv;
  std::thread t;

  explicit frontOn(std::string key = "") {
    FrontConfig fc;
    fc.engine = &engine;
    fc.model.ID = "test-model";
    fc.model.Name = "Test Model";
    fc.outputDir = dir / "out";
    fc.log = &log;
    fc.archive = &archive;
    fc.started = std::chrono::system_clock::now();
    fc.apiKey = std::move(key);
    fc.localNames = [] { return LocalNames{{"192.168.1.5"}, "velk-box"}; };
    front = newFront(fc);
    srv = std::make_unique<http::Server>(front->handler, front->options());
    // Port 0 lets the system choose a free port, so several fronts can run side by side; call asks
    // srv->Port() for the number that was chosen.
    EXPECT_TRUE(srv->Bind("127.0.0.1", 0));
    t = std::thread([this] { (void)srv->Serve(); });
  }
  ~frontOn() {
    // Shutdown makes Serve return, and the join must follow it: a thread still joinable when t is
    // destroyed would end the whole program, and Serve uses members that are about to go.
    srv->Shutdown(std::chrono::seconds(5));
    t.join();
  }
  http::Response call(const std::string& method, const std::string& path, std::string body = {}, http::Headers h = {}) {
    http::Request r;
    r.Method = method;
    r.URL = "http://127.0.0.1:" + std::to_string(srv->Port()) + path;
    r.Body = std::move(body);
    r.Header = std::move(h);
    auto resp = http::Do(r);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    return resp ? *resp : http::Response{};
  }
};

// accessLines: the access log lines among the captured ones.
std::vector<std::string> accessLines(fixtures::CaptureLog& logs) {
  std::vector<std::string> out;
  for (const std::string& l : logs.Lines()) {
    if (base::StartsWith(l, "HTTP ")) out.push_back(l);
  }
  return out;
}

TEST(Front, AccessLogAndRouting) {
  frontOn f;
  f.engineHTTP.Handle("/sdcpp/v1/jobs/job_1", answer(200, "{\"status\":\"queued\"}", "application/json"));
  f.engineHTTP.Handle("/sdcpp/v1/jobs/job_2", answer(404, "{\"error\":\"job not found\"}", "application/json"));
  f.engineHTTP.Handle("/sdcpp/v1/img_gen", answer(202, "{\"id\":\"job_9\"}", "application/json"));
  // The expected lines follow from quiet: a polled GET writes none when it succeeds and one when
  // it fails, as job_2 with 404; the other requests write an opening and a closing line. POST
  // /velksd/status is such a case, since quiet asks for GET.
  struct Case {
    const char* method;
    const char* path;
    int status;
    int lines;  // access log lines written
  } cases[] = {
      {"GET", "/v1/models", 200, 0},           {"GET", "/velksd/status", 200, 0},
      {"POST", "/velksd/status", 200, 2},      {"POST", "/v1/models", 405, 2},
      {"GET", "/sdcpp/v1/jobs/job_1", 200, 0}, {"GET", "/sdcpp/v1/jobs/job_2", 404, 1},
      {"POST", "/sdcpp/v1/img_gen", 202, 2},   {"GET", "/nowhere", 404, 2},
      {"GET", "/velksd/unload", 405, 2},
  };
  for (const Case& c : cases) {
    fixtures::CaptureLog logs;
    http::Response r = f.call(c.method, c.path, std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path;
    // A streamed answer's closing line is written once its last byte went
    // out, which may be just after the client has read it.
    testutil::WaitFor([&] { return static_cast<int>(accessLines(logs).size()) >= c.lines; }, std::chrono::seconds(10));
    auto lines = accessLines(logs);
    ASSERT_EQ(static_cast<int>(lines.size()), c.lines) << c.method << " " << c.path;
    std::string head = fmt::format("HTTP {} {} from 127.0.0.1:", c.method, c.path);
    for (const std::string& l : lines)
      EXPECT_TRUE(base::StartsWith(l, head)) << l;
    if (c.lines == 1) {
      EXPECT_TRUE(base::EndsWith(lines[0], fmt::format("-> {}", c.status))) << lines[0];
    }
    if (c.lines == 2) {
      EXPECT_TRUE(base::EndsWith(lines[0], " ...")) << lines[0];
      EXPECT_NE(lines[1].find(fmt::format("-> {} (", c.status)), std::string::npos) << lines[1];
      EXPECT_NE(lines[1].find(fmt::format("({} bytes, ", r.Body.size())), std::string::npos) << lines[1];
    }
  }
}

TEST(Front, VideoRouteWinsOverThePassThroughPrefix) {
  frontOn f;
  // Registered so that a forwarded request would succeed with 202; the 400 and the count of 0 then
  // show that it never got this far.
  f.engineHTTP.Handle("/sdcpp/v1/vid_gen", answer(202, "{\"id\":\"job_1\"}", "application/json"));
  // The served model makes images: the video handler refuses before the
  // engine is asked; the pass-through would have forwarded it.
  http::Response r = f.call("POST", "/sdcpp/v1/vid_gen", "{\"prompt\":\"x\"}");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(f.engineHTTP.Count("/sdcpp/v1/vid_gen"), 0u);
  EXPECT_EQ(f.engine.Acquires(), 0);
}

TEST(Front, PreflightsAnswerWithoutTheEngine) {
  frontOn f;
  for (const char* path : {"/v1/images/generations", "/v1/models", "/sdcpp/v1/vid_gen"}) {
    http::Response r = f.call("OPTIONS", path);
    EXPECT_EQ(r.Status, 204) << path;
    EXPECT_EQ(r.Body, "") << path;
    EXPECT_EQ(r.Header.Get("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(r.Header.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << path;
    EXPECT_EQ(r.Header.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, Accept") << path;
    EXPECT_EQ(r.Header.Get("Access-Control-Max-Age"), "600") << path;
  }
  EXPECT_EQ(f.engine.Acquires(), 0);
}

TEST(Front, CleanedPathsDecideWhatReachesTheEngine) {
  frontOn f;
  f.engineHTTP.Handle("/sdapi/v1/samplers", answer(200, "[]", "application/json"));
  f.engineHTTP.Handle("/x", answer(200, "escaped", "text/plain"));
  // libcurl cleans dot segments itself: send the raw path another way.
  httplib::Client c("127.0.0.1", f.srv->Port());
  // Cleaned, the path is /x, as the two .. take away v1 and sdapi. No route matches it, hence 404,
  // though the engine server would have answered /x.
  auto out = c.Get("/sdapi/v1/../../x");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 404);
  EXPECT_EQ(f.engineHTTP.Count("/x"), 0u);
  auto in = c.Get("/sdapi/v1/./samplers");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);
  EXPECT_EQ(f.engineHTTP.Count("/sdapi/v1/samplers"), 1u);
  EXPECT_EQ(f.engine.Acquires(), 1);
}

TEST(Front, StatusAndUnload) {
  frontOn f;
  http::Response s = f.call("GET", "/velksd/status");
  EXPECT_EQ(s.Status, 200);
  EXPECT_EQ(s.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.Header.Get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(s.Body, "{\"state\":\"loaded\",\"keep_alive\":\"5m0s\",\"unload_in\":300,\"active\":0,\"pid\":4242}\n");

  f.engine.busy = true;
  http::Response busy = f.call("POST", "/velksd/unload");
  EXPECT_EQ(busy.Status, 409);
  EXPECT_EQ(busy.Body, "{\"error\":{\"message\":\"es laeuft gerade ein Auftrag\",\"type\":\"busy\"}}\n");

  http::Response get = f.call("GET", "/velksd/unload");
  EXPECT_EQ(get.Status, 405);
  EXPECT_EQ(get.Body, "{\"error\":{\"message\":\"Method not allowed\",\"type\":\"invalid_request_error\"}}\n");
  // Still 1 from the busy POST: the GET was refused by its method before Unload was called.
  EXPECT_EQ(f.engine.unloads, 1);

  f.engine.busy = false;
  http::Response ok = f.call("POST", "/velksd/unload");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_NE(ok.Body.find("\"state\":\"unloading\""), std::string::npos) << ok.Body;
}

TEST(PassThrough, MarksJSONImagesOnly) {
  frontOn f;
  std::string engineJSON = fixtures::Txt2ImgAnswer(2);
  // The doubled blank would be lost if the body were parsed and written anew, so the equality
  // below shows that the bytes went through untouched.
  std::string plainJSON = "{\"info\":\"no media here\",  \"n\": 1}";
  f.engineHTTP.Handle("/sdapi/v1/txt2img", answer(200, engineJSON, "application/json"));
  f.engineHTTP.Handle("/sdapi/v1/img2img", answer(200, engineJSON, "application/json; charset=utf-8"));
  f.engineHTTP.Handle("/sdcpp/v1/img_gen", answer(202, engineJSON, "application/json"));
  f.engineHTTP.Handle("/sdapi/v1/options", answer(200, plainJSON, "application/json"));
  f.engineHTTP.Handle("/sdapi/v1/text", answer(200, engineJSON, "text/plain"));

  // Gives one letter per image: - without a mark, M with one, C with the composite source type as
  // well. Two marked images of a generation give MM. An answer that cannot be read gives a word,
  // so it cannot equal the expected letters.
  auto marked = [](const std::string& body) {
    auto j = base::ParseJSON(body);
    if (!j || !j->contains("images")) return std::string("unreadable");
    std::string kinds;
    for (const auto& img : (*j)["images"]) {
      auto png = base::Base64Decode(img.get<std::string>());
      if (!png) return std::string("bad base64");
      bool mark = png->find("VELK SD") != std::string::npos;
      bool composite = png->find("compositeWithTrainedAlgorithmicMedia") != std::string::npos;
      kinds += !mark ? "-" : composite ? "C" : "M";
    }
    return kinds;
  };

  http::Response t = f.call("POST", "/sdapi/v1/txt2img", "{\"prompt\":\"a\"}");
  EXPECT_EQ(t.Status, 200);
  EXPECT_EQ(marked(t.Body), "MM");
  // Marks make the images longer than the engine sent them, so the length has to be that of the
  // changed body.
  EXPECT_EQ(t.ContentLength(), static_cast<int64_t>(t.Body.size()));

  http::Response e = f.call("POST", "/sdapi/v1/img2img", "{\"prompt\":\"a\"}");
  EXPECT_EQ(marked(e.Body), "CC");

  http::Response j = f.call("POST", "/sdcpp/v1/img_gen", "{}");
  EXPECT_EQ(j.Status, 202);
  // Holds images too, but status 202 is not 200, so the body must come back byte for byte.
  EXPECT_EQ(j.Body, engineJSON);

  http::Response p = f.call("GET", "/sdapi/v1/options");
  EXPECT_EQ(p.Body, plainJSON);
  EXPECT_EQ(p.ContentLength(), static_cast<int64_t>(plainJSON.size()));

  http::Response x = f.call("GET", "/sdapi/v1/text");
  EXPECT_EQ(x.Body, engineJSON);

  // Every exchange held the engine once and let it go again.
  EXPECT_EQ(f.engine.Acquires(), 5);
  // The release can come shortly after the client has read the answer, so this waits; the Acquire
  // count needs no wait, as each one came before its answer.
  EXPECT_TRUE(testutil::WaitFor([&] { return f.engine.Releases() == 5; }, std::chrono::seconds(5)));
  EXPECT_FALSE(f.engine.LastKeep().has_value());
}

TEST(PassThrough, ClientCredentialsAndEncodingStayHere) {
  frontOn f;
  f.engineHTTP.Handle("/sdapi/v1/samplers", answer(200, "[]", "application/json"));
  http::Headers h;
  h.Set("Authorization", "Bearer s3cret");
  h.Set("Accept-Encoding", "gzip");
  h.Set("X-Trace", "1");
  f.call("GET", "/sdapi/v1/samplers?all=1", "", h);
  auto got = f.engineHTTP.Requests();
  ASSERT_EQ(got.size(), 1u);
  // Authorization carries this server's key, and a compressed answer could not be parsed for
  // marking; other headers such as X-Trace go on to the engine.
  EXPECT_FALSE(got[0].Header.Has("Authorization"));
  EXPECT_FALSE(got[0].Header.Has("Accept-Encoding"));
  EXPECT_EQ(got[0].Header.Get("X-Trace"), "1");
}

TEST(PassThrough, EngineFailures) {
  frontOn f;
  // Acquire itself fails: there is no address to forward to, so the answer is 503 and the engine
  // server sees no request.
  f.engine.FailAcquire("Engine wurde nicht bereit: timeout after 3m0s (siehe x.log)");
  http::Response r = f.call("GET", "/sdapi/v1/samplers");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body,
            "{\"error\":{\"message\":\"Engine not available: Engine wurde nicht bereit: timeout after 3m0s (siehe "
            "x.log)\",\"type\":\"engine_unavailable\"}}\n");
  EXPECT_EQ(f.engineHTTP.Count("/sdapi/v1/samplers"), 0u);

  frontOn g;
  // Acquire succeeds and only its address is unusable, so the use was counted and must be released
  // in spite of the 502.
  g.engine.SetURL("not a url");
  http::Response bad = g.call("GET", "/sdapi/v1/samplers");
  EXPECT_EQ(bad.Status, 502);
  EXPECT_NE(bad.Body.find("\"type\":\"engine_url\""), std::string::npos) << bad.Body;
  EXPECT_EQ(g.engine.Releases(), 1);

  frontOn h;
  // A well-formed address on which nothing is expected to listen: the connection fails after
  // Acquire, giving a bare 502 with the cause only in the log.
  h.engine.SetURL("http://127.0.0.1:1");
  fixtures::CaptureLog logs;
  http::Response gone = h.call("GET", "/sdapi/v1/samplers");
  EXPECT_EQ(gone.Status, 502);
  EXPECT_EQ(gone.Body, "");
  EXPECT_NE(logs.Find("http: proxy error: "), "");
  EXPECT_EQ(h.engine.Releases(), 1);
}

TEST(Front, KeyCheckSitsInsideTheAccessLog) {
  frontOn f("s3cret");
  f.engineHTTP.Handle("/sdapi/v1/samplers", answer(200, "[]", "application/json"));
  // Loopback callers need no key, also with the check installed.
  fixtures::CaptureLog logs;
  http::Response r = f.call("POST", "/sdapi/v1/samplers", "{}");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(accessLines(logs).size(), 2u);
}

// Refusals are decided from the head at admission, pass through the access
// log and close the connection; the body of a refused request is never read.
TEST(Front, AdmissionRefusesFromTheHead) {
  frontOn f("s3cret");
  fixtures::CaptureLog logs;
  http::Headers h;
  // The call comes from loopback and needs no key, so the Host rule alone causes the 403. The name
  // is neither the local address nor velk-box.
  h.Set("Host", "rebind.evil.example:18081");
  http::Response r = f.call("POST", "/v1/images/generations", std::string(300000, 'x'), h);
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(base::ParseJSON(r.Body).value()["error"]["type"], "invalid_request_error");
  EXPECT_EQ(r.Header.Get("Connection"), "close");
  auto lines = accessLines(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("-> 403 ("), std::string::npos) << lines[1];
  EXPECT_EQ(f.engine.Acquires(), 0);

  // The front's own admission: a caller from another machine without the
  // key, and one with it.
  http::ServerRequest req = fixtures::Request("POST", "/v1/images/generations");
  // Not loopback, so the key is needed. The request is the same in both calls but for
  // Authorization, which turns the 401 into a pass.
  req.RemoteHost = "192.168.1.20";
  http::ResponseRecorder refused;
  EXPECT_FALSE(f.front->admit(req, refused));
  EXPECT_EQ(refused.Code(), 401);
  req.Header.Set("Authorization", "Bearer s3cret");
  http::ResponseRecorder passed;
  EXPECT_TRUE(f.front->admit(req, passed));
  // Code 0 means that nothing was written: an admitted request must reach the handler with its
  // answer untouched.
  EXPECT_EQ(passed.Code(), 0);
  // The one line belongs to the 401. The Host refusal adds none, as checkHost is not given the
  // log.
  ASSERT_EQ(fixtures::LogLines(f.dir / "requests.log").size(), 1u);
}

// A path cannot forge console lines: control characters become blanks.
TEST(Front, AccessLogBlanksControlCharacters) {
  frontOn f;
  fixtures::CaptureLog logs;
  // Newline and escape each become one blank; the carriage return at the end leaves no further
  // blank before "from". Calling the handler directly gets these bytes in as they are, without an
  // HTTP client.
  http::ServerRequest req = fixtures::Request("GET", "/x\nlog: /etc/shadow\x1b[31m\r");
  http::ResponseRecorder res;
  f.front->handler(req, res);
  auto lines = accessLines(logs);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) {
    EXPECT_TRUE(base::StartsWith(l, "HTTP GET /x log: /etc/shadow [31m from 127.0.0.1:50000")) << l;
    EXPECT_EQ(l.find_first_of("\n\r\x1b"), std::string::npos) << l;
  }
}

TEST(ListenAddress, Table) {
  // ALL shows that the match is case-sensitive: it is taken as a host name. An empty host leaves
  // :18081, and ::1 gets brackets so that its colons cannot be mistaken for the one before the
  // port.
  struct Case {
    const char* bind;
    const char* host;
    const char* addr;
  } cases[] = {{"", "", ":18081"},
               {"0.0.0.0", "", ":18081"},
               {"all", "", ":18081"},
               {"ALL", "ALL", "ALL:18081"},
               {"localhost", "localhost", "localhost:18081"},
               {"127.0.0.1", "127.0.0.1", "127.0.0.1:18081"},
               {"::1", "::1", "[::1]:18081"}};
  for (const Case& c : cases) {
    EXPECT_EQ(listenHost(c.bind), c.host) << c.bind;
    EXPECT_EQ(listenAddress(c.bind, "18081"), c.addr) << c.bind;
  }
}

TEST(LoggingResponseWriter, RecordsWhatPassesThrough) {
  http::ResponseRecorder nothing;
  loggingResponseWriter a(nothing);
  EXPECT_EQ(a.Status(), 0);
  EXPECT_EQ(a.BytesWritten(), 0);

  http::ResponseRecorder rec;
  loggingResponseWriter b(rec);
  b.Header().Set("X-A", "1");
  EXPECT_TRUE(b.Write("abc"));
  b.WriteHead(500);  // after the first Write: stays 200
  EXPECT_TRUE(b.Flush());
  EXPECT_EQ(b.Status(), 200);
  EXPECT_EQ(b.BytesWritten(), 3);
  EXPECT_EQ(rec.Flushes(), 0) << "no early flushing through the access log";
  EXPECT_EQ(rec.HeaderSent().Get("X-A"), "1");
  rec.Hangup();
  EXPECT_FALSE(b.Write("de"));
  // The failed write of two bytes is not counted, so the total stays 3.
  EXPECT_EQ(b.BytesWritten(), 3);

  http::ResponseRecorder set;
  loggingResponseWriter c(set);
  c.WriteHead(204);
  EXPECT_EQ(c.Status(), 204);
}

}  // namespace
}  // namespace server
