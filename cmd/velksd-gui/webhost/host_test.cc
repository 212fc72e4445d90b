/*
 * Checks the admission rules and the policy lookup as plain functions, then a whole host over
 * loopback HTTP. The fixture runs Host::Run on a thread of its own with hooks that count or record
 * what they get, while the test thread plays the browser through a client and event streams.
 * Listen must come first, since the client needs the port it opened; teardown stops the host,
 * joins the thread and then reads the counters. Calls go through a bridge::Calls that knows one
 * echo method, so answers show the wire format without the App.
 */
#include "webhost/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "bridge/calls.h"
#include "bridge/wire.h"
#include "testutil/testutil.h"
#include "webhost/testing/client.h"

namespace gui::webhost {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using ::testing::ElementsAre;
using testing::EventStream;
using ::testing::HasSubstr;

constexpr char kPolicy[] = "default-src 'self'; script-src 'self'; object-src 'none'";
// The policy in this page must stay equal to kPolicy: tests compare both the extracted text and
// the response header with that constant.
constexpr char kIndex[] =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self'; object-src "
    "'none'\"><script type=\"module\" src=\"./assets/app.js\"></script></head><body></body></html>";
const assets::Asset kFiles[] = {
    {"index.html", "text/html; charset=utf-8", kIndex},
    {"assets/app.js", "text/javascript; charset=utf-8", "export {};\n"},
};
const assets::Table kPage(kFiles);

// Calls Admit with request heads built by hand, so no socket is needed and a head can name a host
// or origin other than the one it would be sent to.
TEST(Admit, DecidesFromHostOriginAndToken) {
  constexpr int port = 4321;
  const std::string token = "00112233445566778899aabbccddeeff";
  // Spelled out rather than taken from CookieName, which pins the name: port 4321 gives
  // velksd_token_4321.
  const std::string cookie = "velksd_token_4321=" + token;
  struct Case {
    const char* name;
    const char* method;
    const char* host;    // nullptr: no Host field
    // Null and "" differ here: a null origin leaves the field out and is admitted, an empty one
    // sends the field and is refused.
    const char* origin;  // nullptr: none
    std::string cookie;
    std::string query;
    Admission want;
  };
  // Some cases fix which check wins. A foreign Host with the right token is Forbidden, not
  // Exchange, so Host is judged before the token. A wrong token in the query is Unauthorized even
  // beside a valid cookie; that token is the right one plus "0", so a comparison of prefixes would
  // wrongly accept it. The exchange is for GET: the same query on a POST is Unauthorized.
  const Case cases[] = {
      {"the page's own request", "GET", "127.0.0.1:4321", nullptr, cookie, "", Admission::Pass},
      {"localhost in any case", "GET", "LocalHost:4321", nullptr, cookie, "", Admission::Pass},
      {"the page's own origin", "POST", "127.0.0.1:4321", "http://127.0.0.1:4321", cookie, "", Admission::Pass},
      {"the cookie among others", "GET", "127.0.0.1:4321", nullptr, "a=b; " + cookie + "; c=d", "", Admission::Pass},
      {"the start address", "GET", "127.0.0.1:4321", nullptr, "", "token=" + token, Admission::Exchange},
      {"the start address again, with the cookie", "GET", "localhost:4321", nullptr, cookie, "token=" + token,
       Admission::Exchange},

      {"no Host", "GET", nullptr, nullptr, cookie, "", Admission::Forbidden},
      {"a rebound name", "GET", "evil.test:4321", nullptr, cookie, "", Admission::Forbidden},
      {"a rebound name with the token", "GET", "evil.test:4321", nullptr, "", "token=" + token, Admission::Forbidden},
      {"no port", "GET", "127.0.0.1", nullptr, cookie, "", Admission::Forbidden},
      {"another port", "GET", "127.0.0.1:4322", nullptr, cookie, "", Admission::Forbidden},
      {"a trailing dot", "GET", "localhost.:4321", nullptr, cookie, "", Admission::Forbidden},
      {"another loopback address", "GET", "127.0.0.2:4321", nullptr, cookie, "", Admission::Forbidden},
      {"IPv6 loopback", "GET", "[::1]:4321", nullptr, cookie, "", Admission::Forbidden},
      {"a foreign origin", "POST", "127.0.0.1:4321", "http://evil.test", cookie, "", Admission::Forbidden},
      {"the origin of another port", "POST", "127.0.0.1:4321", "http://127.0.0.1:9999", cookie, "",
       Admission::Forbidden},
      {"an origin naming the host otherwise", "POST", "127.0.0.1:4321", "http://localhost:4321", cookie, "",
       Admission::Forbidden},
      {"an opaque origin", "POST", "127.0.0.1:4321", "null", cookie, "", Admission::Forbidden},
      {"an https origin", "POST", "127.0.0.1:4321", "https://127.0.0.1:4321", cookie, "", Admission::Forbidden},
      {"an empty origin", "POST", "127.0.0.1:4321", "", cookie, "", Admission::Forbidden},

      {"no cookie", "GET", "127.0.0.1:4321", nullptr, "", "", Admission::Unauthorized},
      {"a wrong cookie", "GET", "127.0.0.1:4321", nullptr, "velksd_token_4321=" + std::string(32, '0'), "",
       Admission::Unauthorized},
      {"the cookie of a host on another port", "GET", "127.0.0.1:4321", nullptr, "velksd_token_4322=" + token, "",
       Admission::Unauthorized},
      {"an empty cookie", "GET", "127.0.0.1:4321", nullptr, "velksd_token_4321=", "", Admission::Unauthorized},
      {"a wrong token in the address", "GET", "127.0.0.1:4321", nullptr, cookie, "token=" + token + "0",
       Admission::Unauthorized},
      {"the token in the address of a call", "POST", "127.0.0.1:4321", nullptr, "", "token=" + token,
       Admission::Unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerRequest req;
    req.Method = c.method;
    req.Path = "/";
    req.RawQuery = c.query;
    if (c.host != nullptr) req.Header.Set("Host", c.host);
    if (c.origin != nullptr) req.Header.Set("Origin", c.origin);
    // The empty cookie case still sends a field, because its text holds the name and the equals
    // sign; only "" leaves the field out.
    if (!c.cookie.empty()) req.Header.Set("Cookie", c.cookie);
    EXPECT_EQ(Admit(req, port, token), c.want);
  }
}

TEST(PagePolicy, ComesFromTheMetaElement) {
  EXPECT_EQ(PagePolicy(kIndex), kPolicy);
  EXPECT_EQ(PagePolicy("<html><head><title>x</title></head></html>"), "");
  // An element that names the header but has no content attribute declares no policy.
  EXPECT_EQ(PagePolicy("<meta http-equiv=\"Content-Security-Policy\">"), "");
}

// A host with hooks that record what they get; calls run through the
// bridge's call runner with a table of its own.
class RunningHost : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // Short, so that the keep-alive test need not wait out the default 15 seconds.
    o.keepAlive = 50ms;
    host_ = std::make_unique<Host>(kPage, o);
    ASSERT_TRUE(host_->Listen().has_value());
    client_ = std::make_unique<Client>(host_->Port());
    Hooks h;
    h.startup = [this] { started_ = true; };
    // Counts after the call runner has shut down, so a count of 1 also means that its Shutdown
    // returned.
    h.shutdown = [this] {
      (void)calls_.Shutdown();
      shutdowns_++;
    };
    h.call = [this](std::string call, std::function<void(std::string)> reply) {
      // Counted before the runner looks at the call, so a count of 0 proves that a refused request
      // never got as far as the hook, not merely that its call failed.
      callsSeen_++;
      calls_.Handle(std::move(call), std::move(reply));
    };
    h.closing = [this] {
      closingAsked_++;
      // False until a test sets letClose_, so closes are held back by default.
      return letClose_.load();
    };
    h.dropped = [this](std::vector<std::string> paths) {
      base::MutexLock lock(&mu_);
      drops_.push_back(std::move(paths));
    };
    // The hooks are captured by value because the thread outlives this function's local h. They
    // point back to the fixture, which stays alive until TearDown has joined the thread. ended_ is
    // set only after Run has returned.
    runner_ = std::jthread([this, h] {
      auto st = host_->Run(h);
      EXPECT_TRUE(st.has_value()) << st.error().message();
      ended_ = true;
    });
  }
  // Stop also runs after tests that already ended the run, so a second end must do no harm:
  // shutdown must still have run exactly once. The join comes before the checks because Clean and
  // the count are settled only when Run has returned.
  void TearDown() override {
    host_->Stop();
    runner_.join();
    EXPECT_TRUE(host_->Clean());
    EXPECT_EQ(shutdowns_, 1);
  }
  bool runEnded() {
    return testutil::WaitFor([&] { return ended_.load(); }, 30s);
  }
  Client& client() { return *client_; }
  // loggedIn: a client that has traded the start address for the cookie.
  Client& loggedIn() {
    // Trades the address only while the client has no cookie, so repeated calls cost no further
    // exchange.
    if (client_->Cookie().empty()) client_->Exchange(host_->Address());
    return *client_;
  }
  std::vector<std::vector<std::string>> drops() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // Gives a copy made under the lock, so the caller can compare it while the host goes on
    // running.
    return drops_;
  }

  // Echo gives the argument list back as the result, so an answer shows whether the JSON survived
  // both directions. Other names fail with an error that quotes the method.
  bridge::Calls calls_{[](std::string_view method, const base::Json& args) -> base::Result<base::Json> {
    if (method == "Echo") return args;
    return base::Errorf("keine Methode {}", method);
  }};
  std::unique_ptr<Host> host_;
  std::unique_ptr<Client> client_;
  std::atomic<bool> started_{false}, ended_{false}, letClose_{false};
  std::atomic<int> shutdowns_{0}, callsSeen_{0}, closingAsked_{0};
  base::Mutex mu_;
  std::vector<std::vector<std::string>> drops_ GUARDED_BY(mu_);
  // Declared last and so destroyed first: its thread uses the members above.
  std::jthread runner_;
};

TEST_F(RunningHost, TheStartAddressGivesTheCookieThatEveryRouteNeeds) {
  EXPECT_THAT(host_->Address(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{32}"));
  // /test/close takes POST, yet a GET without the cookie gets 401 rather than 405: admission is
  // decided before the route's method.
  for (const char* path : {"/", "/assets/app.js", "/bridge/events", "/test/close"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client().Get(path).Status, 401);
  }
  EXPECT_EQ(client().Post("/bridge/call", R"({"id":1,"method":"Echo","args":[]})").Status, 401);
  EXPECT_EQ(client().Post("/test/drop", R"(["/x.png"])").Status, 401);
  // The status alone would not show it: the refused requests must not have reached the hooks
  // either.
  EXPECT_EQ(callsSeen_, 0);
  EXPECT_TRUE(drops().empty());

  http::Response start = client().Exchange(host_->Address());
  EXPECT_EQ(start.Status, 303);
  // The redirect leads to the bare path, so the token does not stay in the page's address.
  EXPECT_EQ(start.Header.Get("Location"), "/");
  // Skips the six characters of "token=" and takes the rest of the address, which ends with the
  // token.
  std::string token = host_->Address().substr(host_->Address().find("token=") + 6);
  EXPECT_EQ(start.Header.Get("Set-Cookie"),
            CookieName(host_->Port()) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");

  http::Response index = client().Get("/");
  EXPECT_EQ(index.Status, 200);
  EXPECT_EQ(index.Body, kIndex);
  EXPECT_EQ(index.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header.Get("Content-Security-Policy"), kPolicy);
  http::Response script = client().Get("/assets/app.js");
  EXPECT_EQ(script.Status, 200);
  EXPECT_EQ(script.Header.Get("Content-Type"), "text/javascript; charset=utf-8");
  // With the cookie in place the routes themselves answer: 404 for a path the table lacks, 405 for
  // a known path with the wrong method.
  EXPECT_EQ(client().Get("/assets/nope.js").Status, 404);
  EXPECT_EQ(client().Post("/", "").Status, 405);
  EXPECT_EQ(client().Get("/bridge/call").Status, 405);
}

TEST_F(RunningHost, AForeignHostOrOriginIsRefusedWhateverItCarries) {
  // Logged in on purpose: with a valid cookie, only the Host or Origin can be the reason for a
  // refusal.
  Client& c = loggedIn();
  http::Request rebound = c.Request("GET", "/");
  // Keeps the right port, so the name alone is foreign.
  rebound.Header.Set("Host", "evil.test:" + std::to_string(host_->Port()));
  EXPECT_EQ(c.Do(rebound).Status, 403);
  // Cuts the address down to its path and query, "/?token=...". Even a valid token must not earn a
  // cookie under a foreign name.
  http::Request startRebound = c.Request("GET", host_->Address().substr(host_->Address().find("/?")));
  startRebound.Header.Set("Host", "evil.test:" + std::to_string(host_->Port()));
  http::Response r = c.Do(startRebound);
  EXPECT_EQ(r.Status, 403);
  EXPECT_FALSE(r.Header.Has("Set-Cookie"));

  http::Request foreign = c.Request("POST", "/bridge/call", R"({"id":1,"method":"Echo","args":[]})");
  // Same address but another port, which makes it another origin.
  foreign.Header.Set("Origin", "http://127.0.0.1:1");
  EXPECT_EQ(c.Do(foreign).Status, 403);
  EXPECT_EQ(callsSeen_, 0);
}

TEST_F(RunningHost, ACallRoundTripsAsWireText) {
  Client& c = loggedIn();
  // Whole answer texts are compared, so key order, missing spaces and unescaped umlauts are part
  // of what is fixed here.
  EXPECT_EQ(c.Call(R"({"id":7,"method":"Echo","args":["grüß dich",{"n":1}]})"),
            R"({"id":7,"ok":true,"result":["grüß dich",{"n":1}]})");
  EXPECT_EQ(c.Call(R"({"id":8,"method":"Nope","args":[]})"), R"({"id":8,"ok":false,"error":"keine Methode Nope"})");
  // Text that is not JSON still gets an answer in the wire format, so a caller is not left
  // waiting.
  EXPECT_THAT(c.Call("{"), HasSubstr(R"("ok":false)"));
  // The page's own call, with its origin.
  http::Request own = c.Request("POST", "/bridge/call", R"({"id":9,"method":"Echo","args":[1]})");
  own.Header.Set("Origin", "http://127.0.0.1:" + std::to_string(host_->Port()));
  own.Header.Set("Content-Type", "application/json");
  http::Response r = c.Do(own);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.Body, R"({"id":9,"ok":true,"result":[1]})");
}

TEST_F(RunningHost, EventsReachEveryStreamInOrderWithKeepAlivesBetween) {
  Client& c = loggedIn();
  EventStream a(c), b(c);
  // Post reaches the streams open at that moment, so both must be connected before the first event
  // or their texts would differ.
  ASSERT_TRUE(a.WaitFor(": connected\n\n"));
  ASSERT_TRUE(b.WaitFor(": connected\n\n"));
  EXPECT_EQ(a.Status(), 200);
  EXPECT_EQ(a.Type(), "text/event-stream");
  std::string want;
  // 300 events stay far below kMaxQueuedEvents (65536), so a slow reader does not get its stream
  // closed.
  for (int i = 0; i < 300; i++) {
    std::string wire =
        bridge::EventMessage("server:log", base::Json{{"channel", "stdout"}, {"line", std::to_string(i)}});
    host_->Post(wire);
    want += "data: " + wire + "\n\n";
  }
  // An event without a payload has no payload key at all. Being the last one posted, it also marks
  // the end: once a stream shows it, the 300 before it must be there too.
  host_->Post(bridge::EventMessage("server:status", std::nullopt));
  want += "data: {\"event\":\"server:status\"}\n\n";
  for (EventStream* s : {&a, &b}) {
    ASSERT_TRUE(s->WaitFor("data: {\"event\":\"server:status\"}\n\n"));
    std::string got = s->Text();
    // Keep-alive comments may fall between events; without them the
    // events stand as they were posted.
    std::string events;
    // For example ": keep-alive\n\ndata: X\n\n" splits into the comment, "data: X" and an empty
    // rest; only the middle block is kept, and its blank line is put back.
    for (const std::string& block : base::Split(got, "\n\n")) {
      if (base::StartsWith(block, "data: ")) events += block + "\n\n";
    }
    EXPECT_EQ(events, want);
  }
  // Nothing is posted any more, so the idle stream must produce a keep-alive by itself.
  ASSERT_TRUE(a.WaitFor(": keep-alive\n\n"));
}

TEST_F(RunningHost, ACloseGoesThroughTheClosingHookAndEndsTheRun) {
  Client& c = loggedIn();
  EventStream events(c);
  ASSERT_TRUE(events.WaitFor(": connected"));
  // Startup runs before the first request is served, so a connected stream implies that it has
  // run.
  EXPECT_TRUE(started_);

  http::Response held = c.Post("/test/close", "");
  EXPECT_EQ(held.Status, 200);
  EXPECT_EQ(held.Body, R"({"closed":false})");
  // Asks the same hook as the POST before it, which makes two questions. It returns no outcome, so
  // the test has to poll the counter.
  host_->RequestClose();
  EXPECT_TRUE(testutil::WaitFor([&] { return closingAsked_ == 2; }));
  EXPECT_EQ(c.Get("/").Status, 200);  // still serving
  EXPECT_EQ(shutdowns_, 0);

  letClose_ = true;
  // The answer must still arrive although this very request ends the run.
  http::Response closed = c.Post("/test/close", "");
  EXPECT_EQ(closed.Status, 200);
  EXPECT_EQ(closed.Body, R"({"closed":true})");
  ASSERT_TRUE(runEnded());
  EXPECT_EQ(shutdowns_, 1);
  // Two attempts held back and one let through.
  EXPECT_EQ(closingAsked_, 3);
  // The host has to end open streams itself; a browser would keep them open.
  EXPECT_TRUE(events.WaitEnded());
}

TEST_F(RunningHost, StopEndsTheRunWithoutAskingTheClosingHook) {
  Client& c = loggedIn();
  EventStream events(c);
  ASSERT_TRUE(events.WaitFor(": connected"));
  // letClose_ is still false here, so a Stop that asked the hook would be held back and the run
  // would not end.
  host_->Stop();
  ASSERT_TRUE(runEnded());
  EXPECT_EQ(closingAsked_, 0);
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(events.WaitEnded());
}

TEST_F(RunningHost, DroppedPathsReachTheDropHookInOrder) {
  Client& c = loggedIn();
  // The paths are out of alphabetical order and one has a space, so sorting or splitting them
  // would show.
  EXPECT_EQ(c.Post("/test/drop", R"(["/tmp/b c.png","/tmp/a.png"])").Status, 204);
  // An empty list is valid and reaches the hook as an empty drop.
  EXPECT_EQ(c.Post("/test/drop", "[]").Status, 204);
  // One entry that is not a string spoils the whole list: ["a",null] must not pass on "a" alone.
  for (const char* bad : {"", "{}", "[1]", "[\"a\",null]", "\"a.png\""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c.Post("/test/drop", bad).Status, 400);
  }
  EXPECT_EQ(c.Get("/test/drop").Status, 405);
  // Exactly two drops: none of the refused bodies reached the hook.
  EXPECT_THAT(drops(), ElementsAre(ElementsAre("/tmp/b c.png", "/tmp/a.png"), ElementsAre()));
}

}  // namespace
}  // namespace gui::webhost
