/*
 * Checks how the panel asks a server on a local port for its model, its engine state and an
 * unload, and how it picks that port. Each test plants a route answer in a fake HTTP server,
 * points the panel at it directly or through the settings file, then compares the result, often as
 * exact JSON text. Silence, stalls, refused connections and error statuses are played through
 * beside the good answers.
 */
#include "server_calls.h"

#include "app_fixture_test.h"
#include "bridge/methods.h"
#include "http/testserver/testserver.h"
#include "platform/ports.h"
#include "usage/usage.h"

namespace gui {
namespace {

using testing::HasSubstr;

// gtest builds a new fixture for each test, so request counts, routes and the written settings do
// not carry over from one test to the next.
class ServerCallsTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    // The values go in the order Probe, Status, Unload. At 300 ms instead of seconds, a stalled
    // call ends quickly.
    app_.setServerCallLimits(
        {std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  }
  // useServerPort makes the fake the server that serverPort names.
  void useServerPort(int port) {
    tmp_.Write("install/settings.json", R"({"server_port":)" + std::to_string(port) + "}");
  }
  // A port on which nothing listens: connections are refused at once.
  int closedPort() const { return closed_.port(); }

  httptest::Server fake_;
  // Held as a member so the port stays reserved for the whole test; one merely found free could be
  // taken by another process meanwhile.
  platform::PortReservation closed_ = platform::ReservePort().value();
};

TEST_F(ServerCallsTest, ServerPortFromTheLastStartElseTheSettings) {
  // 0 means no start has happened yet, so serverPort falls through to the settings and, with no
  // port there, to 18081.
  EXPECT_EQ(app_.lastStartPort(), 0);
  EXPECT_EQ(app_.serverPort(), 18081);
  useServerPort(18095);
  // The file was written after the previous call, so the port is looked up anew and not kept from
  // the first answer.
  EXPECT_EQ(app_.serverPort(), 18095);
  // A negative port counts as not set: -3 gives 18081.
  tmp_.Write("install/settings.json", R"({"server_port":-3})");
  EXPECT_EQ(app_.serverPort(), 18081);
  fs::remove(install_ / "config/settings.json");  // unreadable settings
  EXPECT_EQ(app_.serverPort(), 18081);
}

TEST_F(ServerCallsTest, ProbeTellsWhetherAServerAnswersAndWhatItRuns) {
  struct Case {
    std::string name;
    httptest::Route route;
    std::string wantModel;
    bool wantOK;
  };
  // The 503 row still yields model "a": the body is read whatever the status, so a caller must
  // test OK and not just a filled ModelID.
  for (const Case& c : std::vector<Case>{
           {"a server for one model", httptest::WithBody(R"({"object":"list","data":[{"id":"a"},{"id":"b"}]})"), "a",
            true},
           {"an empty list", httptest::WithBody(R"({"data":[]})"), "", true},
           {"a body that is no model list", httptest::WithBody("<html>"), "", true},
           {"another status", httptest::WithStatus(503, R"({"data":[{"id":"a"}]})"), "a", false},
       }) {
    SCOPED_TRACE(c.name);
    fake_.Handle("/v1/models", c.route);
    ProxyProbe p = app_.proxyModel(fake_.Port());
    EXPECT_EQ(p.ModelID, c.wantModel);
    EXPECT_EQ(p.OK, c.wantOK);
  }
  ProxyProbe none = app_.proxyModel(closedPort());
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.ModelID, "");

  // A server that never finishes its answer is given up at the limit.
  httptest::Route stall = httptest::WithBody(std::string(1000, 'x'));
  stall.StallAfter = 10;
  fake_.Handle("/v1/models", stall);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(app_.proxyModel(fake_.Port()).OK);
  // Five seconds leaves a slow machine ample room over the 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  fake_.ReleaseStalls();
}

TEST_F(ServerCallsTest, EngineStatusIsTheZeroRecordOnAnyFailure) {
  bridge::Dispatch call = bridge::AppDispatch(app_);
  // last_error is absent because ToJSON leaves it out when empty. The comparison is by text, so
  // key order counts too.
  const std::string zero = R"({"state":"","keep_alive":"","unload_in":0,"active":0,"pid":0})";
  useServerPort(closedPort());
  EXPECT_EQ(base::WriteJSON(*call("GetEngineStatus", base::Json::array())), zero);

  useServerPort(fake_.Port());
  fake_.Handle("/velksd/status", httptest::WithBody(R"({"state":"loaded","keep_alive":"5m0s","unload_in":280,)"
                                                    R"("active":1,"last_error":"boom","pid":4242})"
                                                    "\n"));
  EXPECT_EQ(base::WriteJSON(*call("GetEngineStatus", base::Json::array())),
            R"({"state":"loaded","keep_alive":"5m0s","unload_in":280,"active":1,"last_error":"boom","pid":4242})");
  // Missing fields come out as zero, not as the 280, 1 and 4242 of the answer before: no state
  // survives between calls.
  fake_.Handle("/velksd/status", httptest::WithBody(R"({"state":"unloaded","keep_alive":"-1"})"));
  EXPECT_EQ(base::WriteJSON(*call("GetEngineStatus", base::Json::array())),
            R"({"state":"unloaded","keep_alive":"-1","unload_in":0,"active":0,"pid":0})");
  // Unlike the model probe, a status other than 200 discards the body here, even a well-formed
  // one.
  fake_.Handle("/velksd/status", httptest::WithStatus(500, R"({"state":"loaded"})"));
  EXPECT_EQ(base::WriteJSON(*call("GetEngineStatus", base::Json::array())), zero);
}

TEST_F(ServerCallsTest, TheUsageWatchsStatusCallEndsWithTheWatch) {
  // A status answer that never finishes, under a limit far beyond the test.
  app_.setServerCallLimits({std::chrono::milliseconds(300), std::chrono::minutes(2), std::chrono::milliseconds(300)});
  httptest::Route stall = httptest::WithBody(std::string(1000, 'x'));
  stall.StallAfter = 10;
  fake_.Handle("/velksd/status", stall);
  useServerPort(fake_.Port());
  usage::Watch watch(std::chrono::seconds(1), app_.watchUsage());
  // Stop must meet a call in flight; without this wait it could come before the first request and
  // prove nothing.
  ASSERT_TRUE(testutil::WaitFor([&] { return fake_.Count("/velksd/status") > 0; }));
  auto t0 = std::chrono::steady_clock::now();
  usage::Peak peak = watch.Stop();
  // One minute lies below the two-minute status limit, so a Stop that sat out the limit would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
  EXPECT_EQ(peak.RAMMB, 0);
  fake_.ReleaseStalls();
}

TEST_F(ServerCallsTest, UnloadReportsTheServersRefusal) {
  useServerPort(fake_.Port());
  fake_.Handle("/velksd/unload", httptest::WithBody(R"({"state":"unloading"})"));
  EXPECT_TRUE(app_.UnloadModel());
  auto sent = fake_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "POST");
  // A POST without a body still states its length.
  EXPECT_EQ(sent[0].Header.Get("Content-Length"), "0");

  fake_.Handle(
      "/velksd/unload",
      httptest::WithStatus(409, "{\"error\":{\"message\":\"es laeuft gerade ein Auftrag\",\"type\":\"busy\"}}\n"));
  // The error is a fixed prefix plus the server's body as sent, less its final line feed.
  EXPECT_EQ(app_.UnloadModel().error().message(),
            R"(entladen nicht moeglich: {"error":{"message":"es laeuft gerade ein Auftrag","type":"busy"}})");

  int port = closedPort();
  useServerPort(port);
  auto refused = app_.UnloadModel();
  ASSERT_FALSE(refused);
  // With no answer to quote, the message must at least name the port that was tried.
  EXPECT_THAT(refused.error().message(), HasSubstr(std::to_string(port)));
}

TEST_F(ServerCallsTest, ClientURLs) {
  bridge::Dispatch call = bridge::AppDispatch(app_);
  // Port 0 asks for the port in the settings or the default; none is set here, hence 18081.
  EXPECT_EQ(base::WriteJSON(*call("GetClientURLs", base::Json::array({0, false}))),
            R"([{"url":"http://localhost:18081/v1","label":"localhost"}])");
  // On all interfaces the list ends with the local row, whatever this
  // machine's interfaces are.
  base::Json all = *call("GetClientURLs", base::Json::array({18090, true}));
  // Checked first because back() on an empty array is undefined.
  ASSERT_TRUE(all.is_array() && !all.empty());
  EXPECT_EQ(base::WriteJSON(all.back()), R"({"url":"http://localhost:18090/v1","label":"localhost"})");
  for (const base::Json& row : all)
    EXPECT_THAT(row["url"].get<std::string>(), testing::EndsWith(":18090/v1"));
}

}  // namespace
}  // namespace gui
