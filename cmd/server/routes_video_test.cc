/*
 * Checks the video job route at three levels: its helpers alone, the route against an in-process
 * server with canned answers, and the route against a fake engine process. A request is served
 * straight into a recorder while the watcher polls on its own thread, so tests of accepted jobs
 * wait for a log line, a release or Running before they compare. The log line is the main
 * evidence: LogField 2 is the size, 3 the steps, 4 the seed, 5 the duration, 6 the result and 7
 * the prompt. Comparing releases with acquires shows that the engine was given back. Engine
 * answers have to be set up before the post, because the watcher starts polling at once.
 */
#include "routes_video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "engine_process.h"
#include "http/client.h"
#include "http/server.h"
#include "http/testserver/testserver.h"
#include "platform/ports.h"
#include "routes_fixtures.h"
#include "testutil/testutil.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The steps sit one level down in sample_params, and the prompt holds a "|" that has to come out
// of the log line whole.
constexpr const char* kJob = R"({"prompt":"a cat | surfing","width":832,"height":480,"seed":-1,"video_frames":33,)"
                             R"("sample_params":{"sample_steps":6,"guidance":{"txt_cfg":1}}})";

TEST(VideoEntry, ReadsWhatTheLogShows) {
  struct Case {
    const char* name;
    std::string body;
    std::string prompt;
    long long w, h, steps, seed;
  };
  // A zero or an empty text means the value was not read. The bad rows also hold good values next
  // to the bad one: width "832" is dropped while height 480 stays, and the seed after a broken
  // sample_params is still found. That seed, 123456789012, does not fit in 32 bits.
  const Case cases[] = {
      {"a job", kJob, "a cat | surfing", 832, 480, 6, -1},
      {"no JSON at all", "width=832", "", 0, 0, 0, 0},
      {"a JSON array", "[1,2]", "", 0, 0, 0, 0},
      {"one value of the wrong type",
       R"({"prompt":"p","width":"832","height":480,"sample_params":{"sample_steps":"6"}})", "p", 0, 480, 0, 0},
      {"sample_params not an object", R"({"prompt":"p","sample_params":[6],"seed":123456789012})", "p", 0, 0, 0,
       123456789012LL},
      {"keys in other case", R"({"Prompt":"p","WIDTH":64})", "p", 64, 0, 0, 0},
  };
  for (const Case& c : cases) {
    RequestEntry e = videoEntry(c.body, "192.168.1.20:5000");
    EXPECT_EQ(e.Prompt, c.prompt) << c.name;
    EXPECT_EQ(e.Width, c.w) << c.name;
    EXPECT_EQ(e.Height, c.h) << c.name;
    EXPECT_EQ(e.Steps, c.steps) << c.name;
    EXPECT_EQ(e.Seed, c.seed) << c.name;
    EXPECT_EQ(e.Remote, "192.168.1.20:5000") << c.name;
    // videoEntry leaves the result open; writeNow or the watcher fills it in later.
    EXPECT_TRUE(e.Result.empty()) << c.name;
  }
}

TEST(EscapePathSegment, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(escapePathSegment("job_6650a1b2_00000001"), "job_6650a1b2_00000001");
  // Dots are unreserved and stay, but each slash becomes %2F, so the whole text remains a single
  // path segment.
  EXPECT_EQ(escapePathSegment("../../velksd/unload"), "..%2F..%2Fvelksd%2Funload");
  // The percent sign is encoded as well; otherwise "%e" would read as the start of an escape.
  EXPECT_EQ(escapePathSegment("a b?c#d%e"), "a%20b%3Fc%23d%25e");
  // Encoding goes byte by byte: the two UTF-8 bytes of one letter give two escapes.
  EXPECT_EQ(escapePathSegment("\xc3\xa4~"), "%C3%A4~");
}

// missLimit keeps its default of 5, so an engine that fails at once is given up after about 5 * 10
// ms. The status timeout stays long so that a slow machine does not produce misses of its own.
VideoTimings fast() {
  VideoTimings t;
  t.poll = std::chrono::milliseconds(10);
  t.statusTimeout = std::chrono::seconds(5);
  t.pickup = std::chrono::milliseconds(10);
  return t;
}

// The route looks only at whether Video is set, so the numbers in the spec have no effect here;
// Name is what a refusal would show.
config::Model videoModel() {
  config::Model m;
  m.ID = "wan22-ti2v";
  m.Name = "Wan 2.2 TI2V";
  m.Video = config::VideoSpec{16, 5, false};
  return m;
}

// The route against an in-process stand-in of the engine.
class VideoRoute : public ::testing::Test {
 protected:
  VideoRoute() {
    std::string url = engineSrv_.URL("");
    engine_.SetURL(url);
  }

  // A later call for the same path takes the place of the earlier one, which the table tests rely
  // on when they loop over their cases.
  void Answer(const std::string& path, int status, std::string body) {
    httptest::Route r = httptest::WithBody(std::move(body), {{"Content-Type", "application/json"}});
    r.Status = status;
    engineSrv_.Handle(path, std::move(r));
  }

  // Returns as soon as the route has answered; a watcher may still be running then. The handler is
  // new for each call and gone afterwards, but the watchers live on in watchers_.
  http::ResponseRecorder Post(const config::Model& model, const std::string& body, const std::string& method = "POST") {
    Handler h = handleVideoJobs(model, engine_, &log_, watchers_);
    http::ResponseRecorder res;
    fixtures::Serve(h, fixtures::Request(method, "/sdcpp/v1/vid_gen", body), res);
    return res;
  }

  std::vector<std::string> Lines() { return fixtures::LogLines(logPath_); }

  testutil::TempDir dir_;
  httptest::Server engineSrv_;
  fixtures::TestEngine engine_;
  fs::path logPath_ = dir_ / "requests.log";
  RequestLog log_{logPath_};
  // Declared last so that it is destroyed first: its destructor joins the threads while the log,
  // the engine and the server they use still exist.
  std::shared_ptr<VideoWatchers> watchers_ = std::make_shared<VideoWatchers>(fast());
};

TEST_F(VideoRoute, RefusesBeforeTheEngine) {
  // A preflight is answered by applyCORS before the method check, hence 204 and not the 405 that
  // GET gets.
  http::ResponseRecorder res = Post(videoModel(), kJob, "OPTIONS");
  EXPECT_EQ(res.Code(), 204);
  EXPECT_EQ(res.HeaderSent().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

  res = Post(videoModel(), kJob, "GET");
  EXPECT_EQ(res.Code(), 405);
  EXPECT_EQ(base::ParseJSON(res.Body()).value()["error"]["message"], "Method not allowed");

  // Video stays unset, which alone makes this a model the route refuses.
  config::Model image;
  image.ID = "flux-schnell";
  image.Name = "FLUX.1 schnell";
  res = Post(image, kJob);
  EXPECT_EQ(res.Code(), 400);
  EXPECT_EQ(base::ParseJSON(res.Body()).value()["error"]["message"],
            "FLUX.1 schnell erzeugt Bilder, keine Videos -- im Server-Tab ein Videomodell starten");
  EXPECT_EQ(res.HeaderSent().Get("Access-Control-Allow-Origin"), "*");

  // Over the body limit: the front did not read the body.
  http::Server front(handleVideoJobs(videoModel(), engine_, &log_, watchers_), fixtures::BodyLimit(64));
  ASSERT_TRUE(front.Bind("127.0.0.1", 0));
  std::jthread serving([&front] { (void)front.Serve(); });
  http::Request call;
  call.Method = "POST";
  call.URL = "http://127.0.0.1:" + std::to_string(front.Port()) + "/sdcpp/v1/vid_gen";
  call.Body = kJob;
  auto resp = http::Do(call);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 400);
  EXPECT_EQ(base::ParseJSON(resp->Body).value()["error"]["message"], "Invalid request body: request body too large");
  // Serve blocks its thread until this call; the join of serving at the end of the test depends on
  // it.
  front.Shutdown(std::chrono::seconds(5));

  // Holds for all the refusals above together: none of them acquired the engine or left a log
  // line.
  EXPECT_EQ(engine_.Acquires(), 0);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(VideoRoute, JobsTheEngineDidNotTakeAreLoggedAtOnce) {
  // 250 letters plus the JSON around them make 262 characters, over the 200 the log keeps, so this
  // case shows that only the log line is shortened and not the client's answer.
  std::string longError = R"({"error":")" + std::string(250, 'e') + R"("})";
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // The four 202 rows each fail the acceptance test in their own way: no id, an empty one, a
  // number, and a body that cannot be parsed. The other rows fail on the status alone.
  const Case cases[] = {
      {"refused", 400, R"({"error":"loaded model does not support vid_gen"})"},
      {"queue full", 429, R"({"error":"job queue is full"})"},
      {"accepted without id", 202, R"({"status":"queued"})"},
      {"accepted with an empty id", 202, R"({"id":"","status":"queued"})"},
      {"accepted with an id that is no text", 202, R"({"id":7})"},
      {"accepted, no JSON", 202, "queued"},
      {"long answer", 500, longError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/sdcpp/v1/vid_gen", c.status, c.body);
    http::ResponseRecorder res = Post(videoModel(), kJob);
    EXPECT_EQ(res.Code(), c.status);
    EXPECT_EQ(res.Body(), c.body);  // byte for byte
    EXPECT_EQ(res.HeaderSent().Get("Content-Type"), "application/json");
    // No wait is needed: without a watcher the release happens before Post returns.
    EXPECT_EQ(engine_.Releases(), engine_.Acquires());
    std::string line = Lines().back();
    EXPECT_EQ(fixtures::LogField(line, 6),
              fmt::format("Fehler: sd-server {}: {}", c.status, base::Shorten(c.body, 200)));
    // Jobs that were not taken are logged with a duration of zero, however long the engine took to
    // answer.
    EXPECT_EQ(fixtures::LogField(line, 5), "0.0");
    EXPECT_EQ(fixtures::LogField(line, 2), "832x480");
    EXPECT_EQ(fixtures::LogField(line, 3), "6");
    EXPECT_EQ(fixtures::LogField(line, 7), "a cat | surfing");
  }
  EXPECT_EQ(watchers_->Running(), 0u);
  // The forwarded body is the client's, unchanged.
  EXPECT_EQ(engineSrv_.Requests().back().Body, kJob);
}

TEST_F(VideoRoute, EngineUnavailableOrUnreachable) {
  // A reserved port with no server behind it makes the connection fail, so the acquire succeeds
  // and the forwarding does not.
  auto nobody = platform::ReservePort().value();
  engine_.SetURL("http://127.0.0.1:" + std::to_string(nobody.port()));
  // The route does not check the body itself: unreadable JSON is forwarded like any other and only
  // leaves the log fields empty.
  http::ResponseRecorder res = Post(videoModel(), "not json");
  EXPECT_EQ(res.Code(), 502);
  EXPECT_THAT(base::ParseJSON(res.Body()).value()["error"]["message"].get<std::string>(),
              StartsWith("Failed to contact sd-server: "));
  EXPECT_THAT(fixtures::LogField(Lines().back(), 6), StartsWith("Fehler: sd-server nicht erreichbar: "));
  // A body that is no JSON: empty prompt, 0x0, no steps, seed 0.
  EXPECT_EQ(fixtures::LogField(Lines().back(), 2), "0x0");
  // Zero steps are shown as a dash, while a zero seed is shown as 0.
  EXPECT_EQ(fixtures::LogField(Lines().back(), 3), "-");
  EXPECT_EQ(fixtures::LogField(Lines().back(), 4), "0");
  EXPECT_EQ(engine_.Releases(), 1);

  // From here on the acquire itself fails. The same reason ends up in the answer and in the log,
  // each with its own words in front.
  engine_.FailAcquire("starting sd-server: no such file or directory");
  res = Post(videoModel(), kJob);
  EXPECT_EQ(res.Code(), 503);
  auto err = base::ParseJSON(res.Body()).value()["error"];
  EXPECT_EQ(err["message"], "Engine not available: starting sd-server: no such file or directory");
  EXPECT_EQ(err["type"], "server_error");
  EXPECT_EQ(fixtures::LogField(Lines().back(), 6),
            "Fehler: Engine nicht verfuegbar: starting sd-server: no such file or directory");
  EXPECT_EQ(fixtures::LogField(Lines().back(), 5), "0.0");
}

TEST_F(VideoRoute, StatusReadsThatFailCountAsMisses) {
  Answer("/sdcpp/v1/vid_gen", 202, R"({"id":"job_1","status":"queued"})");
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // The first two rows fail on the HTTP status, the third on parsing and the last two on a field
  // type. In the last one "failed" does not end the watch, because the record as a whole could not
  // be read.
  const Case cases[] = {
      {"404", 404, R"({"error":"job not found"})"},
      {"410", 410, R"({"error":"job expired"})"},
      {"no JSON", 200, "<html>"},
      {"status of the wrong type", 200, R"({"status":1})"},
      {"error that is no object", 200, R"({"status":"failed","error":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/sdcpp/v1/jobs/job_1", c.status, c.body);
    // The server keeps counting across the cases, so only the difference belongs to this one: five
    // reads, the default missLimit.
    size_t before = engineSrv_.Count("/sdcpp/v1/jobs/job_1");
    EXPECT_EQ(Post(videoModel(), kJob).Code(), 202);
    // A watcher counts as finished only after it has logged and released, so the checks below need
    // no wait of their own.
    ASSERT_TRUE(testutil::WaitFor([&] { return watchers_->Running() == 0; }));
    EXPECT_EQ(fixtures::LogField(Lines().back(), 6), "Fehler: sd-server antwortet nicht mehr");
    EXPECT_EQ(engineSrv_.Count("/sdcpp/v1/jobs/job_1") - before, 5u);
    EXPECT_EQ(engine_.Releases(), engine_.Acquires());
  }
}

TEST_F(VideoRoute, TheJobIdCannotChangeThePathPolled) {
  // Unencoded, "?" would start a query and "/" a new path segment.
  Answer("/sdcpp/v1/vid_gen", 202, R"({"id":"../x/job 1?y#z"})");
  // The path is registered in its decoded form. If the "?" had gone out unencoded, the rest would
  // have been taken for a query, the reads would have missed this route, and the result would not
  // be "ok (Video)".
  Answer("/sdcpp/v1/jobs/../x/job 1?y#z", 200, R"({"status":"completed"})");
  EXPECT_EQ(Post(videoModel(), kJob).Code(), 202);
  ASSERT_TRUE(testutil::WaitFor([&] { return watchers_->Running() == 0; }));
  EXPECT_EQ(fixtures::LogField(Lines().back(), 6), "ok (Video)");
}

TEST_F(VideoRoute, QueuedJobsAreWatchedUntilTheyEnd) {
  Answer("/sdcpp/v1/vid_gen", 202, R"({"id":"job_2","status":"queued"})");
  // Atomic because the server answers on a thread of its own while the test reads the count at the
  // end.
  std::atomic<int> reads{0};
  httptest::Route status;
  // Queued for a while, with failed reads in between that never reach the
  // miss limit in a row.
  status.Custom = [&reads](const httplib::Request&, httplib::Response& res) {
    int n = reads++;
    // Reads 2, 5, 8 and 11 fail. Each is followed by a readable answer, which sets the count of
    // misses back to 0.
    if (n < 12 && n % 3 == 2) {
      res.status = 500;
      return;
    }
    res.status = 200;
    // The queued answers carry "error":null, which must be accepted as no error; counted as
    // misses, they would end the watch long before read 12.
    res.set_content(n < 12 ? R"({"status":"queued","error":null})"
                           : R"({"status":"failed","error":{"code":"generation_failed","message":")" +
                                 std::string(300, 'm') + "\"}}",
                    "application/json");
  };
  engineSrv_.Handle("/sdcpp/v1/jobs/job_2", status);
  EXPECT_EQ(Post(videoModel(), kJob).Code(), 202);
  ASSERT_TRUE(testutil::WaitFor([&] { return watchers_->Running() == 0; }));
  // Twelve reads while queued, numbered 0 to 11, and the one that reports the failure.
  EXPECT_EQ(reads.load(), 13);
  // The limit of 200 applies to the message without its prefix; the three bytes at the end are the
  // UTF-8 ellipsis that marks the cut.
  EXPECT_EQ(fixtures::LogField(Lines().back(), 6), "Fehler: " + std::string(200, 'm') + "\xE2\x80\xA6");
  EXPECT_EQ(engine_.Releases(), 1);
}

// Against the fake engine program: each way a job ends gives its line, and
// the engine is released once the job was picked up.
class VideoAgainstTheEngine : public ::testing::Test {
 protected:
  // Builds the handler with the watchers_ of this moment, so a test that wants other timings has
  // to replace watchers_ first. The ASSERT only leaves this function, which is why callers wrap it
  // in ASSERT_NO_FATAL_FAILURE.
  void Start(const fake::SdServerProcess::Knobs& knobs) {
    auto started = fake::SdServerProcess::Start(dir_.path(), knobs, "FAKE-VIDEO wan");
    ASSERT_TRUE(started.has_value()) << started.error().message();
    fake_ = std::move(*started);
    engine_.SetURL(fake_->URL());
    handler_ = handleVideoJobs(videoModel(), engine_, &log_, watchers_);
  }

  // Submit posts a job and gives its id.
  std::string Submit() {
    http::ResponseRecorder res;
    fixtures::Serve(handler_, fixtures::Request("POST", "/sdcpp/v1/vid_gen", kJob), res);
    EXPECT_EQ(res.Code(), 202) << res.Body();
    auto j = base::ParseJSON(res.Body());
    return j ? (*j)["id"].get<std::string>() : "";
  }

  // lines counts from 1: it waits until the log has that many and gives the result field of that
  // line, or an empty text if it never appears.
  std::string WaitForResult(size_t lines) {
    EXPECT_TRUE(testutil::WaitFor([&] { return fixtures::LogLines(logPath_).size() >= lines; }));
    auto all = fixtures::LogLines(logPath_);
    return all.size() >= lines ? fixtures::LogField(all[lines - 1], 6) : "";
  }

  testutil::TempDir dir_;
  std::unique_ptr<fake::SdServerProcess> fake_;
  fixtures::TestEngine engine_;
  fs::path logPath_ = dir_ / "requests.log";
  RequestLog log_{logPath_};
  // Goes before the log, the engine and the fake process when the fixture is destroyed, and after
  // handler_, which shares it; the threads are thus joined while all they use is still there.
  std::shared_ptr<VideoWatchers> watchers_ = std::make_shared<VideoWatchers>(fast());
  Handler handler_;
};

TEST_F(VideoAgainstTheEngine, Completed) {
  // A long pickup: the engine stays held after the line, until shutdown.
  VideoTimings t = fast();
  // An hour cannot run out during the test, so the checks between the log line and Shutdown see
  // the engine still held.
  t.pickup = std::chrono::hours(1);
  watchers_ = std::make_shared<VideoWatchers>(t);
  ASSERT_NO_FATAL_FAILURE(Start({}));
  Submit();
  EXPECT_EQ(WaitForResult(1), "ok (Video)");
  std::string line = fixtures::LogLines(logPath_)[0];
  EXPECT_EQ(fixtures::LogField(line, 2), "832x480");
  EXPECT_EQ(fixtures::LogField(line, 7), "a cat | surfing");
  EXPECT_EQ(engine_.Releases(), 0);
  EXPECT_EQ(watchers_->Running(), 1u);
  // Cuts the pickup wait short and joins, so the release has happened when it returns, and the
  // job's line is not written a second time.
  watchers_->Shutdown();
  EXPECT_EQ(engine_.Releases(), 1);
  EXPECT_EQ(fixtures::LogLines(logPath_).size(), 1u);
}

TEST_F(VideoAgainstTheEngine, Failed) {
  ASSERT_NO_FATAL_FAILURE(Start({{"FAKE_SD_JOB_FAIL", "1"}}));
  Submit();
  EXPECT_EQ(WaitForResult(1), "Fehler: generate_video returned no results");
  // The release comes after the line and the pickup time, so seeing the line is not enough.
  EXPECT_TRUE(testutil::WaitFor([&] { return engine_.Releases() == 1; }));
}

TEST_F(VideoAgainstTheEngine, Cancelled) {
  // The delay keeps the first job busy long enough for the second to be cancelled while it still
  // waits.
  ASSERT_NO_FATAL_FAILURE(Start({{"FAKE_SD_DELAY_MS", "1500"}}));
  Submit();
  std::string queued = Submit();
  http::Request cancel;
  cancel.Method = "POST";
  cancel.URL = fake_->URL() + "/sdcpp/v1/jobs/" + queued + "/cancel";
  cancel.Header.Set("Content-Length", "0");
  auto resp = http::Do(cancel);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->Status, 200) << resp->Body;
  // Lines come in the order in which jobs end: the second job, cancelled at once, is logged before
  // the first.
  EXPECT_EQ(WaitForResult(1), "abgebrochen");
  EXPECT_EQ(WaitForResult(2), "ok (Video)");
  EXPECT_TRUE(testutil::WaitFor([&] { return engine_.Releases() == 2; }));
}

TEST_F(VideoAgainstTheEngine, EngineGone) {
  // Ten minutes, so the job cannot end by itself before the process is killed.
  ASSERT_NO_FATAL_FAILURE(Start({{"FAKE_SD_DELAY_MS", "600000"}}));
  Submit();
  fake_->Kill();
  EXPECT_EQ(WaitForResult(1), "Fehler: sd-server antwortet nicht mehr");
  EXPECT_TRUE(testutil::WaitFor([&] { return engine_.Releases() == 1; }));
  EXPECT_EQ(watchers_->Running(), 0u);
}

// Works without the fixture because it has to drop the last owner of the watchers itself.
TEST(VideoWatchers, ShutdownStopsAWatchAndReleasesWithoutALine) {
  httptest::Server engineSrv;
  httptest::Route queued = httptest::WithBody(R"({"status":"queued"})");
  engineSrv.Handle("/sdcpp/v1/jobs/job_3", queued);
  engineSrv.Handle("/sdcpp/v1/vid_gen", [] {
    httptest::Route r = httptest::WithBody(R"({"id":"job_3"})");
    r.Status = 202;
    return r;
  }());
  fixtures::TestEngine engine(engineSrv.URL(""));
  testutil::TempDir dir;
  RequestLog log(dir / "requests.log");
  auto watchers = std::make_shared<VideoWatchers>(fast());
  Handler h = handleVideoJobs(videoModel(), engine, &log, watchers);
  http::ResponseRecorder res;
  fixtures::Serve(h, fixtures::Request("POST", "/sdcpp/v1/vid_gen", kJob), res);
  ASSERT_EQ(res.Code(), 202);
  // Three reads show that the watcher is well into its polling when it is stopped.
  ASSERT_TRUE(testutil::WaitFor([&] { return engineSrv.Count("/sdcpp/v1/jobs/job_3") >= 3; }));
  // The handler shares ownership of the watchers; unless it goes first, the reset below would not
  // run their destructor.
  h = nullptr;
  watchers.reset();  // the last owner: stops and joins
  // The destructor has joined the thread, so the release is already counted.
  EXPECT_EQ(engine.Releases(), 1);
  EXPECT_TRUE(fixtures::LogLines(dir / "requests.log").empty());
}

}  // namespace
}  // namespace server
