/*
 * Tests video generation in layers: the request body alone, the job loop against a fake engine
 * process, and GenerateVideo against a server with saving and marks. For the job loop a relay
 * stands in front of the engine, so a test can make polls fail, hang or come back altered and then
 * read which calls were made in which order. Tests that cancel do so from a second thread, which
 * first waits for a sign such as a progress report or a recorded call. That ties the moment of the
 * cancel to the state of the job rather than to a fixed pause.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app.h"
#include "base/codec.h"
#include "engine_process.h"
#include "http/testserver/testserver.h"
#include "imageio/image.h"
#include "jobs_testing.h"

namespace gui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Whole bodies are compared, so a key that should be missing, such as sample_params without steps,
// fails the test if it is there.
TEST(VideoBody, FramesStepsSeedAndStartPicture) {
  // 24 frames a second and at most 5 seconds, which gives the 25, 121 and 49 frames wanted below.
  config::VideoSpec spec{24, 5, false};
  struct Case {
    const char* name;
    // Filled by position: prompt, image, imageName, width, height, seconds, steps, seed, lang.
    VideoRequest req;
    config::VideoSpec spec;
    base::Json want;
  } cases[] = {
      {"seconds 0 count as 1",
       VideoRequest{"a fox", "", "", 832, 480, 0, 0, 7, "de"},
       spec,
       {{"prompt", "a fox"},
        {"width", 832},
        {"height", 480},
        {"seed", 7},
        {"fps", 24},
        {"video_frames", 25},
        {"output_format", "webm"}}},
      {"capped at the model's length",
       VideoRequest{"a fox", "", "", 832, 480, 9, 0, 7, "de"},
       spec,
       {{"prompt", "a fox"},
        {"width", 832},
        {"height", 480},
        {"seed", 7},
        {"fps", 24},
        {"video_frames", 121},
        {"output_format", "webm"}}},
      {"two seconds, steps, start picture",
       VideoRequest{"p", "data:image/png;base64,iVBO,RW", "s.png", 64, 64, 2, 12, -3, "en"},
       spec,
       {{"prompt", "p"},
        {"width", 64},
        {"height", 64},
        {"seed", -3},
        {"fps", 24},
        {"video_frames", 49},
        {"output_format", "webm"},
        {"sample_params", {{"sample_steps", 12}}},
        {"init_image", "iVBO,RW"}}},
      {"a start picture without a comma is not sent",
       VideoRequest{"p", "iVBORw0", "", 64, 64, 1, -1, 1, ""},
       spec,
       {{"prompt", "p"},
        {"width", 64},
        {"height", 64},
        {"seed", 1},
        {"fps", 24},
        {"video_frames", 25},
        {"output_format", "webm"}}},
      {"a model length of 0 counts as one second",
       VideoRequest{"p", "", "", 64, 64, 3, 0, 1, ""},
       config::VideoSpec{16, 0, false},
       {{"prompt", "p"},
        {"width", 64},
        {"height", 64},
        {"seed", 1},
        {"fps", 16},
        {"video_frames", 17},
        {"output_format", "webm"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nlohmann::json sorts its keys, so the order in which the body was built does not matter.
    EXPECT_EQ(nlohmann::json(videoBody(c.req, c.spec)), nlohmann::json(c.want));
  }
}

// JobRelay stands between the client and the fake engine and passes every
// call on, except what a test scripts: polls that fail, hang or come back
// changed, and a submission held back until released.
class JobRelay {
 public:
  // Pass goes on to the engine, Fail answers 503 without asking it, and Hang gives no answer until
  // the relay is torn down.
  enum class Poll { Pass, Fail, Hang };

  explicit JobRelay(std::string upstream) : upstream_(std::move(upstream)) {
    // A held submission or a hung poll blocks its worker, so there must be enough of them for
    // other calls, such as a cancel, to get through.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    svr_.Post(R"(/sdcpp/v1/vid_gen)", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the hold, so a test can see that the submission has arrived while it is
      // still waiting.
      record("POST /sdcpp/v1/vid_gen");
      {
        std::unique_lock<std::mutex> lock(mu_);
        // stopping_ ends the wait too; otherwise a test that fails while holding would block the
        // destructor.
        cv_.wait(lock, [&] { return !holdSubmission_ || stopping_; });
      }
      // Done without the lock, since the engine may take its time and other handlers need mu_
      // meanwhile.
      forward("POST", req, res);
      std::lock_guard<std::mutex> lock(mu_);
      // A refusal from the engine has no id and passes through unchanged.
      if (auto j = base::ParseJSON(res.body); j && j->is_object() && j->contains("id")) {
        id_ = (*j)["id"].get<std::string>();
        // Only the client gets the false id; id_ keeps the one the engine gave.
        if (!rewriteID_.empty()) {
          (*j)["id"] = rewriteID_;
          res.set_content(j->dump(), "application/json");
        }
      }
    });
    svr_.Get(R"(/sdcpp/v1/jobs/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Poll what = Poll::Pass;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Recording the call and taking its scripted step happen under one lock, so calls and
        // steps stay in the same order. Once the script is used up, polls pass.
        calls_.push_back("GET " + req.path);
        if (!script_.empty()) {
          what = script_.front();
          script_.pop_front();
        }
        if (what == Poll::Hang) {
          // Tells WaitHung that a poll is now stuck. The client has to give up by its own limit or
          // token.
          hung_++;
          cv_.notify_all();
          cv_.wait(lock, [&] { return stopping_; });
          return;
        }
      }
      cv_.notify_all();
      if (what == Poll::Fail) {
        res.status = 503;
        res.set_content(R"({"error":{"message":"relay says no","type":"server_error"}})", "application/json");
        return;
      }
      forward("GET", req, res);
      std::lock_guard<std::mutex> lock(mu_);
      if (change_) {
        if (auto j = base::ParseJSONLarge(res.body); j && j->is_object()) {
          // Runs with mu_ held, so the function must not call the relay's own methods: they take
          // the same lock and would block for good.
          change_(*j);
          res.set_content(base::WriteJSON(*j), "application/json");
        }
      }
    });
    // Cancels are recorded but never scripted, so they reach the engine even in a test whose polls
    // fail.
    svr_.Post(R"(/sdcpp/v1/jobs/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      record("POST " + req.path);
      forward("POST", req, res);
    });
    // Bound before the thread starts, so URL gives the right port as soon as the constructor is
    // done.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  // The waiting handlers have to be freed first. If the server were stopped before that, the join
  // would wait for workers that never finish.
  ~JobRelay() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces what is left of an earlier script rather than adding to it.
  void Script(std::vector<Poll> polls) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.assign(polls.begin(), polls.end());
  }
  // Change edits each poll answer that is passed on.
  void Change(std::function<void(base::Json&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    change_ = std::move(f);
  }
  void RewriteID(std::string id) {
    std::lock_guard<std::mutex> lock(mu_);
    rewriteID_ = std::move(id);
  }
  void HoldSubmission(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      holdSubmission_ = hold;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Counts all calls since the relay started, submissions and cancels included, so a second run
  // has to add to the earlier count.
  bool WaitCalls(size_t n) const {
    return testutil::WaitFor([&] { return Calls().size() >= n; });
  }
  bool WaitHung(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return hung_ >= n; });
  }
  // Empty until the engine has answered a submission.
  std::string JobID() const {
    std::lock_guard<std::mutex> lock(mu_);
    return id_;
  }

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Passes on path and body with a content type of its own; other headers are dropped. An engine
  // that does not answer becomes a 502.
  void forward(const std::string& method, const httplib::Request& req, httplib::Response& res) {
    http::Request r;
    r.Method = method;
    r.URL = upstream_ + req.path;
    r.Body = req.body;
    r.Header.Set("Content-Type", "application/json");
    r.Timeout = 20s;
    auto resp = http::Do(r);
    if (!resp) {
      res.status = 502;
      return;
    }
    res.status = resp->Status;
    res.set_content(resp->Body, "application/json");
  }

  std::string upstream_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  // Mutable because the const readers, such as Calls, lock it too.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::deque<Poll> script_;
  std::function<void(base::Json&)> change_;
  std::string rewriteID_;
  std::string id_;
  bool holdSubmission_ = false;
  bool stopping_ = false;
  int hung_ = 0;
};

// A fake video engine with a relay in front, and the quick timings of a test.
class VideoJobTest : public testing::Test {
 protected:
  // May be called again within a test: engine and relay are replaced, so calls, script and job id
  // begin anew, while progress_ keeps what it has.
  void start(fake::SdServerProcess::Knobs knobs = {}) {
    auto e = fake::SdServerProcess::Start(tmp_.path(), knobs, "FAKE-VIDEO");
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    relay_ = std::make_unique<JobRelay>(engine_->URL());
  }
  base::Json body(int seconds = 1) {
    VideoRequest r;
    r.prompt = "waves";
    r.width = 64;
    r.height = 64;
    r.seconds = seconds;
    r.seed = 5;
    // 4 frames a second for one second, so the engine is asked for 4 * 1 + 1 = 5 frames.
    return videoBody(r, config::VideoSpec{4, 2, false});
  }
  VideoRun run(std::stop_token stop = {}) {
    return runVideoJob(stop, relay_->URL(), body(), timings_, [this](const videoProgress& p) {
      // Reports arrive on the thread that runs the job, while a cancelling thread may be reading
      // them through progress().
      std::lock_guard<std::mutex> lock(mu_);
      progress_.push_back(p);
    });
  }
  std::vector<videoProgress> progress() {
    std::lock_guard<std::mutex> lock(mu_);
    return progress_;
  }
  // engineStatus reads the job's state from the engine itself.
  std::string engineStatus() {
    http::Request r;
    // Past the relay, so this call is neither recorded nor altered and uses up no scripted step.
    r.URL = engine_->URL() + "/sdcpp/v1/jobs/" + relay_->JobID();
    auto resp = http::Do(r);
    auto j = resp ? base::ParseJSONLarge(resp->Body) : base::Result<base::Json>(base::Error("no answer"));
    return j && j->is_object() ? (*j)["status"].get<std::string>() : "";
  }
  // occupy submits a job of its own straight to the engine, so that the
  // next one waits in the queue while this one runs.
  void occupy() {
    http::Request r;
    r.Method = "POST";
    r.URL = engine_->URL() + "/sdcpp/v1/vid_gen";
    r.Body = base::WriteJSON(body());
    auto resp = http::Do(r);
    ASSERT_TRUE(resp && resp->Status == 202);
  }

  testutil::TempDir tmp_;
  std::unique_ptr<fake::SdServerProcess> engine_;
  std::unique_ptr<JobRelay> relay_;
  // The last value is the number of misses in a row at which a job is given up.
  VideoTimings timings_{20ms, 20s, 2s, 2s, 5};
  std::mutex mu_;
  std::vector<videoProgress> progress_;
};

TEST_F(VideoJobTest, QueuedThenRunningThenCompleted) {
  // The delay keeps each job in work long enough for several polls to see it.
  start({{"FAKE_SD_DELAY_MS", "400"}});
  // The engine names no progress; the server's answer may carry one.
  relay_->Change([](base::Json& j) {
    if (j["status"] == "generating")
      j["progress"] = {{"stage", "sampling"}, {"completed", 2}, {"total", 8}, {"elapsed_ms", 640}};
    // A count without its total, which progressOf must not take over, and a stage that "queued"
    // must override.
    if (j["status"] == "queued") j["progress"] = {{"stage", "loading"}, {"completed", 1}, {"elapsed_ms", 5}};
  });
  occupy();
  VideoRun r = run();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.job.status, "completed");
  ASSERT_TRUE(r.job.result.has_value());
  EXPECT_EQ(r.job.result->output_format, "webm");
  EXPECT_EQ(r.job.result->mime_type, "video/webm");
  EXPECT_EQ(r.job.result->frame_count, 5);
  EXPECT_EQ(r.job.result->fps, 4);
  auto webm = base::Base64Decode(r.job.result->b64_json);
  ASSERT_TRUE(webm.has_value());
  EXPECT_TRUE(base::StartsWith(*webm, "\x1A\x45\xDF\xA3"));

  std::vector<videoProgress> p = progress();
  ASSERT_FALSE(p.empty());
  // Queued whatever its progress names, and no counts without a total.
  EXPECT_EQ(p.front().stage, "queued");
  EXPECT_EQ(p.front().completed, 0);
  EXPECT_EQ(p.front().total, 0);
  EXPECT_EQ(p.front().elapsedMs, 5);
  // Splits the reports at the first that is not queued; from there on none may fall back to
  // queued.
  auto running = std::find_if(p.begin(), p.end(), [](const videoProgress& e) { return e.stage != "queued"; });
  ASSERT_NE(running, p.end());
  EXPECT_EQ(running->stage, "sampling");
  EXPECT_EQ(running->completed, 2);
  EXPECT_EQ(running->total, 8);
  EXPECT_EQ(running->elapsedMs, 640);
  EXPECT_TRUE(std::all_of(running, p.end(), [](const videoProgress& e) { return e.stage == "sampling"; }));
  // Fixes names and order of the keys in the event, which differ from the engine's own, such as
  // elapsed_ms.
  EXPECT_EQ(ToJSON(*running).dump(), R"({"stage":"sampling","completed":2,"total":8,"elapsedMs":640})");
}

// Three ways to end without a video: the engine's reason is passed on, a missing reason gets a
// fixed text, and a completed job without data is an error as well.
TEST_F(VideoJobTest, EndingsOtherThanAVideo) {
  struct Case {
    const char* name;
    fake::SdServerProcess::Knobs knobs;
    std::function<void(base::Json&)> change;
    std::string want;
  } cases[] = {
      {"failed", {{"FAKE_SD_JOB_FAIL", "1"}}, nullptr, "Video fehlgeschlagen: generate_video returned no results"},
      {"failed without a reason",
       {{"FAKE_SD_JOB_FAIL", "1"}},
       [](base::Json& j) { j["error"] = nullptr; },
       "Video fehlgeschlagen: unbekannter Fehler"},
      {"completed without video",
       {},
       [](base::Json& j) {
         // Earlier answers are left alone, as the index operator would add a result to them.
         if (j["status"] == "completed") j["result"]["b64_json"] = "";
       },
       "Die Engine lieferte kein Video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, since the knobs are handed over when its process starts.
    start(c.knobs);
    relay_->Change(c.change);
    VideoRun r = run();
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), c.want);
  }
}

TEST_F(VideoJobTest, SubmissionRefusals) {
  // An image model refuses video jobs.
  auto e = fake::SdServerProcess::Start(tmp_.path());
  ASSERT_TRUE(e) << e.error().message();
  JobRelay imageRelay((*e)->URL());
  // No progress function is given; the run ends at the submission, where 202 is expected and 400
  // comes back.
  VideoRun r = runVideoJob({}, imageRelay.URL(), body(), timings_, nullptr);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "server status 400: loaded model does not support vid_gen");

  // An id that would lead the polls elsewhere is not followed.
  start();
  relay_->RewriteID("../../velksd/unload");
  r = run();
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "Server-Antwort ohne brauchbare Auftrags-ID: \"../../velksd/unload\"");
  // Neither a poll nor a cancel follows, so the refused id is never put into an address.
  EXPECT_THAT(relay_->Calls(), ElementsAre("POST /sdcpp/v1/vid_gen"));
}

TEST_F(VideoJobTest, FourMissesAreForgivenFiveAreNot) {
  using P = JobRelay::Poll;
  start();
  // Four failures, then the script is empty and the fifth poll passes, one short of the limit.
  relay_->Script({P::Fail, P::Fail, P::Fail, P::Fail});
  VideoRun ok = run();
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message();
  EXPECT_EQ(ok.job.status, "completed");

  // Misses count in a row only: a good poll in between starts them anew.
  relay_->Script({P::Fail, P::Fail, P::Fail, P::Fail, P::Pass, P::Fail, P::Fail, P::Fail, P::Fail});
  relay_->Change([](base::Json& j) { j["status"] = "generating"; });  // the first pass must not end the job
  // The relay still holds the calls of the first run, so the wait below counts on from here.
  size_t before = relay_->Calls().size();
  std::jthread letGo([&] {
    relay_->WaitCalls(before + 1 + 10);  // the submission, the nine scripted polls and one more
    relay_->Change(nullptr);
  });
  // The misses go up to 4, back to 0 at the good poll and up to 4 again. Added up, the eight would
  // have ended the job.
  VideoRun again = run();
  ASSERT_TRUE(again.status.has_value()) << again.status.error().message();

  // The fifth failure in a row ends the run, and the message carries the text of the last 503.
  relay_->Script({P::Fail, P::Fail, P::Fail, P::Fail, P::Fail});
  VideoRun lost = run();
  ASSERT_FALSE(lost.status.has_value());
  EXPECT_EQ(lost.status.error().message(), "Verbindung zum Server verloren: server status 503: relay says no");
}

TEST_F(VideoJobTest, AHungPollIsAMiss) {
  using P = JobRelay::Poll;
  start();
  // The relay never answers these polls, so each ends at this limit and counts as a miss; five of
  // them take about a quarter of a second.
  timings_.pollLimit = 50ms;
  relay_->Script({P::Hang, P::Hang, P::Hang, P::Hang, P::Hang});
  VideoRun lost = run();
  ASSERT_FALSE(lost.status.has_value());
  EXPECT_THAT(lost.status.error().message(), StartsWith("Verbindung zum Server verloren: "));
  // The first letter is left out so that either spelling matches.
  EXPECT_THAT(lost.status.error().message(), HasSubstr("imed out"));
}

TEST_F(VideoJobTest, CancelWhileQueuedCancelsTheEngineJob) {
  // The job from occupy runs this long, so the one under test is still queued when the stop comes.
  start({{"FAKE_SD_DELAY_MS", "2000"}});
  occupy();
  std::stop_source stop;
  std::jthread canceller([&] {
    // A first report shows that the job has its id and has been polled.
    testutil::WaitFor([&] { return !progress().empty(); });
    stop.request_stop();
  });
  VideoRun r = run(stop.get_token());
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(base::ErrorKind::Canceled));
  // The cancel is the last call: nothing is polled after it.
  EXPECT_EQ(relay_->Calls().back(), "POST /sdcpp/v1/jobs/" + relay_->JobID() + "/cancel");
  EXPECT_EQ(engineStatus(), "cancelled");
}

// The cancel goes straight to the engine, unseen by the relay. The run learns of it from the next
// poll and must end as cancelled without sending a cancel of its own.
TEST_F(VideoJobTest, TheEngineCancellingOnItsOwnIsACancel) {
  start({{"FAKE_SD_DELAY_MS", "2000"}});
  occupy();
  std::jthread elsewhere([&] {
    testutil::WaitFor([&] { return !progress().empty(); });
    http::Request c;
    c.Method = "POST";
    c.URL = engine_->URL() + "/sdcpp/v1/jobs/" + relay_->JobID() + "/cancel";
    (void)http::Do(c);
  });
  VideoRun r = run();
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(base::ErrorKind::Canceled));
  EXPECT_EQ(r.job.status, "cancelled");
  for (const std::string& call : relay_->Calls())
    EXPECT_THAT(call, Not(HasSubstr("/cancel")));
}

TEST_F(VideoJobTest, CancelDuringSubmissionIsSentOnceTheIDIsKnown) {
  start({{"FAKE_SD_DELAY_MS", "2000"}});
  relay_->HoldSubmission(true);
  std::stop_source stop;
  std::jthread canceller([&] {
    // One recorded call means that the submission has reached the relay and is held there.
    relay_->WaitCalls(1);
    // The stop has to come before the release; the other way round a poll could slip in between.
    stop.request_stop();
    relay_->HoldSubmission(false);
  });
  VideoRun r = run(stop.get_token());
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(base::ErrorKind::Canceled));
  // The submission completed, then came the cancel: no poll in between.
  EXPECT_THAT(relay_->Calls(),
              ElementsAre("POST /sdcpp/v1/vid_gen", "POST /sdcpp/v1/jobs/" + relay_->JobID() + "/cancel"));
}

TEST_F(VideoJobTest, APollCutShortByTheCancelIsNoMiss) {
  using P = JobRelay::Poll;
  start({{"FAKE_SD_DELAY_MS", "2000"}});
  timings_.misses = 1;  // a single counted miss would end the job as lost
  relay_->Script({P::Hang});
  std::stop_source stop;
  std::jthread canceller([&] {
    // Waits until the poll is stuck in the relay, so the stop hits an open call and not the pause
    // between two polls.
    relay_->WaitHung(1);
    stop.request_stop();
  });
  VideoRun r = run(stop.get_token());
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(base::ErrorKind::Canceled)) << r.status.error().message();
}

// ffprobeTags gives the container's global tags as ffprobe reads them.
base::Json ffprobeTags(const fs::path& file) {
  platform::RunOptions o;
  o.argv = {"/usr/bin/ffprobe", "-v", "quiet", "-show_format", "-of", "json", file.string()};
  o.limit = 30s;
  auto r = platform::RunCaptured(o);
  // Null stands for an ffprobe that could not be run or failed, which the caller's is_object check
  // reports.
  if (!r || !r->Success()) return nullptr;
  auto j = base::ParseJSON(r->output);
  // A file without tags gives an empty object, which stays distinct from the null of a failed
  // reading.
  return j && j->contains("format") ? (*j)["format"].value("tags", base::Json::object()) : base::Json(nullptr);
}

// An App on the install, with the server's port in the user's settings (the
// port video jobs use while the panel has started no server).
class GenerateVideoTest : public testing::Test {
 protected:
  void SetUp() override {
    app_.resolveFolders();
    app_.setVideoTimings(VideoTimings{20ms, 60s, 10s, 5s, 5});
  }
  // The profile is named here because the saved record must show it.
  void useServer(int port) { in_.UserSettings({{"server_port", port}, {"active_profile", "cpu-only"}}); }
  // Sets no seed, so GenerateVideo draws one; a test that needs a fixed seed sets it itself.
  VideoRequest request() {
    VideoRequest r;
    r.prompt = "Wellen am Strand";
    r.width = 64;
    r.height = 64;
    r.seconds = 1;
    r.steps = 4;
    r.lang = "de";
    return r;
  }

  jobtest::Install in_;
  bridge::RecordingSink sink_;
  // Declared last and so destroyed first, while the sink it points to still exists.
  App app_{&sink_, in_.root};
};

TEST_F(GenerateVideoTest, SavesTheMarkedVideoWithItsRecord) {
  // The fake engine notes the requests it gets in this file, which shows what was really sent.
  fs::path engineRecord = in_.tmp / "engine.jsonl";
  jobtest::Server srv(in_, jobtest::kVideoModel, {"FAKE_SD_RECORD=" + engineRecord.string(), "FAKE_SD_DELAY_MS=300"});
  ASSERT_TRUE(srv.Ready()) << srv.Log();
  useServer(srv.Port());
  VideoRequest req = request();
  std::string start = *imageio::EncodePNG(imageio::NewImage(16, 16, 3));
  req.image = "data:image/png;base64," + base::Base64Encode(start);
  req.imageName = "start.png";

  auto r = app_.GenerateVideo(req);
  ASSERT_TRUE(r) << r.error().message() << srv.Log();
  EXPECT_FALSE(r->cancelled);
  // The bounds are those of randomSeed.
  EXPECT_GE(r->seed, 1);
  EXPECT_LE(r->seed, 2147483647);
  EXPECT_EQ(r->fps, 8);
  EXPECT_EQ(r->frames, 9);  // 8 frames a second for one second, and one more
  EXPECT_EQ(r->mimeType, "video/webm");
  EXPECT_GT(r->elapsedMs, 0);
  EXPECT_EQ(r->saveError, "");

  // The engine got the drawn seed, the frames and the start picture.
  auto posts = fake::ReadPosts(engineRecord);
  // The record may hold other posts, so the submission is looked up by its path.
  auto job =
      std::find_if(posts.begin(), posts.end(), [](const base::Json& p) { return p["path"] == "/sdcpp/v1/vid_gen"; });
  ASSERT_NE(job, posts.end());
  auto sent = base::ParseJSON((*job)["body"].get<std::string>());
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["seed"], r->seed);
  EXPECT_EQ((*sent)["video_frames"], 9);
  EXPECT_EQ((*sent)["sample_params"]["sample_steps"], 4);
  // Only the base64 part: the data URL's prefix has been cut off.
  EXPECT_EQ((*sent)["init_image"], base::Base64Encode(start));

  // Saved as it was returned, with the marks the panel put on.
  fs::path saved = r->savedPath;
  ASSERT_EQ(saved.parent_path(), in_.output());
  EXPECT_EQ(saved.extension(), ".webm");
  EXPECT_THAT(saved.filename().string(), HasSubstr("_vid-model_" + std::to_string(r->seed) + ".webm"));
  // File and returned video match byte for byte because the marks go on before either is handed
  // out.
  EXPECT_EQ(base::Base64Encode(testutil::ReadAll(saved)), r->b64);
  base::Json tags = ffprobeTags(saved);
  ASSERT_TRUE(tags.is_object()) << tags.dump();
  EXPECT_EQ(tags.value("DIGITAL_SOURCE_TYPE", ""),
            "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
  EXPECT_EQ(tags.value("AI_SYSTEM_USED", ""), "vid-model");
  EXPECT_EQ(tags.value("ENCODER", ""), "VELK SD 0.6.0");
  EXPECT_EQ(tags.value("COMMENT", ""), "Mit KI erzeugt / AI-generated");

  fs::path md = saved;
  // The record lies beside the video under the same name, with .md as its extension.
  md.replace_extension(".md");
  std::string record = testutil::ReadAll(md);
  EXPECT_THAT(record, HasSubstr("[▶ " + saved.filename().string() + "](" + saved.filename().string() + ")"));
  EXPECT_THAT(record, HasSubstr("| Modell | vid-model |"));
  EXPECT_THAT(record, HasSubstr("| Vorlage(n) | start.png |"));
  // 9 frames at 8 a second are 1.125 seconds, shown as 1,1 with a decimal comma.
  EXPECT_THAT(record, HasSubstr("| Länge | 1,1 s (9 × 1/8 s) |"));
  EXPECT_THAT(record, HasSubstr("| Schritte | 4 |"));
  EXPECT_THAT(record, HasSubstr("| Hardware-Profil | cpu-only |"));
  EXPECT_THAT(record, HasSubstr("Gleiches Startbild, gleicher Prompt"));

  // Progress while the engine worked.
  EXPECT_GE(sink_.Count("video:progress"), 1u);
  for (const auto& e : sink_.Events()) {
    if (e.name != "video:progress") continue;
    EXPECT_TRUE(e.payload->contains("stage") && e.payload->contains("elapsedMs")) << e.payload->dump();
  }
}

TEST_F(GenerateVideoTest, CancelVideoEndsTheJobWithoutSaving) {
  jobtest::Server srv(in_, jobtest::kVideoModel, {"FAKE_SD_DELAY_MS=5000"});
  ASSERT_TRUE(srv.Ready()) << srv.Log();
  useServer(srv.Port());
  std::jthread canceller([&] {
    // Waits for the first event, when the job is known to be running; the 5-second delay leaves
    // time to cancel it.
    testutil::WaitFor([&] { return sink_.Count("video:progress") > 0; });
    app_.CancelVideo();
  });
  VideoRequest req = request();
  req.seed = 1234;
  auto r = app_.GenerateVideo(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->cancelled);
  // The seed is reported even for a cancelled run.
  EXPECT_EQ(r->seed, 1234);
  EXPECT_EQ(r->b64, "");
  EXPECT_EQ(r->savedPath, "");
  // The key itself must be absent, since nothing was saved and nothing failed.
  EXPECT_EQ(ToJSON(*r).dump().find("saveError"), std::string::npos);
  EXPECT_TRUE(jobtest::Files(in_.output()).empty());
  app_.CancelVideo();  // nothing registered any more: nothing happens
}

// The refusals follow the order of the checks: no answer on the port, a model missing from the
// catalogue, a model that makes no videos.
TEST_F(GenerateVideoTest, RefusedBeforeAnyJob) {
  // Nothing answers on the port.
  platform::PortReservation nobody = platform::ReservePort().value();
  useServer(nobody.port());
  EXPECT_EQ(app_.GenerateVideo(request()).error().message(), "Server laeuft nicht -- bitte erst im Server-Tab starten");

  // A server naming no model, then one naming a model the catalogue lacks.
  httptest::Server other;
  useServer(other.Port());
  // An empty list still counts as a running server, so the refusal comes from the catalogue lookup
  // with an empty id.
  other.Handle("/v1/models", httptest::WithBody(R"({"data":[]})"));
  EXPECT_EQ(app_.GenerateVideo(request()).error().message(), "Modell \"\" nicht in models.json");
  other.Handle("/v1/models", httptest::WithBody(R"({"data":[{"id":"elsewhere"}]})"));
  EXPECT_EQ(app_.GenerateVideo(request()).error().message(), "Modell \"elsewhere\" nicht in models.json");

  // An image model makes no videos.
  jobtest::Server srv(in_, jobtest::kImageModel);
  ASSERT_TRUE(srv.Ready()) << srv.Log();
  useServer(srv.Port());
  // The message uses the name from the catalogue, not the id.
  EXPECT_EQ(app_.GenerateVideo(request()).error().message(), "Bild Modell erzeugt keine Videos");
  EXPECT_EQ(sink_.Count("video:progress"), 0u);
}

// Of the two files the model needs only the VAE is there, so the message names half.gguf alone.
TEST(SwitchModel, AnIncompleteModelLeavesTheServerAlone) {
  jobtest::Install in;
  in.tmp.Write(
      "install/config/models.json",
      R"({"models":[{"id":"half-model","name":"Halb","file_name":"half.gguf","vae_file":"half-vae.safetensors",)"
      R"("size_gb":1,"enabled":true}]})");
  in.tmp.Write("install/models/half-vae.safetensors", "VAE");
  App app(nullptr, in.root);
  app.resolveFolders();
  EXPECT_EQ(app.SwitchModel("half-model").error().message(),
            "half-model ist nicht vollstaendig geladen -- es fehlt noch: half.gguf");
  // An unknown id is refused by the same check for missing files, before any server is touched.
  EXPECT_EQ(app.SwitchModel("nope").error().message(), "Modell \"nope\" nicht in models.json");
}

}  // namespace
}  // namespace gui
