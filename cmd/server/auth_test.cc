/*
 * Runs tables of requests through the key check, the token parser and the Host rule, and compares
 * the answers, the handler runs and the log lines with what each row expects. The caller's address
 * is just a field that from() fills in, so one machine can play loopback and LAN callers alike. A
 * ResponseRecorder catches the answer. Each key case builds its own guarded with its own log
 * folder, so a line found there belongs to that one request.
 */
#include "auth.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "routes_fixtures.h"
#include "testutil/testutil.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// The scheme matches in any case and spaces around the key are dropped, so "bearer     k1  " gives
// "k1". A space must still part the two: "Bearerk1" gives "". A missing field, another scheme and
// an empty key all give the same "".
TEST(BearerToken, Table) {
  struct Case {
    const char* header;  // nullptr: none
    const char* want;
  } cases[] = {
      {nullptr, ""},  {"Bearer k1", "k1"}, {"bearer     k1  ", "k1"},  {"  BEARER k1", "k1"}, {"Bearer ", ""},
      {"Bearer", ""}, {"Bearer    ", ""},  {"Basic dXNlcjpwYXNz", ""}, {"Bearerk1", ""},      {"k1", ""},
  };
  for (const Case& c : cases) {
    http::ServerRequest req;
    // With nullptr the field stays unset, so the first row covers a missing field and not an empty
    // one.
    if (c.header != nullptr) req.Header.Set("Authorization", c.header);
    EXPECT_EQ(bearerToken(req), c.want) << (c.header ? c.header : "(none)");
  }
}

// The key check in front of a handler that records whether it ran.
struct guarded {
  // Must stay ahead of log: members are built in this order and log takes its path from dir.
  // Destruction runs backwards, so the log goes before its folder.
  testutil::TempDir dir;
  RequestLog log{dir / "requests.log"};
  int served = 0;
  http::Handler h;
  explicit guarded(std::string key) {
    // The handler keeps this and the address of log, so a guarded must stay where it was built; a
    // copy would still count into the first object.
    h = requireAPIKey(
        [this](http::ServerRequest&, http::ResponseWriter& res) {
          served++;
          http::WriteBody(res, 200, "text/plain", "inner");
        },
        std::move(key), &log);
  }
};

http::ServerRequest from(const std::string& addr, const std::string& method, const std::string& path,
                         const char* auth = nullptr) {
  http::ServerRequest req;
  req.Method = method;
  req.Path = path;
  // The bare address without port or brackets; the port travels in its own field.
  req.RemoteHost = addr;
  req.RemotePort = 40000;
  if (auth != nullptr) req.Header.Set("Authorization", auth);
  return req;
}

TEST(RequireAPIKey, Decisions) {
  const std::string key = "k-Very-Secret-42";
  // The table stores c_str() pointers into bearer and longer, so both strings must outlive it and
  // stay unchanged.
  const std::string bearer = "Bearer " + key;
  const std::string longer = bearer + "x";
  struct Case {
    const char* name;
    const char* addr;
    const char* method;
    const char* auth;
    int status;          // 200 = passed to the inner handler
    const char* reason;  // for 401
  } cases[] = {
      {"loopback v4 needs none", "127.0.0.1", "POST", nullptr, 200, nullptr},
      {"loopback v4 mapped", "::ffff:127.0.0.1", "GET", nullptr, 200, nullptr},
      {"loopback v6", "::1", "POST", nullptr, 200, nullptr},
      {"other loopback address", "127.0.0.2", "GET", nullptr, 200, nullptr},
      {"LAN with key", "192.168.1.20", "POST", bearer.c_str(), 200, nullptr},
      {"LAN mapped with key", "::ffff:192.168.1.20", "POST", bearer.c_str(), 200, nullptr},
      {"LAN without header", "192.168.1.20", "POST", nullptr, 401, "Zugriffsschluessel fehlt"},
      {"LAN with Basic", "192.168.1.20", "GET", "Basic dXNlcjpwYXNz", 401, "Zugriffsschluessel fehlt"},
      {"LAN with a wrong key", "192.168.1.20", "GET", "Bearer nope", 401, "Zugriffsschluessel falsch"},
      {"LAN with the key as prefix", "192.168.1.20", "GET", longer.c_str(), 401, "Zugriffsschluessel falsch"},
      {"IPv6 LAN without key", "fd00::5", "GET", nullptr, 401, "Zugriffsschluessel fehlt"},
      {"preflight from LAN answered here", "192.168.1.20", "OPTIONS", nullptr, 204, nullptr},
      {"preflight with key passes", "192.168.1.20", "OPTIONS", bearer.c_str(), 200, nullptr},
  };
  for (const Case& c : cases) {
    guarded g(key);
    http::ServerRequest req = from(c.addr, c.method, "/v1/images/generations", c.auth);
    http::ResponseRecorder res;
    g.h(req, res);
    EXPECT_EQ(res.Code(), c.status) << c.name;
    // A refused request must not reach the inner handler at all: 401 and 204 rows expect 0 runs,
    // 200 rows exactly one.
    EXPECT_EQ(g.served, c.status == 200 ? 1 : 0) << c.name;
    auto lines = fixtures::LogLines(g.dir / "requests.log");
    if (c.status == 204) {
      EXPECT_EQ(res.HeaderSent().Get("Access-Control-Allow-Origin"), "*") << c.name;
      EXPECT_TRUE(res.Body().empty()) << c.name;
      EXPECT_TRUE(lines.empty()) << c.name;
    }
    // Only 401 rows go past this block. Passed requests and answered preflights leave the log
    // empty, since the key check logs refusals alone.
    if (c.status != 401) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(res.HeaderSent().Get("WWW-Authenticate"), "Bearer realm=\"velksd\"") << c.name;
    EXPECT_EQ(res.HeaderSent().Get("Content-Type"), "application/json") << c.name;
    // Without this field a browser does not let a page of another origin read the refusal.
    EXPECT_FALSE(res.HeaderSent().Has("Access-Control-Allow-Origin")) << c.name;
    // The body is compared as raw text, so the angle brackets must appear in their escaped JSON
    // form; the doubled backslash puts one real backslash into the expected string.
    std::string msg = std::string("VELK SD: ") + c.reason + " (Authorization: Bearer \\u003ckey\\u003e)";
    EXPECT_EQ(res.Body(), "{\"error\":{\"code\":\"invalid_api_key\",\"message\":\"" + msg +
                              "\",\"type\":\"invalid_request_error\"}}\n")
        << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(fixtures::LogField(lines[0], 1),
              std::string(c.addr).find("192.168") != std::string::npos ? "192.168.1.20" : std::string(c.addr));
    // No image was made for a refused request, so fields 2 to 5 hold fixed fillers; the reason and
    // the method with its path follow in 6 and 7.
    EXPECT_EQ(fixtures::LogField(lines[0], 2), "0x0");
    EXPECT_EQ(fixtures::LogField(lines[0], 3), "-");
    EXPECT_EQ(fixtures::LogField(lines[0], 4), "0");
    EXPECT_EQ(fixtures::LogField(lines[0], 5), "0.0");
    EXPECT_EQ(fixtures::LogField(lines[0], 6), std::string("abgewiesen (401): ") + c.reason);
    EXPECT_EQ(fixtures::LogField(lines[0], 7), std::string(c.method) + " /v1/images/generations");
    // The key never shows, neither in the answer nor in the log.
    EXPECT_EQ(res.Body().find(key), std::string::npos);
    EXPECT_EQ(testutil::ReadAll(g.dir / "requests.log").find(key), std::string::npos) << c.name;
  }
}

TEST(HostRule, LoopbackCallersMustNameThisMachine) {
  // A fixed list keeps the results independent of the machine that runs the test.
  LocalNamesFunc names = [] { return LocalNames{{"127.0.0.1", "::1", "192.168.1.5", "fe80::1"}, "velk-box.lan"}; };
  struct Case {
    const char* peer;
    const char* host;  // nullptr: no Host field
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "localhost:18081", true},
      {"127.0.0.1", "LOCALHOST", true},
      {"127.0.0.1", "localhost.", true},
      {"127.0.0.1", "app.localhost:18081", true},
      {"127.0.0.1", "127.0.0.1:18081", true},
      {"127.0.0.1", "127.9.9.9", true},
      {"::1", "[::1]:18081", true},
      {"::1", "[::ffff:127.0.0.1]:18081", true},
      {"127.0.0.1", "192.168.1.5:18081", true},
      {"127.0.0.1", "[fe80::1]:18081", true},
      {"127.0.0.1", "velk-box.lan:18081", true},
      {"127.0.0.1", "VELK-BOX", true},
      {"127.0.0.1", "velk-box.local", true},
      {"127.0.0.1", nullptr, true},
      {"127.0.0.1", "evil.example:18081", false},
      {"127.0.0.1", "evil.example", false},
      {"::1", "localhost.evil.example", false},
      {"127.0.0.1", "192.168.1.6:18081", false},
      {"127.0.0.1", "velk-box.evil.example", false},
      {"127.0.0.1", "", false},
      // Callers from other machines are the access key's business.
      {"192.168.1.20", "evil.example", true},
  };
  for (const Case& c : cases) {
    http::ServerRequest req = from(c.peer, "GET", "/velksd/status");
    // No Host field and an empty one are different cases: the first passes, the second is refused.
    if (c.host != nullptr) req.Header.Set("Host", c.host);
    EXPECT_EQ(hostAllowed(req, names), c.allowed) << c.peer << " Host " << (c.host ? c.host : "(none)");
    http::ResponseRecorder res;
    EXPECT_EQ(checkHost(req, res, names), c.allowed);
    if (c.allowed) {
      // Code 0 means checkHost wrote nothing, which leaves the answer to whoever handles the
      // request next.
      EXPECT_EQ(res.Code(), 0);
      continue;
    }
    EXPECT_EQ(res.Code(), 403);
    auto err = base::ParseJSON(res.Body()).value()["error"];
    EXPECT_EQ(err["type"], "invalid_request_error");
    EXPECT_NE(err["message"].get<std::string>().find("ist nicht dieser Rechner"), std::string::npos);
  }
}

// Bare and bracketed forms both count, and the colons of a plain "::1" must not be taken for a
// port separator. "localhost:80" is false because a name is not an IP address, and fe80::1 is
// link-local, not loopback.
TEST(IsLoopback, PeerTexts) {
  EXPECT_TRUE(isLoopback("127.0.0.1:80"));
  EXPECT_TRUE(isLoopback("[::1]:80"));
  EXPECT_TRUE(isLoopback("::1"));
  EXPECT_TRUE(isLoopback("127.0.0.1"));
  EXPECT_FALSE(isLoopback("localhost:80"));
  EXPECT_FALSE(isLoopback("192.168.1.2:80"));
  EXPECT_FALSE(isLoopback("[fe80::1]:80"));
}

}  // namespace
}  // namespace server
