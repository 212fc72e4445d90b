/*
 * Checks the HTTP runner at three levels: the flag map and body builders called directly, Generate
 * against a local test server with canned answers, and Generate against a fake engine that records
 * the posts it receives. Bodies are mostly compared as compact JSON text, so member order and
 * omitted members count as well. Both fixtures give each test its own temporary folder and a
 * captured console, so that files, messages and requests can be inspected after the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine_process.h"
#include "fixtures_test.h"
#include "http/testserver/testserver.h"
#include "platform/ports.h"
#include "runner/runner.h"

namespace runner {
namespace {

using Args = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TempDir;

TEST(ArgsToMapTest, FlagsTakeTheNextTokenUnlessItIsAFlag) {
  // "--steps" stands twice to show that the last value wins, and "stray" follows a value already
  // taken, so it belongs to no flag. "--last" ends the list and has no next token to look at.
  auto m = argsToMap({"--steps", "20", "-n", "-blurry", "--vae-tiling", "--steps", "30", "stray", "-p", "", "--last"});
  EXPECT_EQ(m["--steps"], "30");
  EXPECT_EQ(m["-n"], "");  // "-blurry" counts as another flag
  EXPECT_EQ(m["-p"], "");  // an empty token is a value
  // count is used for presence because operator[] would insert the missing key.
  EXPECT_EQ(m.count("stray"), 0u);
  EXPECT_EQ(m.count("--last"), 1u);
  EXPECT_EQ(m.count("-blurry"), 1u);
}

// The shared minimum: the ID "m" becomes the start of the output file name, and the prompt and
// seed turn up in each expected body.
GenerateRequest request() {
  GenerateRequest r;
  r.Model.ID = "m";
  r.Prompt = "a fox";
  r.Seed = 42;
  return r;
}

// Each case feeds the three argument sources separately, so the table also fixes their precedence:
// profile first, then model, then extra.
TEST(Txt2ImgBodyTest, ReadsEngineFlags) {
  struct Case {
    const char* name;
    Args profile, model, extra;
    // Goes to ResolutionMultiple. With 0 a width of 1000 comes out as 960 and a height of 40
    // vanishes from the body; with 16 the width becomes 992.
    long long multiple;
    std::string want;  // compact JSON
  };
  const Case cases[] = {
      {"no flags: only prompt, seed and batch", {}, {}, {}, 0, R"({"prompt":"a fox","seed":42,"batch_size":1})"},
      {"later steps win",
       {},
       {"--steps", "20"},
       {"--steps", "30"},
       0,
       R"({"prompt":"a fox","steps":30,"seed":42,"batch_size":1})"},
      {"sampler fallback",
       {},
       {"--sampler", "euler_a"},
       {},
       0,
       R"({"prompt":"a fox","seed":42,"sampler_name":"euler_a","batch_size":1})"},
      {"sampling-method wins over sampler",
       {"--sampling-method", "heun"},
       {"--sampler", "euler_a"},
       {},
       0,
       R"({"prompt":"a fox","seed":42,"sampler_name":"heun","batch_size":1})"},
      {"negative prompt that begins with - is not sent",
       {},
       {"-n", "-ugly"},
       {},
       0,
       R"({"prompt":"a fox","seed":42,"batch_size":1})"},
      {"negative prompt, long spelling as fallback",
       {},
       {"--negative-prompt", "blurry"},
       {},
       0,
       R"({"prompt":"a fox","negative_prompt":"blurry","seed":42,"batch_size":1})"},
      {"size aligned down silently, cfg as float",
       {},
       {"-W", "1000", "-H", "40", "--cfg-scale", "2.5"},
       {},
       0,
       R"({"prompt":"a fox","width":960,"cfg_scale":2.5,"seed":42,"batch_size":1})"},
      {"model multiple", {}, {"-W", "1000"}, {}, 16, R"({"prompt":"a fox","width":992,"seed":42,"batch_size":1})"},
      {"unparsable values ignored, long size spellings and -s unused",
       {"--steps", "many", "--cfg-scale", "x"},
       {"--width", "800", "-s", "9"},
       {},
       0,
       R"({"prompt":"a fox","seed":42,"batch_size":1})"},
  };
  for (const Case& c : cases) {
    GenerateRequest r = request();
    r.ProfileArgs = c.profile;
    r.Model.DefaultArgs = c.model;
    r.ExtraArgs = c.extra;
    r.Model.ResolutionMultiple = c.multiple;
    EXPECT_EQ(base::WriteJSON(ToJSON(buildTxt2ImgBody(r))), c.want) << c.name;
  }
}

// The base body must come out just as for txt2img, with the --steps flag applied, before the two
// image members follow.
TEST(Img2ImgBodyTest, CarriesTheImageAfterTheTxt2ImgMembers) {
  TempDir tmp;
  GenerateRequest r = request();
  r.InputImage = tmp.Write("in.png", "PNGDATA").string();
  r.Model.DefaultArgs = {"--steps", "4"};
  auto call = buildImg2ImgBody(r);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(call->route, "/sdapi/v1/img2img");
  EXPECT_EQ(base::WriteJSON(ToJSON(call->body)),
            R"({"prompt":"a fox","steps":4,"seed":42,"batch_size":1,"init_images":[")" + base::Base64Encode("PNGDATA") +
                R"("],"denoising_strength":0.75})");

  // The same request with a path that does not exist: the read error must come back wrapped, with
  // the path in it, and no call is built.
  r.InputImage = (tmp / "missing.png").string();
  auto missing = buildImg2ImgBody(r);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "reading input image: open " + r.InputImage + ": no such file or directory");
}

// ---- answers of a stand-in engine ------------------------------------------

class ServerRunnerTest : public ::testing::Test {
 protected:
  // Each call makes a new runner, but all of them write to the same cap_, which the test reads
  // afterwards.
  ServerRunner runner(const std::string& url) {
    return ServerRunner(url, std::chrono::seconds(10), testing::CapturingConsole(cap_));
  }
  // The "out" folder is not created here, so a test can tell whether Generate made it.
  GenerateRequest outRequest() {
    GenerateRequest r = request();
    r.OutputDir = (tmp_ / "out").string();
    return r;
  }

  TempDir tmp_;
  httptest::Server srv_;
  std::shared_ptr<testing::Captured> cap_ = std::make_shared<testing::Captured>();
};

// Covers the ways an answer can be unusable, from the HTTP status through the JSON shape to the
// base64 text. Each must fail with its own message and leave no image behind.
TEST_F(ServerRunnerTest, AnswerFailures) {
  std::string png = fake::EncodePNG(8, 8, 1, "");
  struct Case {
    const char* name;
    httptest::Route route;
    // Compared as a prefix, because the parser's own wording may follow "parsing response: ".
    std::string want;
  };
  const Case cases[] = {
      {"error status with the whole body",
       httptest::WithStatus(500, R"({"error":"generate_image returned no results"})"),
       R"(sd-server returned 500: {"error":"generate_image returned no results"})"},
      {"empty image list", httptest::WithBody(R"({"images":[],"info":"{}"})"), "sd-server returned no images"},
      {"no image list", httptest::WithBody(R"({"info":"{}"})"), "sd-server returned no images"},
      {"not JSON", httptest::WithBody("<html>"), "parsing response: "},
      {"image list of numbers", httptest::WithBody(R"({"images":[1]})"), "parsing response: "},
      {"image not base64", httptest::WithBody(R"({"images":["not*base64"]})"), "decoding image data: "},
  };
  for (const Case& c : cases) {
    // Every case answers on the same path, so the route is set anew before each call.
    srv_.Handle("/sdapi/v1/txt2img", c.route);
    auto res = runner(srv_.URL("")).Generate({}, outRequest());
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_THAT(res.error().message(), StartsWith(c.want)) << c.name;
    // The runner's messages name the route at most; the server's address must not leak into them.
    EXPECT_THAT(res.error().message(), ::testing::Not(HasSubstr("127.0.0.1"))) << c.name;
  }
  // Generate makes the folder before it posts but writes only after a good answer. is_empty throws
  // for a missing path, so this line also needs the folder to exist.
  EXPECT_TRUE(fs::is_empty(tmp_ / "out"));
}

// The two images differ in size, 16x8 and 4x4, so the decoded width of 16 proves that the first
// one was saved.
TEST_F(ServerRunnerTest, PostsJSONAndWritesTheFirstImageMarked) {
  std::string first = fake::EncodePNG(16, 8, 1, "");
  srv_.Handle("/sdapi/v1/txt2img", httptest::WithBody(R"({"images":[")" + base::Base64Encode(first) + R"(",")" +
                                                      base::Base64Encode(fake::EncodePNG(4, 4, 2, "")) + R"("]})"));
  GenerateRequest r = outRequest();
  r.Model.DefaultArgs = {"--steps", "3"};
  fs::path want = tmp_ / "out" / "m_1700000000.png";
  // Takes the name Generate would choose, which forces the "_1" suffix. The older file must keep
  // its content.
  tmp_.Write("out/m_1700000000.png", "older image");
  auto res = runner(srv_.URL("")).Generate({}, r);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->OutputPath, (tmp_ / "out" / "m_1700000000_1.png").string());
  EXPECT_EQ(testutil::ReadAll(want), "older image");
  std::string png = testutil::ReadAll(res->OutputPath);
  EXPECT_TRUE(testing::IsMarkedPNG(png, "m"));
  int w = 0, h = 0;
  ASSERT_TRUE(fake::DecodePNG(png, w, h));
  EXPECT_EQ(w, 16);
  EXPECT_THAT(cap_->out, HasSubstr("\nimage saved: " + res->OutputPath + " ("));

  // One request only, with the exact body: the default arguments have to reach the wire and not
  // just the builder.
  auto got = srv_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Body, R"({"prompt":"a fox","steps":3,"seed":42,"batch_size":1})");
}

// Nothing answers on the reserved port, so the transport error is wrapped with the method and
// route, not with the full URL.
TEST_F(ServerRunnerTest, UnreachableEngine) {
  auto nobody = platform::ReservePort().value();
  int port = nobody.port();
  auto res = runner("http://127.0.0.1:" + std::to_string(port)).Generate({}, outRequest());
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(), StartsWith("POST /sdapi/v1/txt2img: "));
}

// The input image is missing on purpose: had the dry run tried to read it, the call would fail.
// The path is still the one a real run would aim for.
TEST_F(ServerRunnerTest, DryRunShowsTxt2ImgAlsoForAnInputImage) {
  GenerateRequest r = outRequest();
  r.DryRun = true;
  r.InputImage = (tmp_ / "missing.png").string();
  r.Model.DefaultArgs = {"-W", "1000", "--cfg-scale", "1.0"};
  auto res = runner("http://localhost:18080").Generate({}, r);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->OutputPath, (tmp_ / "out" / "m_1700000000.png").string());
  EXPECT_EQ(res->Duration.count(), 0);
  // The printed form is indented and ends with a newline. The width is already aligned, 1000 to
  // 960, and a scale of 1.0 prints as 1.
  EXPECT_EQ(cap_->out,
            "dry-run: POST http://localhost:18080/sdapi/v1/txt2img\n"
            "{\n"
            "  \"prompt\": \"a fox\",\n"
            "  \"width\": 960,\n"
            "  \"cfg_scale\": 1,\n"
            "  \"seed\": 42,\n"
            "  \"batch_size\": 1\n"
            "}\n");
  // Neither the folder nor a request may exist after a dry run.
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
  EXPECT_EQ(srv_.Requests().size(), 0u);
}

// ---- the fake sd-server ----------------------------------------------------

class FakeEngineTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
  // without that a test would go on with a null engine_.
  void start(const fake::SdServerProcess::Knobs& knobs = {}) {
    auto e = fake::SdServerProcess::Start(tmp_.path(), knobs);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
  }
  // Needs a started engine, whose record file it reads. Gives a null value when nothing was
  // posted.
  base::Json lastRequest() {
    auto posts = fake::ReadPosts(engine_->RecordPath());
    return posts.empty() ? base::Json() : posts.back();
  }

  // Declared before engine_, so it is destroyed after it: the engine started in this folder goes
  // first, then the folder.
  TempDir tmp_;
  std::unique_ptr<fake::SdServerProcess> engine_;
  std::shared_ptr<testing::Captured> cap_ = std::make_shared<testing::Captured>();
};

TEST_F(FakeEngineTest, Txt2ImgAndImg2Img) {
  ASSERT_NO_FATAL_FAILURE(start());
  ServerRunner srv(engine_->URL(), std::chrono::seconds(30), testing::CapturingConsole(cap_));
  GenerateRequest r = request();
  r.OutputDir = (tmp_ / "out").string();
  // With the multiple of 32 set below, 100 becomes 96 while 64 already fits.
  r.Model.DefaultArgs = {"-W", "100", "-H", "64", "--steps", "2"};
  r.Model.ResolutionMultiple = 32;
  auto res = srv.Generate({}, r);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::string png = testutil::ReadAll(res->OutputPath);
  EXPECT_TRUE(testing::IsMarkedPNG(png, "m"));
  // A picture made from text alone must not carry the composite marking that the edited one below
  // has to show.
  EXPECT_EQ(png.find("compositeWith"), std::string::npos);
  base::Json got = lastRequest();
  EXPECT_EQ(got["path"], "/sdapi/v1/txt2img");
  EXPECT_EQ(got["body"], R"({"prompt":"a fox","width":96,"height":64,"steps":2,"seed":42,"batch_size":1})");

  // Only InputImage changes, so the second call must switch the route and still find a free file
  // name.
  r.InputImage = tmp_.Write("in.png", fake::EncodePNG(64, 64, 3, "")).string();
  auto edit = srv.Generate({}, r);
  ASSERT_TRUE(edit.has_value()) << edit.error().message();
  EXPECT_NE(edit->OutputPath, res->OutputPath);
  std::string edited = testutil::ReadAll(edit->OutputPath);
  EXPECT_TRUE(testing::IsMarkedPNG(edited, "m"));
  EXPECT_NE(edited.find("compositeWithTrainedAlgorithmicMedia"), std::string::npos);
  got = lastRequest();
  EXPECT_EQ(got["path"], "/sdapi/v1/img2img");
  // The record holds the body as text, so it is parsed again to look at single members.
  auto body = base::ParseJSON(got["body"].get<std::string>());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["init_images"][0], base::Base64Encode(testutil::ReadAll(r.InputImage)));
  EXPECT_EQ((*body)["denoising_strength"], 0.75);
}

// The knobs make the engine fail by itself, which shows that its status and body reach the caller
// unchanged.
TEST_F(FakeEngineTest, EngineErrorCarriesStatusAndText) {
  ASSERT_NO_FATAL_FAILURE(
      start({{"FAKE_SD_ERROR_STATUS", "500"}, {"FAKE_SD_ERROR_BODY", R"({"error":"out of memory"})"}}));
  ServerRunner srv(engine_->URL(), std::chrono::seconds(30), testing::CapturingConsole(cap_));
  GenerateRequest r = request();
  r.OutputDir = (tmp_ / "out").string();
  auto res = srv.Generate({}, r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), R"(sd-server returned 500: {"error":"out of memory"})");
}

}  // namespace
}  // namespace runner
