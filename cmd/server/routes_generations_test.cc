/*
 * Drives the image generation route and the model list route through in-process requests and
 * checks the answer, the request log, the captured log lines and what the engine was sent. The
 * fixture joins a fake HTTP engine, a counting engine handle, a model and a log, and most tests
 * run a table of cases through one fixture, so calls, log lines and acquire counts add up across a
 * table. A request flows from Post through a freshly built handler to the fake engine and back
 * into a recorder. Answer and changes to the model must therefore come before the Post they are
 * meant for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "base/codec.h"
#include "base/strings.h"
#include "http/server.h"
#include "http/testserver/testserver.h"
#include "platform/ports.h"
#include "routes.h"
#include "routes_fixtures.h"
#include "routes_images.h"
#include "testutil/testutil.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The source type expected in the metadata of an image made from a prompt alone.
constexpr const char* kTrained = "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
// Expected instead when the request carried source images, so the mark tells an altered picture
// from one that was generated whole.
constexpr const char* kComposite =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";

// The expectations lean on these arguments: a case that names no steps, scale or sampler expects
// 4, 1.0 and "euler", with model.default_args as the source. Edit, Layout and Video stay unset, so
// a case that needs one has to switch it on. ID and Name differ on purpose of the checks, since
// some messages quote one and some the other.
config::Model imageModel() {
  config::Model m;
  m.ID = "flux-schnell";
  m.Name = "FLUX.1 schnell";
  m.DefaultArgs = {"--steps", "4", "--cfg-scale", "1.0", "--sampling-method", "euler"};
  return m;
}

// A test of the route against an in-process stand-in of the engine that
// answers txt2img as told and records what it was sent.
class Generations : public ::testing::Test {
 protected:
  // engine_ takes its first address from engineSrv_, which works because members are built in the
  // order of their declaration and the server stands before the engine.
  Generations() : engine_(engineSrv_.URL("")) {
    // URL("") ends with "/"; the route appends "/sdapi/..." itself.
    std::string url = engineSrv_.URL("");
    // Exactly one slash is dropped, and the empty() test comes first because back() on an empty
    // string is undefined.
    if (!url.empty() && url.back() == '/') url.pop_back();
    engine_.SetURL(url);
    Answer(200, fixtures::Txt2ImgAnswer(1));
  }

  // Sets the engine's reply for the requests that follow. Tests call it again between cases to
  // change the reply; the constructor has already set a good answer with one image.
  void Answer(int status, std::string body) {
    httptest::Route r = httptest::WithBody(std::move(body), {{"Content-Type", "application/json"}});
    r.Status = status;
    engineSrv_.Handle("/sdapi/v1/txt2img", std::move(r));
  }

  // The handler gets the addresses of the fixture's log and of the archive, so both must live as
  // long as it does. A null archive is allowed and means that URL answers are written straight
  // into "out".
  Handler Build(RequestArchive* archive = nullptr) {
    return handleOpenAIGenerations(engine_, model_, dir_ / "out", &log_, archive);
  }

  // Calls the handler directly, without a socket. It builds a new handler for each request, which
  // is how a change made to model_ between two cases reaches the route; it also means that a
  // "ready" line may stand before the lines of each request.
  http::ResponseRecorder Post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
                              RequestArchive* archive = nullptr) {
    Handler h = Build(archive);
    http::ServerRequest req = fixtures::Request("POST", "/v1/images/generations", body);
    for (auto& [k, v] : headers)
      req.Header.Add(k, v);
    http::ResponseRecorder res;
    h(req, res);
    return res;
  }

  // Sent: the body of the last txt2img call.
  base::Json Sent() {
    // The last request on any path is taken, not just one to txt2img. With no request yet, or a
    // body that is not JSON, the result is an empty Json, so a test that looks for a member fails
    // instead of reading an older body.
    auto reqs = engineSrv_.Requests();
    if (reqs.empty()) return {};
    return base::ParseJSON(reqs.back().Body).value_or(base::Json());
  }
  size_t Calls() { return engineSrv_.Count("/sdapi/v1/txt2img"); }
  std::vector<std::string> LogLines() { return fixtures::LogLines(logPath_); }

  // Gives the "error" member of an answer. A body that is not JSON yields an empty Json, and a
  // comparison with the expected text then fails in the ordinary way.
  static base::Json Error(const http::ResponseRecorder& res) {
    auto j = base::ParseJSON(res.Body());
    return j ? (*j)["error"] : base::Json();
  }

  // The order of these members matters: logPath_ is built from dir_, log_ from logPath_, and
  // engine_ from engineSrv_. Destruction runs in reverse, so the log is gone before the directory
  // it writes into.
  testutil::TempDir dir_;
  httptest::Server engineSrv_;
  fixtures::TestEngine engine_;
  fs::path logPath_ = dir_ / "logs" / "requests.log";
  RequestLog log_{logPath_};
  config::Model model_ = imageModel();
  fixtures::CaptureLog captured_;
};

// Steps come from the request if it names them, else from the quality word, else from
// model.default_args, and are left out if none of these gives a number. With steps 30 and quality
// "hd" the engine gets 30, while the quality word alone would give 20. Scale and sampler follow
// the same path without the quality stage.
TEST_F(Generations, SettlesWhatTheEngineIsSent) {
  std::string png = base::Base64Encode(fixtures::PNG(1920, 1080));
  const std::string layoutDraft =
      R"({"summary":{"caption":"a poster"},"items":[{"label":"text","caption":"title","text":"VELK","bbox":[0,0,512,256]}]})";
  struct Case {
    const char* name;
    std::string body;
    // Changes the model for this case alone, before the handler is built.
    std::function<void(config::Model&)> model;
    base::Json want;                  // members the engine must get
    std::vector<std::string> absent;  // members it must not get
    // Needed because a number can't always tell its origin: quality "low" and the default both
    // give 4 steps, and just the word in brackets shows which one was used. An empty text skips
    // the check.
    std::string outSources;           // the source words of the openai-out line
  };
  auto none = [](config::Model&) {};
  const Case cases[] = {
      {"empty request takes every default",
       "{}",
       none,
       {{"prompt", ""},
        {"width", 1024},
        {"height", 1024},
        {"steps", 4},
        {"batch_size", 1},
        {"cfg_scale", 1},
        {"sampler_name", "euler"}},
       {"negative_prompt", "extra_images"},
       "(model.default_args) cfg=1.00 (model.default_args) sampler=\"euler\" (model.default_args)"},
      {"size auto", R"({"size":"auto"})", none, {{"width", 1024}, {"height", 1024}}, {}, ""},
      {"size empty", R"({"size":""})", none, {{"width", 1024}, {"height", 1024}}, {}, ""},
      {"capital X and a trailing blank", R"({"size":"1024X1024 "})", none, {{"width", 1024}, {"height", 1024}}, {}, ""},
      {"size given", R"({"size":"512x768"})", none, {{"width", 512}, {"height", 768}}, {}, ""},
      {"smallest and largest sides", R"({"size":"64x8192"})", none, {{"width", 64}, {"height", 8192}}, {}, ""},
      {"request values win",
       R"({"steps":30,"cfg_scale":4.5,"sampling_method":"dpm++2m","quality":"hd"})",
       none,
       {{"steps", 30}, {"cfg_scale", 4.5}, {"sampler_name", "dpm++2m"}},
       {},
       "(request) cfg=4.50 (request) sampler=\"dpm++2m\" (request)"},
      {"quality word from the built-in table, any case", R"({"quality":"HD"})", none, {{"steps", 20}}, {}, "(quality)"},
      {"built-in low", R"({"quality":"low"})", none, {{"steps", 4}}, {}, "(quality)"},
      {"unknown quality word", R"({"quality":"ultra"})", none, {{"steps", 4}}, {}, "(model.default_args)"},
      {"model table replaces the built-in one",
       R"({"quality":"hd"})",
       [](config::Model& m) {
         // A table of the model's own takes the place of the built-in one as a whole: "hd" now
         // gives 50 where the built-in table gives 20.
         m.QualitySteps = {{"hd", 50}, {"standard", 28}};
       },
       {{"steps", 50}},
       {},
       "(quality)"},
      {"model table without the word",
       R"({"quality":"low"})",
       [](config::Model& m) {
         // A word missing here is not looked up in the built-in table. "low" falls through to the
         // default arguments, which the source word proves, as both ways would end at 4.
         m.QualitySteps = {{"hd", 50}};
       },
       {{"steps", 4}},
       {},
       "(model.default_args)"},
      {"an empty model table: the model's default, not the built-in table",
       R"({"quality":"hd"})",
       [](config::Model& m) { m.QualitySteps.emplace(); },
       {{"steps", 4}},
       {},
       "(model.default_args)"},
      {"table keys keep their case",
       R"({"quality":"Fast"})",
       [](config::Model& m) {
         // The request's word is matched in lower case but the keys are taken as written, so
         // "Fast" in the request looks for "fast", misses this key and gets the default 4 instead
         // of 3.
         m.QualitySteps = {{"Fast", 3}};
       },
       {{"steps", 4}},
       {},
       "(model.default_args)"},
      {"no defaults at all",
       "{}",
       [](config::Model& m) {
         // Two ways for a default to be unusable: a value that is no number, and a flag at the end
         // of the list with no value after it. Both count as absent, so the members are left out
         // of the engine's request and the engine falls back on its own defaults.
         m.DefaultArgs = {"--steps", "many", "--cfg-scale"};
       },
       {{"width", 1024}},
       {"steps", "cfg_scale", "sampler_name"},
       "((none, sd-server default)) cfg=0.00 ((none, sd-server default 7.0!)) sampler=\"\" ((none, sd-server "
       "default))"},
      {"joined flag spellings are not read",
       "{}",
       [](config::Model& m) {
         // A flag and its value must be two list entries, so "--steps=9" sets nothing. "3.5x" is
         // refused as a whole instead of being read as 3.5. The sampler after them is still found,
         // so one bad entry does not end the search.
         m.DefaultArgs = {"--steps=9", "--cfg-scale", "3.5x", "--sampling-method", "lcm"};
       },
       {{"sampler_name", "lcm"}},
       {"steps", "cfg_scale"},
       ""},
      {"n below 1 counts as 1", R"({"n":-3})", none, {{"batch_size", 1}}, {}, ""},
      {"n up to 10", R"({"n":10})", none, {{"batch_size", 10}}, {}, ""},
      {"negative prompt as sent",
       R"({"prompt":"fox","negative_prompt":"blurry <x>"})",
       none,
       {{"prompt", "fox"}, {"negative_prompt", "blurry <x>"}},
       {},
       ""},
      {"layout compiled for the size",
       R"({"size":"1024x768","layout":)" + layoutDraft + "}",
       [](config::Model& m) { m.Layout = true; },
       {{"prompt",
         R"({"summary":{"caption":"a poster"},"items":[{"label":"text","caption":"title","text":"VELK","bbox":[-384,-512,-128,0]}],"bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})"}},
       {},
       ""},
      {"layout null is no layout", R"({"prompt":"fox","layout":null})", none, {{"prompt", "fox"}}, {}, ""},
      {"sources: size from the first, prefix removed",
       R"({"prompt":"make it blue","images":["data:image/png;base64,)" + png + "\"]}",
       [](config::Model& m) { m.Edit = true; },
       {{"width", 1376}, {"height", 768}, {"extra_images", base::Json::array({png})}},
       {},
       ""},
      {"sources with a size",
       R"({"prompt":"blue","size":"512x512","images":[")" + png + "\"]}",
       [](config::Model& m) { m.Edit = true; },
       {{"width", 512}, {"height", 512}},
       {},
       ""},
  };
  // Keeps the untouched model, so that each case starts from it and a table or switch set by one
  // case does not leak into the next.
  config::Model base = model_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = base;
    c.model(model_);
    // The count before the request lets the check below demand exactly one new engine call, which
    // also proves that Sent() shows this case's body and not the one before.
    size_t before = Calls();
    http::ResponseRecorder res = Post(c.body);
    ASSERT_EQ(res.Code(), 200) << res.Body();
    ASSERT_EQ(Calls(), before + 1);
    base::Json sent = Sent();
    // Compares the listed members and lets others pass. In the layout case the box [0,0,512,256]
    // on 1024x768 is moved to the centre and turned to y before x: 0-384, 0-512, 256-384 and
    // 512-512 give [-384,-512,-128,0].
    for (auto it = c.want.begin(); it != c.want.end(); ++it) {
      EXPECT_EQ(sent[it.key()], it.value()) << it.key();
    }
    for (const std::string& key : c.absent) {
      EXPECT_FALSE(sent.contains(key)) << key;
    }
    // No case here names a seed, so the route must draw one itself. The range is 1 to the largest
    // signed 32-bit number; 0 is left out because a request with seed 0 asks for a drawn one.
    ASSERT_TRUE(sent.contains("seed"));
    EXPECT_GE(sent["seed"].get<long long>(), 1);
    EXPECT_LE(sent["seed"].get<long long>(), 2147483647);
    if (!c.outSources.empty()) {
      // Works on the last captured line because a successful request with a markable image logs
      // nothing after its openai-out line.
      EXPECT_THAT(captured_.Lines().back(), HasSubstr(c.outSources));
    }
  }
  EXPECT_EQ(engine_.Acquires(), engine_.Releases());
}

// The cases fix the order of the checks as well as their texts, through the size and steps that
// the log shows. Video, count, size and source images are checked before the size is settled,
// layouts after it, and keep_alive last, when the steps are known too. Moving a check changes
// these two fields.
TEST_F(Generations, RefusesWithoutTouchingTheEngine) {
  const std::string draft =
      R"({"summary":{"caption":"a poster"},"items":[{"label":"object","caption":"x","bbox":[0,0,64,64]}]})";
  std::string png = base::Base64Encode(fixtures::PNG(32, 32));
  struct Case {
    const char* name;
    std::string body;
    std::function<void(config::Model&)> model;
    std::string message;
    std::string logSize;   // "0x0" when refused before the size was settled
    std::string logSteps;  // "-" when refused before the steps were settled
  };
  auto none = [](config::Model&) {};
  // Builds the expected text around the size exactly as the request spelled it, so the message
  // must not show a trimmed or lower-cased form.
  auto sizeError = [](const char* s) {
    return fmt::format(
        "size {} ist ungueltig -- erwartet wird BREITExHOEHE in Pixeln (64 bis 8192), z. B. 1024x1024, oder auto",
        base::Quote(s));
  };
  const Case cases[] = {
      {"a video model", R"({"prompt":"fox"})",
       [](config::Model& m) {
         // This refusal quotes the model's Name, while the ones about editing and layouts quote
         // its ID.
         m.Name = "Wan 2.2";
         // An engaged Video is what makes it a video model, even with every field at its default.
         m.Video = config::VideoSpec{};
       },
       "Wan 2.2 erzeugt Videos, keine Bilder -- im Server-Tab ein Bildmodell starten", "0x0", "-"},
      {"n above 10", R"({"prompt":"fox","n":11})", none, "n=11 ist zu viel -- hoechstens 10 Bilder je Auftrag", "0x0",
       "-"},
      {"AUTO in capitals", R"({"size":"AUTO"})", none, sizeError("AUTO"), "0x0", "-"},
      {"side below 64", R"({"size":"63x64"})", none, sizeError("63x64"), "0x0", "-"},
      {"side above 8192", R"({"size":"8193x512"})", none, sizeError("8193x512"), "0x0", "-"},
      {"one number", R"({"size":"512"})", none, sizeError("512"), "0x0", "-"},
      {"blanks around the x", R"({"size":"512 x 512"})", none, sizeError("512 x 512"), "0x0", "-"},
      {"negative side", R"({"size":"-512x512"})", none, sizeError("-512x512"), "0x0", "-"},
      {"huge side", R"({"size":"99999999999999999999x512"})", none, sizeError("99999999999999999999x512"), "0x0", "-"},
      {"images for a model that cannot edit", R"({"prompt":"blue","images":[")" + png + "\"]}", none,
       "Modell \"flux-schnell\" kann keine Bilder aendern -- dafuer z. B. Ideogram 4.6 starten", "0x0", "-"},
      {"images with a blank prompt", R"({"prompt":" ","images":[")" + png + "\"]}",
       [](config::Model& m) { m.Edit = true; }, "prompt fehlt -- er beschreibt, was am Bild geaendert werden soll",
       "0x0", "-"},
      {"images and layout", R"({"prompt":"blue","layout":)" + draft + R"(,"images":[")" + png + "\"]}",
       [](config::Model& m) { m.Edit = m.Layout = true; }, "images und layout schliessen sich aus", "0x0", "-"},
      {"a bomb as source",
       R"({"prompt":"blue","images":[")" + base::Base64Encode(fixtures::BombPNG(30000, 30000)) + "\"]}",
       [](config::Model& m) { m.Edit = true; }, "images[0] ist zu gross: 30000x30000 Pixel (hoechstens 8192x8192)",
       "0x0", "-"},
      {"layout and a prompt", R"({"prompt":"fox","layout":)" + draft + "}", [](config::Model& m) { m.Layout = true; },
       "prompt und layout schliessen sich aus -- die Szene gehoert in layout.summary.caption", "1024x1024", "-"},
      {"layout for a model without layouts", R"({"layout":)" + draft + "}", none,
       "Modell \"flux-schnell\" versteht keine Layouts -- dafuer MOSS-Image starten", "1024x1024", "-"},
      {"layout that does not compile", R"({"layout":{"summary":{"caption":" "},"items":[]}})",
       [](config::Model& m) { m.Layout = true; }, "layout: summary.caption darf nicht leer sein", "1024x1024", "-"},
      {"bad keep_alive", R"({"prompt":"fox","keep_alive":"soon"})", none,
       "keep_alive \"soon\": erwartet z. B. \"5m\", 300, 0 oder -1", "1024x1024", "4"},
      {"keep_alive of the wrong kind", R"({"prompt":"fox","keep_alive":{"m":5}})", none,
       "keep_alive \"{\\\"m\\\":5}\": erwartet z. B. \"5m\", 300, 0 oder -1", "1024x1024", "4"},
  };
  config::Model base = model_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = base;
    c.model(model_);
    // A refused request must still leave exactly one line in the log, so the count is taken before
    // the call.
    size_t lines = LogLines().size();
    http::ResponseRecorder res = Post(c.body);
    EXPECT_EQ(res.Code(), 400);
    EXPECT_EQ(Error(res)["message"], c.message);
    EXPECT_EQ(Error(res)["type"], "invalid_request_error");
    ASSERT_EQ(LogLines().size(), lines + 1);
    std::string line = LogLines().back();
    EXPECT_EQ(fixtures::LogField(line, 2), c.logSize);
    EXPECT_EQ(fixtures::LogField(line, 3), c.logSteps);
    // The log repeats the message sent to the client word for word behind "Fehler: ".
    EXPECT_EQ(fixtures::LogField(line, 6), "Fehler: " + c.message);
  }
  // Checked once for the whole table: a request that is going to be refused must not hold the
  // engine, let alone wait for a model to load.
  EXPECT_EQ(engine_.Acquires(), 0);
  EXPECT_EQ(Calls(), 0u);
}

// Unlike the refusals above, a body that can't be decoded into a request gets one general message
// and no log line, as there are no values to log yet. Besides broken JSON this covers members of
// the wrong kind and numbers past their range: 1e400 is too large for a double, and the seed
// 9223372036854775808 is one above the largest signed 64-bit number.
TEST_F(Generations, UnreadableBodiesAreRefusedUnlogged) {
  const std::string bodies[] = {
      "",
      "not json",
      "[]",
      R"("text")",
      R"({"prompt":"fox"} trailing)",
      R"({"prompt":5})",
      R"({"n":"4"})",
      R"({"n":2.5})",
      R"({"seed":"7"})",
      R"({"cfg_scale":"high"})",
      R"({"images":"abc"})",
      R"({"images":[1]})",
      R"({"layout":"x"})",
      R"({"layout":{"items":[{"bbox":"wide"}]}})",
      R"({"size":1024})",
      "{\"prompt\":\"caf\xe9\"}",       // invalid UTF-8
      "{\"prompt\":\"\xed\xa0\x80\"}",  // an encoded surrogate
      R"({"n":1e400})",
      R"({"steps":99999999999999999999})",
      R"({"seed":9223372036854775808})",
      std::string(5000, '[') + std::string(5000, ']'),
  };
  for (const std::string& body : bodies) {
    http::ResponseRecorder res = Post(body);
    // Just the first 60 bytes go into a failure message, since one of the bodies is 10000 brackets
    // long.
    EXPECT_EQ(res.Code(), 400) << body.substr(0, 60);
    EXPECT_EQ(Error(res)["message"], "Invalid request body") << body.substr(0, 60);
  }
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(engine_.Acquires(), 0);
}

// An error status from the engine is passed on unchanged, with the message taken from "error" if
// that is a text, from "error.message" if it is an object, and else from the whole body. A 200
// that can't be decoded becomes a 500. The error type follows the status: 400 is the request's
// fault, 5xx the server's.
TEST_F(Generations, PassesEngineFailuresOn) {
  // 301 bytes, past the log's limit of 200. The client gets the text in full and the log gets the
  // first 200 bytes and an ellipsis.
  std::string longBody = "E" + std::string(300, 'x');
  struct Case {
    const char* name;
    int engineStatus;
    std::string engineBody;
    int status;
    std::string message;
    std::string type;
    std::string result;
  };
  const Case cases[] = {
      {"plain error text", 500, R"({"error":"generate_image returned no results"})", 500,
       "sd-server: generate_image returned no results", "server_error",
       R"(Fehler: sd-server 500: {"error":"generate_image returned no results"})"},
      {"error object", 400, R"({"error":{"message":"prompt required","type":"x"}})", 400, "sd-server: prompt required",
       "invalid_request_error", R"(Fehler: sd-server 400: {"error":{"message":"prompt required","type":"x"}})"},
      {"long text is cut in the log", 503, longBody, 503, "sd-server: " + longBody, "server_error",
       "Fehler: sd-server 503: " + longBody.substr(0, 200) + "\xE2\x80\xA6"},
      {"answer that is no JSON", 200, "<html>", 500, "Failed to decode sd-server response", "server_error",
       "Fehler: Antwort von sd-server unlesbar"},
      {"images of the wrong type", 200, R"({"images":[7]})", 500, "Failed to decode sd-server response", "server_error",
       "Fehler: Antwort von sd-server unlesbar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.engineStatus, c.engineBody);
    http::ResponseRecorder res = Post(R"({"prompt":"fox"})");
    EXPECT_EQ(res.Code(), c.status);
    EXPECT_EQ(Error(res)["message"], c.message);
    EXPECT_EQ(Error(res)["type"], c.type);
    EXPECT_EQ(fixtures::LogField(LogLines().back(), 6), c.result);
  }
  // One acquire and one release for each of the five cases: the engine must be given back on the
  // error paths too, or it would stay held after a failure.
  EXPECT_EQ(engine_.Acquires(), 5);
  EXPECT_EQ(engine_.Releases(), 5);
}

TEST_F(Generations, EngineUnavailableOrUnreachable) {
  // The reservation stays in scope for the whole test, so the port is held while nothing answers
  // on it and the connection fails.
  auto nobody = platform::ReservePort().value();
  engine_.SetURL("http://127.0.0.1:" + std::to_string(nobody.port()));
  http::ResponseRecorder res = Post(R"({"prompt":"fox"})");
  EXPECT_EQ(res.Code(), 500);
  EXPECT_THAT(Error(res)["message"].get<std::string>(), StartsWith("Failed to contact sd-server: "));
  EXPECT_THAT(fixtures::LogField(LogLines().back(), 6), StartsWith("Fehler: sd-server nicht erreichbar: "));
  // The engine was acquired before the connection failed, so it has to be released once.
  EXPECT_EQ(engine_.Releases(), 1);

  // From here on the acquire itself fails. This is a 503 and not a 500, and the same reason ends
  // up in the answer behind an English prefix and in the log behind a German one.
  engine_.FailAcquire("Engine wurde nicht bereit: timeout after 3m0s");
  res = Post(R"({"prompt":"fox"})");
  EXPECT_EQ(res.Code(), 503);
  EXPECT_EQ(Error(res)["message"], "Engine not available: Engine wurde nicht bereit: timeout after 3m0s");
  EXPECT_EQ(Error(res)["type"], "server_error");
  EXPECT_EQ(fixtures::LogField(LogLines().back(), 6),
            "Fehler: Engine nicht verfuegbar: Engine wurde nicht bereit: timeout after 3m0s");
  EXPECT_EQ(engine_.Releases(), 1);  // nothing to release after a failed Acquire
}

// Image i of a batch is answered with the first seed plus i, so each can be made again alone: seed
// 77 with four images gives 77, 78, 79 and 80. The seed 9007199254740993 is 2^53+1, which a double
// can't hold, so it would come back as ...992 if it passed through one on the way.
TEST_F(Generations, AnswersEveryImageWithItsSeed) {
  struct Case {
    const char* name;
    std::string body;
    int images;
    std::optional<long long> seed;  // nullopt: drawn at random
  };
  const Case cases[] = {
      {"four images of one batch", R"({"prompt":"fox","n":4,"seed":77})", 4, 77},
      {"a 64-bit seed", R"({"prompt":"fox","seed":9007199254740993})", 1, 9007199254740993LL},
      {"the largest seed wraps instead of overflowing", R"({"prompt":"fox","n":2,"seed":9223372036854775807})", 2,
       9223372036854775807LL},
      {"seed 0 is drawn", R"({"prompt":"fox","n":2,"seed":0})", 2, std::nullopt},
      {"a negative seed is drawn too", R"({"prompt":"fox","n":2,"seed":-5})", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(200, fixtures::Txt2ImgAnswer(c.images));
    http::ResponseRecorder res = Post(c.body);
    ASSERT_EQ(res.Code(), 200);
    auto answer = base::ParseJSON(res.Body()).value();
    ASSERT_EQ(answer["data"].size(), static_cast<size_t>(c.images));
    // The seed the engine got is the base for the checks below, because a drawn one can't be known
    // beforehand.
    long long sent = Sent()["seed"].get<long long>();
    if (c.seed) {
      EXPECT_EQ(sent, *c.seed);
    } else {
      EXPECT_GE(sent, 1);
      EXPECT_LE(sent, 2147483647);
    }
    for (int i = 0; i < c.images; i++) {
      // Added as unsigned numbers, since signed overflow is undefined. For the largest seed,
      // 9223372036854775807, the second image gets -9223372036854775808.
      auto want = static_cast<long long>(static_cast<unsigned long long>(sent) + static_cast<unsigned>(i));
      EXPECT_EQ(answer["data"][i]["seed"].get<long long>(), want);
      // Without a response_format the images come as base64 and carry no URL.
      EXPECT_FALSE(answer["data"][i].contains("url"));
    }
    // The log holds one seed for the whole batch, that of the first image.
    EXPECT_EQ(fixtures::LogField(LogLines().back(), 4), std::to_string(sent));
  }
}

TEST_F(Generations, AnswersInTheOrderAndFormOfTheRecord) {
  // An engine that succeeds without an image gives a 200 whose "data" is null, not an empty list,
  // while the log records it as an error.
  Answer(200, R"({"images":[]})");
  http::ResponseRecorder res = Post(R"({"prompt":"fox"})");
  ASSERT_EQ(res.Code(), 200);
  EXPECT_EQ(res.HeaderSent().Get("Content-Type"), "application/json");
  EXPECT_THAT(res.Body(), ::testing::EndsWith("}\n"));
  // The anchored pattern fixes the order of the members, which a comparison of parsed JSON would
  // not notice.
  EXPECT_THAT(res.Body(), ::testing::ContainsRegex(R"(^\{"created":[0-9]+,"data":null\})"));
  EXPECT_EQ(fixtures::LogField(LogLines().back(), 6), "Fehler: sd-server lieferte kein Bild");

  Answer(200, fixtures::Txt2ImgAnswer(1));
  // A load time reported by the engine is added to the result in the log, with 2500 ms shown as
  // 2.5 s.
  engine_.SetLoadTime(std::chrono::milliseconds(2500));
  res = Post(R"({"prompt":"fox <&>","seed":5})");
  ASSERT_EQ(res.Code(), 200);
  EXPECT_THAT(res.Body(), ::testing::EndsWith("}\n"));
  EXPECT_THAT(res.Body(), ::testing::ContainsRegex(
                              R"(^\{"created":[0-9]+,"data":\[\{"b64_json":"[A-Za-z0-9+/=]+","seed":5\}\]\})"));
  std::string line = LogLines().back();
  EXPECT_EQ(fixtures::LogField(line, 1), "lokal");
  EXPECT_EQ(fixtures::LogField(line, 2), "1024x1024");
  EXPECT_EQ(fixtures::LogField(line, 3), "4");
  EXPECT_EQ(fixtures::LogField(line, 6), "ok (Modell geladen in 2.5 s)");
  // The log gets the prompt as it was typed; the escaping checked below belongs to the JSON for
  // the engine.
  EXPECT_EQ(fixtures::LogField(line, 7), "fox <&>");
  // The engine is sent JSON with "<", ">" and "&" escaped.
  auto reqs = engineSrv_.Requests();
  EXPECT_THAT(reqs.back().Body, HasSubstr(R"("prompt":"fox \u003c\u0026\u003e")"));
  EXPECT_EQ(reqs.back().Header.Get("Content-Type"), "application/json");
}

TEST_F(Generations, WritesItsLogLines) {
  model_.DefaultArgs = {"--steps", "4", "--cfg-scale", "1.0", "--sampling-method", "euler", "--vae-tiling"};
  // Building the handler is enough to log the "ready" line; no request is needed. It shows the
  // three values read from the arguments and then the whole list, including --vae-tiling, which is
  // none of the three.
  Build();
  EXPECT_EQ(captured_.Find("openai-handler ready:"),
            "openai-handler ready: steps=4 cfg=1.00 sampler=\"euler\" (from model.default_args=[--steps 4 --cfg-scale "
            "1.0 --sampling-method euler --vae-tiling])");
  // Both texts are longer than their limits in the log: the prompt is cut after 60 characters and
  // the negative prompt after 40, each with an ellipsis.
  std::string prompt(70, 'p');
  std::string neg(50, 'n');
  ASSERT_EQ(Post(R"({"prompt":")" + prompt + R"(","negative_prompt":")" + neg +
                 R"(","size":"512x512","n":2,"quality":"hd","seed":42,"cfg_scale":2.5})")
                .Code(),
            200);
  std::string cut = std::string(60, 'p') + "\xE2\x80\xA6";
  // The "in" line shows the request before anything is settled, so steps is 0 and the sampler
  // empty because the request named neither. The "out" line then shows 20 steps from quality "hd",
  // the scale from the request and the sampler from the model.
  EXPECT_EQ(
      captured_.Find("openai-in:"),
      "openai-in:  prompt=\"" + cut + "\" size=\"512x512\" n=2 quality=\"hd\" steps=0 seed=42 cfg=2.50 sampler=\"\"");
  EXPECT_EQ(captured_.Find("openai-out:"),
            "openai-out: prompt=\"" + cut + "\" neg=\"" + std::string(40, 'n') +
                "\xE2\x80\xA6\" images=0 size=512x512 batch=2 steps=20 (quality) cfg=2.50 (request) sampler=\"euler\" "
                "(model.default_args) seed=42");
}

// The release hands the engine the keep time of the request. A bare number counts seconds, so 300
// and "5m" are the same five minutes. Zero and -1 are passed on as values of their own, distinct
// from nullopt, which stands for a request that states no wish.
TEST_F(Generations, ReleasesWithTheRequestsKeepAlive) {
  struct Case {
    // Spliced in behind the prompt, so a text that is not empty has to bring its own leading
    // comma.
    std::string keep;
    std::optional<base::Duration> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {R"(,"keep_alive":null)", std::nullopt},
      {R"(,"keep_alive":"5m")", std::chrono::minutes(5)},
      {R"(,"keep_alive":300)", std::chrono::minutes(5)},
      {R"(,"keep_alive":"0")", base::Duration(0)},
      {R"(,"keep_alive":-1)", std::chrono::seconds(-1)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Post(R"({"prompt":"fox")" + c.keep + "}").Code(), 200) << c.keep;
    EXPECT_EQ(engine_.LastKeep(), c.want) << c.keep;
  }
  EXPECT_EQ(engine_.Releases(), 6);
}

// A preflight is answered with 204 and no body, and a wrong method with a JSON error that still
// carries the CORS headers, so that a browser page can read it. Neither touches the engine or the
// log.
TEST_F(Generations, CORSAndMethods) {
  Handler h = Build();
  http::ResponseRecorder res;
  fixtures::Serve(h, fixtures::Request("OPTIONS", "/v1/images/generations"), res);
  EXPECT_EQ(res.Code(), 204);
  EXPECT_TRUE(res.Body().empty());
  EXPECT_EQ(res.HeaderSent().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.HeaderSent().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  http::ResponseRecorder get;
  fixtures::Serve(h, fixtures::Request("GET", "/v1/images/generations"), get);
  EXPECT_EQ(get.Code(), 405);
  EXPECT_EQ(Error(get)["message"], "Method not allowed");
  EXPECT_EQ(get.HeaderSent().Get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(engine_.Acquires(), 0);
  EXPECT_TRUE(LogLines().empty());
}

// A body past the front's reading limit is answered with a JSON error, not
// read, and reaches neither the engine nor the request log.
TEST_F(Generations, BodyOverTheLimit) {
  // A real server is needed here because the limit belongs to the front that reads the body, and
  // Post would bypass it. The body of more than 4096 bytes is well over the 1024 allowed.
  http::Server front(Build(), fixtures::BodyLimit(1024));
  ASSERT_TRUE(front.Bind("127.0.0.1", 0));
  // front is declared first and so outlives this thread, whose destructor joins it.
  std::jthread serving([&front] { (void)front.Serve(); });
  http::Request call;
  call.Method = "POST";
  call.URL = "http://127.0.0.1:" + std::to_string(front.Port()) + "/v1/images/generations";
  call.Header.Set("Content-Type", "application/json");
  call.Body = R"({"prompt":")" + std::string(4096, 'a') + R"("})";
  auto resp = http::Do(call);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 413);
  auto err = base::ParseJSON(resp->Body).value()["error"];
  // The text is fixed and does not follow the limit set for this test.
  EXPECT_EQ(err["message"], "Auftrag ist groesser als 256 MB");
  EXPECT_EQ(err["type"], "invalid_request_error");
  // Ends Serve, without which the join at the end of the test would wait forever.
  front.Shutdown(std::chrono::seconds(5));
  EXPECT_EQ(engine_.Acquires(), 0);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(Generations, URLModeWithAndWithoutTheArchive) {
  // Makes the function the archive asks for its settings. The mode is captured by value in the
  // inner function, because it runs after this call has returned.
  auto settings = [](std::string mode) {
    return [mode] {
      config::Settings s;
      s.SaveRequests = mode;
      return base::Result<config::Settings>(s);
    };
  };
  struct Case {
    const char* name;
    std::string mode;  // save_requests; "none": no archive at all
    bool gui;
    bool urlsIntoArchive;
    size_t records;  // .md files in the archive
  };
  // Just the image mode stores the picture in the archive, so the URL can point there and no
  // second copy is written. The prompt mode keeps records without pictures, so the route writes
  // its own openai_ files next to them. A request from the control panel leaves no record here,
  // even in image mode.
  const Case cases[] = {
      {"no archive", "none", false, false, 0},    {"archive off", "", false, false, 0},
      {"image mode", "image", false, true, 2},    {"image mode, control panel", "image", true, false, 0},
      {"prompt mode", "prompt", false, false, 2},
  };
  Answer(200, fixtures::Txt2ImgAnswer(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with no output, as the counts at the end cover the whole directory.
    fs::remove_all(dir_ / "out");
    RequestArchive archive(dir_ / "out", "cpu", settings(c.mode));
    std::vector<std::pair<std::string, std::string>> headers;
    // The header is what marks a request as coming from the control panel.
    if (c.gui) headers.emplace_back("X-VELKSD-Client", "gui");
    http::ResponseRecorder res =
        Post(R"({"prompt":"fox","n":2,"response_format":"url"})", headers, c.mode == "none" ? nullptr : &archive);
    ASSERT_EQ(res.Code(), 200) << res.Body();
    auto data = base::ParseJSON(res.Body()).value()["data"];
    ASSERT_EQ(data.size(), 2u);
    std::set<std::string> files;
    for (const auto& item : data) {
      EXPECT_FALSE(item.contains("b64_json"));
      std::string url = item["url"];
      ASSERT_THAT(url, StartsWith("file:///"));
      fs::path path = url.substr(7);
      EXPECT_TRUE(path.is_absolute());
      // A set, so that two images written under the same name would show as one file in the size
      // check below.
      files.insert(path.string());
      if (c.urlsIntoArchive) {
        EXPECT_EQ(path.parent_path(), fs::absolute(dir_ / "out" / "api"));
      } else {
        EXPECT_EQ(path.parent_path(), fs::absolute(dir_ / "out"));
        EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("openai_[0-9]+\\.png"));
      }
      std::string png = testutil::ReadAll(path);
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
      // The file is the marked image.
      EXPECT_NE(png.find("XML:com.adobe.xmp"), std::string::npos);
    }
    EXPECT_EQ(files.size(), 2u);
    size_t openai = 0, records = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) {
      // Adds a bool, thus 0 or 1 per entry. The walk goes into subdirectories, so records below
      // "out/api" would be counted too.
      openai += base::StartsWith(e.path().filename().string(), "openai_");
      records += e.path().extension() == ".md";
    }
    EXPECT_EQ(openai, c.urlsIntoArchive ? 0u : 2u);
    EXPECT_EQ(records, c.records);
  }
}

// The mark must be in the image itself whichever way it is delivered, and in each image of a
// batch. The system named is the model's ID, not its Name.
TEST_F(Generations, EveryImageCarriesTheMark) {
  std::string src = base::Base64Encode(fixtures::PNG(48, 48));
  struct Case {
    const char* name;
    std::string body;
    bool edit;
    const char* sourceType;
  };
  const Case cases[] = {
      {"generated, base64", R"({"prompt":"fox","n":2})", false, kTrained},
      {"generated, url", R"({"prompt":"fox","n":2,"response_format":"url"})", false, kTrained},
      {"from source images", R"({"prompt":"make it blue","n":2,"images":[")" + src + "\"]}", true, kComposite},
  };
  Answer(200, fixtures::Txt2ImgAnswer(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without Edit a request with source images would be refused with 400 before any image is
    // made.
    model_.Edit = c.edit;
    http::ResponseRecorder res = Post(c.body);
    ASSERT_EQ(res.Code(), 200) << res.Body();
    base::Json data = base::ParseJSON(res.Body()).value()["data"];
    ASSERT_EQ(data.size(), 2u);
    for (const auto& item : data) {
      // Takes the bytes from the file or from the base64 text, so both forms go through the same
      // checks.
      std::string png = item.contains("url") ? testutil::ReadAll(item["url"].get<std::string>().substr(7))
                                             : base::Base64Decode(item["b64_json"].get<std::string>()).value();
      base::Json exif = fixtures::Exiftool(dir_.path(), png);
      EXPECT_EQ(exif["DigitalSourceType"], c.sourceType);
      EXPECT_EQ(exif["AISystemUsed"], "flux-schnell");
      EXPECT_EQ(exif["CreatorTool"], "VELK SD 0.6.0");
      EXPECT_EQ(exif["Software"], "VELK SD 0.6.0");
    }
  }
}

// A failure to add the mark costs the metadata and not the picture: the client gets the engine's
// bytes unchanged, the result in the request log stays "ok", and a separate log line reports the
// missing mark.
TEST_F(Generations, AnImageThatCannotBeMarkedIsStillAnswered) {
  std::string junk = base::Base64Encode("not a png");
  Answer(200, R"({"images":[")" + junk + "\"]}");
  http::ResponseRecorder res = Post(R"({"prompt":"fox"})");
  ASSERT_EQ(res.Code(), 200);
  EXPECT_EQ(base::ParseJSON(res.Body()).value()["data"][0]["b64_json"], junk);
  EXPECT_EQ(captured_.Find("KI-Vermerk fehlt:"), "KI-Vermerk fehlt: provenance: weder PNG noch WebM");
  EXPECT_EQ(fixtures::LogField(LogLines().back(), 6), "ok");
}

TEST_F(Generations, ConcurrentRequestsEachGetTheirOwnAnswer) {
  // One handler shared by all threads, unlike Post, which builds its own; shared state inside the
  // handler is what this test puts under load.
  Handler h = Build();
  std::vector<std::jthread> threads;
  // Sized before the threads start, so no element moves while they run. Each thread writes its own
  // element, which needs no lock.
  std::vector<int> status(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      http::ResponseRecorder res;
      fixtures::Serve(h,
                      fixtures::Request("POST", "/v1/images/generations",
                                        R"({"prompt":"fox","seed":)" + std::to_string(i + 1) + "}"),
                      res);
      status[static_cast<size_t>(i)] = res.Code();
    });
  }
  // Destroying the jthreads joins them, so every status is written before it is read below.
  threads.clear();
  for (int s : status)
    EXPECT_EQ(s, 200);
  EXPECT_EQ(Calls(), 8u);
  EXPECT_EQ(LogLines().size(), 8u);
  EXPECT_EQ(engine_.Releases(), 8);
}

// Random damage to request bodies never crashes the route: every answer is
// a JSON error or a success, and the engine is released as often as held.
TEST_F(Generations, SurvivesRandomMutations) {
  // With each acquire failing, a body that is still valid after the damage ends as 503 and a
  // refused one as 400. No call is made to the fake engine, which keeps 3000 rounds quick.
  engine_.FailAcquire("stopped for the test");
  // Both switched on, so that the damaged bodies get past the model checks and into the code that
  // reads layouts and images.
  model_.Edit = model_.Layout = true;
  // Neither a request log nor an archive is given; the route has to work with null for both.
  Handler h = handleOpenAIGenerations(engine_, model_, dir_ / "out", nullptr, nullptr);
  std::string png = base::Base64Encode(fixtures::PNG(8, 8));
  const std::string seeds[] = {
      R"({"prompt":"a fox","n":2,"size":"512x768","quality":"hd","steps":0,"seed":-1,"cfg_scale":3.5,)"
      R"("sampling_method":"euler","negative_prompt":"x","keep_alive":"5m","response_format":"url"})",
      R"({"layout":{"summary":{"caption":"c","meta":["m"]},"items":[{"label":"text","caption":"t","text":"T",)"
      R"("bbox":[0,0,64.5,64]}]},"size":"1024x768"})",
      R"({"prompt":"blue","images":["data:image/png;base64,)" + png + R"("],"keep_alive":300})",
  };
  // Fragments that upset the structure, such as brackets and quotes, and values at the edge of
  // what can be read: an escaped NUL, a byte that is not UTF-8, a number past double and one past
  // signed 64 bits.
  const std::vector<std::string> pieces = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           "\"",
                                           ",",
                                           ":",
                                           "null",
                                           "-1",
                                           "1e999",
                                           "\\u0000",
                                           "\xff",
                                           "9223372036854775808",
                                           "\"images\":[\"\"]",
                                           "0x0"};
  // A fixed seed, so a failing round fails again with the same body on the next run.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; iter++) {
    // The rounds take the three starting bodies in turn, 1000 each.
    std::string body = fixtures::Mutate(seeds[static_cast<size_t>(iter) % std::size(seeds)], rng, pieces, 3, false);
    http::ResponseRecorder res;
    fixtures::Serve(h, fixtures::Request("POST", "/v1/images/generations", body), res);
    ASSERT_TRUE(res.Code() == 400 || res.Code() == 503) << res.Code() << " for " << body;
    auto j = base::ParseJSON(res.Body());
    ASSERT_TRUE(j && (*j)["error"]["message"].is_string()) << res.Body();
  }
  EXPECT_EQ(engine_.Acquires(), engine_.Releases());
}

// The start time is answered as whole Unix seconds under "created". The body is compared as text,
// so the order of the members and the closing newline count as well.
TEST(Models, NamesTheServedModel) {
  auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1717171717));
  Handler h = handleOpenAIModels("flux-schnell", started);
  http::ResponseRecorder res;
  fixtures::Serve(h, fixtures::Request("GET", "/v1/models"), res);
  EXPECT_EQ(res.Code(), 200);
  EXPECT_EQ(
      res.Body(),
      R"({"data":[{"created":1717171717,"id":"flux-schnell","object":"model","owned_by":"velksd"}],"object":"list"})"
      "\n");
  EXPECT_EQ(res.HeaderSent().Get("Access-Control-Allow-Origin"), "*");
  http::ResponseRecorder post;
  fixtures::Serve(h, fixtures::Request("POST", "/v1/models"), post);
  EXPECT_EQ(post.Code(), 405);
  http::ResponseRecorder options;
  fixtures::Serve(h, fixtures::Request("OPTIONS", "/v1/models"), options);
  EXPECT_EQ(options.Code(), 204);
  EXPECT_TRUE(options.Body().empty());
}

}  // namespace
}  // namespace server
