/*
 * Checks the request body on its own, then drives Generate against a local test server. The server
 * records what it receives, so a test can look at both sides: the Generated that comes back and
 * the request that went out. gtest builds a new fixture for each test, so recorded requests and
 * routes do not carry over. Within a test, the route has to be set before the run that needs it.
 */
#include "openaiclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "http/testserver/testserver.h"
#include "testutil/testutil.h"

namespace openaiclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An unparsable body is recorded as a failure and yields a default value, so the caller's
// comparison goes on without dereferencing an empty result.
base::Json body(const ImageRequest& r) {
  auto j = base::ParseJSON(RequestBody(r));
  EXPECT_TRUE(j.has_value());
  return j ? *j : base::Json();
}

layout::Draft draft() {
  layout::Draft d;
  d.summary.caption = "a quiet harbour";
  layout::Item it;
  it.label = "object";
  it.caption = "a red boat";
  it.bbox = {10, 20, 300, 400};
  d.items.push_back(it);
  return d;
}

TEST(RequestBody, MembersFollowTheRequest) {
  struct Case {
    const char* name;
    ImageRequest req;
    base::Json want;
  };
  ImageRequest withLayout;
  // The prompt is filled on purpose: the expected object has no "prompt" member, which shows that
  // the layout displaces it.
  withLayout.Prompt = "ignored beside a layout";
  withLayout.Layout = draft();
  ImageRequest full;
  full.Prompt = "a cat";
  full.Steps = 12;
  // A negative seed must reach the body, since only 0 counts as not given.
  full.Seed = -5;
  full.Width = 768;
  full.Height = 512;
  full.NegativePrompt = "blur";
  full.Images = {"data:image/png;base64,AAAA", "data:image/jpeg;base64,BBBB"};
  // The ImageRequest{...} rows are filled by position: prompt, steps, seed, width, height,
  // negative prompt, layout, images, client. A field inserted in the struct shifts them. The
  // negative width row also has steps of -3, which must leave no "steps" member.
  Case cases[] = {
      {"defaults: 1024 a side, no steps, no seed",
       {},
       {{"size", "1024x1024"}, {"response_format", "b64_json"}, {"prompt", ""}}},
      {"a side below 1 alone becomes 1024",
       ImageRequest{"p", 0, 0, 0, 640, "", std::nullopt, {}, ""},
       {{"size", "1024x640"}, {"response_format", "b64_json"}, {"prompt", "p"}}},
      {"negative width",
       ImageRequest{"p", -3, 0, -1, 512, "", std::nullopt, {}, ""},
       {{"size", "1024x512"}, {"response_format", "b64_json"}, {"prompt", "p"}}},
      {"everything given",
       full,
       {{"size", "768x512"},
        {"response_format", "b64_json"},
        {"prompt", "a cat"},
        {"negative_prompt", "blur"},
        {"steps", 12},
        {"seed", -5},
        {"images", {"data:image/png;base64,AAAA", "data:image/jpeg;base64,BBBB"}}}},
      {"a layout replaces the prompt",
       withLayout,
       {{"size", "1024x1024"}, {"response_format", "b64_json"}, {"layout", layout::ToJson(draft())}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json got = body(c.req);
    // Member order is immaterial: compare as sorted objects.
    EXPECT_EQ(nlohmann::json(got), nlohmann::json(c.want)) << got.dump();
  }
}

// Images are appended as text while the prompt goes through the JSON writer, so the two could
// escape differently. The raw body is searched because parsing it would undo the escapes and hide
// a difference.
TEST(RequestBody, ImageTextIsEscapedByTheSameRules) {
  ImageRequest r;
  r.Prompt = "<b>";
  r.Images = {"data:x,\"<&>\""};
  std::string b = RequestBody(r);
  EXPECT_THAT(b, HasSubstr(R"("prompt":"\u003cb\u003e")"));
  // The closing "]}" also pins the images as the last member of the object.
  EXPECT_THAT(b, HasSubstr(R"("images":["data:x,\"\u003c\u0026\u003e\""]})"));
}

class GenerateTest : public testing::Test {
 protected:
  // The function does not hide the namespace base: a name before "::" is looked up only among
  // namespaces and types.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(srv_.Port()); }
  // The default token has no stop source behind it, so it can never report a stop.
  Generated run(const ImageRequest& r, std::stop_token stop = {}) { return Generate(stop, base(), r); }
  ImageRequest prompt(std::string p = "a cat") {
    ImageRequest r;
    r.Prompt = std::move(p);
    r.Client = "gui";
    return r;
  }
  httptest::Server srv_;
};

// The answer carries a second image and members the client does not read. Neither may disturb the
// result.
TEST_F(GenerateTest, PostsWithItsHeadersAndReadsTheFirstImage) {
  srv_.Handle("/v1/images/generations",
              httptest::WithBody(R"({"created":1,"data":[{"b64_json":"iVBORw0KGgo=","seed":77,"url":""},)"
                                 R"({"b64_json":"other","seed":78}],"extra":true})"));
  Generated g = run(prompt());
  ASSERT_TRUE(g.status.has_value()) << g.status.error().message();
  EXPECT_EQ(g.image.B64, "iVBORw0KGgo=");
  // Twelve is the length of the base64 text, padding included; it decodes to eight bytes.
  EXPECT_EQ(g.image.Length, 12u);
  EXPECT_EQ(g.image.Seed, 77);
  EXPECT_GT(g.image.Elapsed.count(), 0);

  auto got = srv_.Requests();
  // Stops the test before got[0] is read from an empty list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header.Get("X-VELKSD-Client"), "gui");
  EXPECT_EQ(got[0].Body, RequestBody(prompt()));

  // No client name: no header.
  ImageRequest anonymous = prompt();
  anonymous.Client.clear();
  ASSERT_TRUE(run(anonymous).status.has_value());
  EXPECT_FALSE(srv_.Requests().back().Header.Has("X-VELKSD-Client"));
}

// The texts are matched by their beginning because the parser's own message follows the prefix in
// the "not JSON" row. The last row has a usable second image and must still fail.
TEST_F(GenerateTest, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    httptest::Route answer;
    std::string want;
  } cases[] = {
      {"server error object", httptest::WithStatus(400, R"({"error":{"message":"size ist ungueltig","type":"x"}})"),
       "server status 400: size ist ungueltig"},
      {"engine's plain error", httptest::WithStatus(500, R"({"error":"sd-server: no results"})"),
       "server status 500: sd-server: no results"},
      {"free text", httptest::WithStatus(503, "\n  Engine not available  \n"),
       "server status 503: Engine not available"},
      {"not JSON", httptest::WithBody("<html>"), "Antwort konnte nicht geparst werden: "},
      {"wrong type", httptest::WithBody(R"({"data":[{"b64_json":5}]})"),
       "Antwort konnte nicht geparst werden: json: cannot unmarshal number into field imageAnswer.data.b64_json of "
       "type string"},
      {"data null", httptest::WithBody(R"({"created":1,"data":null})"), "Server-Antwort enthaelt kein Bild"},
      {"data empty", httptest::WithBody(R"({"created":1,"data":[]})"), "Server-Antwort enthaelt kein Bild"},
      {"first image empty", httptest::WithBody(R"({"data":[{"b64_json":"","seed":1},{"b64_json":"AAAA"}]})"),
       "Server-Antwort enthaelt kein Bild"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case puts its answer on the same path, replacing the one before.
    srv_.Handle("/v1/images/generations", c.answer);
    Generated g = run(prompt());
    ASSERT_FALSE(g.status.has_value());
    EXPECT_THAT(g.status.error().message(), StartsWith(c.want));
    EXPECT_FALSE(g.status.error().Is(base::ErrorKind::Canceled));
    EXPECT_TRUE(g.image.B64.empty());
  }
}

TEST_F(GenerateTest, EmptyPromptWithoutLayoutSendsNothing) {
  Generated g = run(prompt(""));
  ASSERT_FALSE(g.status.has_value());
  EXPECT_EQ(g.status.error().message(), "Prompt darf nicht leer sein");
  // The refusal comes before any network work, so the server has seen nothing.
  EXPECT_EQ(srv_.Requests().size(), 0u);

  // A layout alone is a request.
  srv_.Handle("/v1/images/generations", httptest::WithBody(R"({"data":[{"b64_json":"AAAA","seed":3}]})"));
  ImageRequest r = prompt("");
  r.Layout = draft();
  EXPECT_TRUE(run(r).status.has_value());
}

TEST_F(GenerateTest, TransportFailureNamesTheAddress) {
  // The address outlives the inner block, while the port is given up at its end, before Generate
  // connects.
  std::string url;
  {
    testutil::HeldPort gone;  // once closed, its port refuses connections
    url = "http://127.0.0.1:" + std::to_string(gone.port());
  }
  Generated g = Generate({}, url, prompt());
  ASSERT_FALSE(g.status.has_value());
  EXPECT_THAT(g.status.error().message(), StartsWith("POST " + url + "/v1/images/generations: "));
}

// The stop has to land while the request is under way, so the answer is made to hang.
TEST_F(GenerateTest, CancelAbortsTheRequestAndKeepsTheTime) {
  httptest::Route hang = httptest::WithBody(std::string(1000, 'x'));
  hang.StallAfter = 0;
  srv_.Handle("/v1/images/generations", hang);
  std::stop_source stop;
  std::jthread canceller([&] {
    // Waits until the server has counted the request. An earlier stop could end the call before
    // anything was sent.
    testutil::WaitFor([&] { return srv_.Count("/v1/images/generations") == 1; });
    stop.request_stop();
  });
  // Blocks until the other thread requests the stop. That thread is declared after the stop source
  // it refers to, so it is joined before the source is destroyed.
  Generated g = run(prompt(), stop.get_token());
  ASSERT_FALSE(g.status.has_value());
  EXPECT_TRUE(g.status.error().Is(base::ErrorKind::Canceled)) << g.status.error().message();
  EXPECT_GT(g.image.Elapsed.count(), 0);
  // Released only after the result is in, so the hanging answer cannot complete the request ahead
  // of the stop.
  srv_.ReleaseStalls();
}

}  // namespace
}  // namespace openaiclient
