#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/codec.h"
#include "base/strings.h"
#include "engine_http.h"
#include "engine_process.h"
#include "http/client.h"
#include "http/server.h"
#include "routes.h"
#include "routes_fixtures.h"
#include "routes_images.h"
#include "testutil/testutil.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using fixtures::Field;
using fixtures::Multipart;
using fixtures::MultipartType;
using ::testing::HasSubstr;

// Both engine tests expect this source type in the metadata of the returned image, so an edit is
// marked the same way whether it became a txt2img call or was forwarded with a mask.
constexpr const char* kComposite =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";

// Nearly every field has a value of its own, so two swapped assignments in editRequest would show
// up here.
TEST(EditRequest, ReadsTheForm) {
  // The plain "image" file is placed before the "image[]" files in the body, so the later check on
  // images shows that the field name decides and not the position.
  std::string a = "first image bytes", b = "second", c = "plain image";
  std::string body = Multipart({{"prompt", "make it blue"},
                                {"model", "gpt-image-1"},
                                {"size", "512x512"},
                                {"user", "u1"},
                                {"response_format", "url"},
                                {"quality", "high"},
                                {"sampling_method", "euler"},
                                {"negative_prompt", "dark"},
                                {"style", "vivid"},
                                {"n", "2"},
                                {"steps", "12"},
                                {"seed", "12345678901"},
                                {"cfg_scale", "3.5"},
                                {"keep_alive", "-1"},
                                {"image", c, "c.png"},
                                {"image[]", a, "a.png"},
                                {"image[]", b, "b.png"}});
  // The parsed parts are views into body, which therefore has to be a named string that outlives
  // form.
  auto form = ParseMultipart(MultipartType(), body);
  ASSERT_TRUE(form.has_value());
  auto r = editRequest(*form);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->prompt, "make it blue");
  EXPECT_EQ(r->model, "gpt-image-1");
  EXPECT_EQ(r->size, "512x512");
  EXPECT_EQ(r->user, "u1");
  EXPECT_EQ(r->response_format, "url");
  EXPECT_EQ(r->quality, "high");
  EXPECT_EQ(r->sampling_method, "euler");
  EXPECT_EQ(r->negative_prompt, "dark");
  EXPECT_EQ(r->style, "");  // never taken from the form
  EXPECT_FALSE(r->layout.has_value());
  EXPECT_EQ(r->n, 2);
  EXPECT_EQ(r->steps, 12);
  EXPECT_EQ(r->seed, 12345678901LL);  // beyond 32 bits
  EXPECT_EQ(r->cfg_scale, 3.5);
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(r->keep_alive.has_value());
  // The field's text is kept as a JSON string: "-1" stays a string here and does not become the
  // number -1.
  EXPECT_EQ(*r->keep_alive, base::Json("-1"));
  // image[] files win over image files, in form order.
  EXPECT_EQ(r->images, (std::vector<std::string>{base::Base64Encode(a), base::Base64Encode(b)}));
}

// Values that editRequest must turn down, plus two it must accept. It checks n, steps and seed in
// that order, then cfg_scale, then the image files, and returns at the first failure. With n="two"
// and steps="x", only n is named.
TEST(EditRequest, Refuses) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string error;
    // Read only for cases whose error is empty; the refused cases leave it at 0.
    long long n = 0;
  };
  // The third argument of a Field is the file name, and a non-empty one makes it a file part. That
  // is why "image" without a file name counts as a missing image even though the field is there.
  const Case cases[] = {
      {"steps with a fraction", {{"steps", "20.5"}, {"image", "x", "a.png"}}, "steps=\"20.5\" ist keine Zahl"},
      {"the first bad number is named",
       {{"n", "two"}, {"steps", "x"}, {"image", "x", "a.png"}},
       "n=\"two\" ist keine Zahl"},
      {"seed", {{"seed", "0x10"}, {"image", "x", "a.png"}}, "seed=\"0x10\" ist keine Zahl"},
      {"cfg_scale", {{"cfg_scale", "high"}, {"image", "x", "a.png"}}, "cfg_scale=\"high\" ist keine Zahl"},
      {"cfg_scale with a blank", {{"cfg_scale", " 3"}, {"image", "x", "a.png"}}, "cfg_scale=\" 3\" ist keine Zahl"},
      // Beyond a double, or not finite: never taken as "not given".
      {"cfg_scale too large", {{"cfg_scale", "1e400"}, {"image", "x", "a.png"}}, "cfg_scale=\"1e400\" ist keine Zahl"},
      {"cfg_scale nan", {{"cfg_scale", "nan"}, {"image", "x", "a.png"}}, "cfg_scale=\"nan\" ist keine Zahl"},
      {"cfg_scale inf", {{"cfg_scale", "inf"}, {"image", "x", "a.png"}}, "cfg_scale=\"inf\" ist keine Zahl"},
      {"cfg_scale -inf", {{"cfg_scale", "-inf"}, {"image", "x", "a.png"}}, "cfg_scale=\"-inf\" ist keine Zahl"},
      {"no image", {{"prompt", "p"}}, "image fehlt -- die Vorlage, die geaendert werden soll"},
      {"image as a text field",
       {{"prompt", "p"}, {"image", "not a file"}},
       "image fehlt -- die Vorlage, die geaendert werden soll"},
      {"empty n leaves 0", {{"n", ""}, {"image", "x", "a.png"}}, "", 0},
      {"single image file", {{"image", "x", "a.png"}}, "", 0},
  };
  for (const Case& c : cases) {
    std::string body = Multipart(c.fields);
    auto form = ParseMultipart(MultipartType(), body);
    // The form itself has to parse in each case, so that a refusal can only come from the values
    // in it.
    ASSERT_TRUE(form.has_value()) << c.name;
    auto r = editRequest(*form);
    // An empty error marks a form that must be accepted. An empty n is skipped before the number
    // parser sees it, so the request keeps its 0.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->n, c.n) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// The route with stand-ins for the pass-through and the generations handler.
class EditsRoute : public ::testing::Test {
 protected:
  Handler Build(bool edit) {
    config::Model m;
    m.ID = "qwen-image-edit";
    m.Edit = edit;
    return handleOpenAIEdits(
        [this](http::ServerRequest& req, http::ResponseWriter& res) {
          // The address proves that the very same request object was passed on; the body is copied
          // separately so it can still be read after the call.
          proxied_.push_back(&req);
          proxiedBodies_.push_back(req.Body);
          res.WriteHead(299);
        },
        m,
        [this](http::ServerRequest& req, http::ResponseWriter& res) {
          // A full copy, taken after the handler has swapped the form for JSON, so tests can
          // inspect exactly what generations was given.
          handed_.push_back(req);
          res.WriteHead(298);
        });
  }

  http::ResponseRecorder Call(const Handler& h, http::ServerRequest& req) {
    http::ResponseRecorder res;
    h(req, res);
    return res;
  }
  // For requests built in place. Inside this function req is a named variable and so an lvalue,
  // which selects the overload above and does not recurse.
  http::ResponseRecorder Call(const Handler& h, http::ServerRequest&& req) { return Call(h, req); }

  // For comparing addresses only: a request passed as a temporary is gone once the call's
  // statement ends.
  std::vector<const http::ServerRequest*> proxied_;
  std::vector<std::string> proxiedBodies_;
  std::vector<http::ServerRequest> handed_;
  fixtures::CaptureLog log_;
};

// The method is checked before anything else in the handler. A plain text body is therefore not
// refused as a bad form, and the CORS header is left to whoever answers behind the proxy.
TEST_F(EditsRoute, OtherMethodsGoToTheEngineUnchanged) {
  Handler h = Build(true);
  for (const char* method : {"GET", "OPTIONS", "PUT"}) {
    http::ServerRequest req = fixtures::Request(method, "/v1/images/edits", "raw", "text/plain");
    http::ResponseRecorder res = Call(h, req);
    EXPECT_EQ(res.Code(), 299) << method;
    EXPECT_FALSE(res.HeaderSent().Has("Access-Control-Allow-Origin")) << method;
  }
  EXPECT_EQ(proxied_.size(), 3u);
  EXPECT_TRUE(handed_.empty());
}

TEST_F(EditsRoute, RefusesBadForms) {
  std::string png = fixtures::PNG(16, 16);
  // A valid form to damage: one case sends it without a boundary in the content type, another cuts
  // off its last 10 bytes.
  std::string good = Multipart({{"prompt", "p"}, {"image[]", png, "a.png"}});
  struct Case {
    const char* name;
    bool edit;
    std::string contentType;
    std::string body;
    std::string message;
  };
  // The rows follow the handler's order: parse the form, read the fields, check the image count,
  // decode the images. The count comes before the choice of path, so n=11 and n=50 are refused
  // with and without edit support. Decoding happens only for requests about to be forwarded, which
  // is why those rows have a mask or a model without edits. The index in the message starts at 0,
  // so the second file is images[1].
  const Case cases[] = {
      {"json instead of a form", true, "application/json", R"({"prompt":"p"})",
       "multipart/form-data erwartet: request Content-Type isn't multipart/form-data"},
      {"missing boundary", true, "multipart/form-data", good,
       "multipart/form-data erwartet: no multipart boundary param in Content-Type"},
      {"truncated", true, MultipartType(), good.substr(0, good.size() - 10),
       "multipart/form-data erwartet: multipart: unexpected end of body"},
      {"duplicate part header", true, "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"prompt\"\r\nContent-Disposition: form-data; name=\"mask\"; "
       "filename=\"m.png\"\r\n\r\nx\r\n--b--",
       "multipart/form-data erwartet: multipart: duplicate Content-Disposition header in a part"},
      {"a number that is none", true, MultipartType(), Multipart({{"n", "1.5"}, {"image", png, "a.png"}}),
       "n=\"1.5\" ist keine Zahl"},
      {"too many images asked for, edit model", true, MultipartType(),
       Multipart({{"prompt", "p"}, {"n", "11"}, {"image", png, "a.png"}}),
       "n=11 ist zu viel -- hoechstens 10 Bilder je Auftrag"},
      {"too many images asked for, forwarded", false, MultipartType(),
       Multipart({{"prompt", "p"}, {"n", "50"}, {"image", png, "a.png"}}),
       "n=50 ist zu viel -- hoechstens 10 Bilder je Auftrag"},
      {"no image", true, MultipartType(), Multipart({{"prompt", "p"}}),
       "image fehlt -- die Vorlage, die geaendert werden soll"},
      {"with a mask, a text file as image", true, MultipartType(),
       Multipart({{"prompt", "p"}, {"image[]", png, "a.png"}, {"image[]", "notes", "b.txt"}, {"mask", png, "m.png"}}),
       "images[1] ist kein lesbares Bild (PNG, JPEG oder WebP)"},
      {"model without edits, a text file as image", false, MultipartType(),
       Multipart({{"prompt", "p"}, {"image", "notes", "a.txt"}}),
       "images[0] ist kein lesbares Bild (PNG, JPEG oder WebP)"},
      {"model without edits, a bomb", false, MultipartType(),
       Multipart({{"prompt", "p"}, {"image", fixtures::BombPNG(50000, 50000), "a.png"}}),
       "images[0] ist zu gross: 50000x50000 Pixel (hoechstens 8192x8192)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit flag is fixed when the handler is built, so each case needs its own.
    Handler h = Build(c.edit);
    http::ResponseRecorder res = Call(h, fixtures::Request("POST", "/v1/images/edits", c.body, c.contentType));
    EXPECT_EQ(res.Code(), 400);
    auto err = base::ParseJSON(res.Body()).value()["error"];
    EXPECT_EQ(err["message"], c.message);
    EXPECT_EQ(err["type"], "invalid_request_error");
    EXPECT_EQ(res.HeaderSent().Get("Access-Control-Allow-Origin"), "*");
    // A refusal logs the same text it answers with. The capture runs on across the cases, so only
    // the last line belongs to this one.
    EXPECT_EQ(log_.Lines().back(), "openai-edit: " + c.message);
  }
  EXPECT_TRUE(proxied_.empty());
  EXPECT_TRUE(handed_.empty());
}

// Either condition is enough to forward: a mask with an edit model, or a model without edits and
// no mask. The images are real ones because this path decodes them before it forwards.
TEST_F(EditsRoute, ForwardsMasksAndModelsWithoutEdits) {
  std::string png = fixtures::PNG(16, 16);
  struct Case {
    const char* name;
    bool edit;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {"a mask", true, {{"prompt", "p"}, {"image[]", png, "a.png"}, {"mask", png, "m.png"}}},
      {"a model without edits", false, {{"prompt", "p"}, {"image", png, "a.png"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recordings belong to the fixture and would add up over the cases; the size check below
    // expects exactly one.
    proxied_.clear();
    proxiedBodies_.clear();
    Handler h = Build(c.edit);
    http::ServerRequest req = fixtures::Request("POST", "/v1/images/edits", Multipart(c.fields), MultipartType());
    EXPECT_EQ(Call(h, req).Code(), 299);
    ASSERT_EQ(proxied_.size(), 1u);
    EXPECT_EQ(proxied_[0], &req);  // the request itself, body and headers as received
    EXPECT_EQ(proxiedBodies_[0], req.Body);
  }
  EXPECT_TRUE(handed_.empty());
}

// Follows a form through its conversion to JSON. Only the file contents are carried over, in form
// order and as base64; a name such as "../a.png" is not read by editRequest.
TEST_F(EditsRoute, HandsEditsToTheGenerationsHandler) {
  std::string a = fixtures::PNG(20, 10), b = fixtures::JPEG(8, 8);
  Handler h = Build(true);
  http::ServerRequest req = fixtures::Request(
      "POST", "/v1/images/edits",
      Multipart(
          {{"prompt", "make it blue"}, {"image[]", a, "../a.png"}, {"image[]", b, "b.jpg"}, {"keep_alive", "5m"}}),
      MultipartType());
  // The handler rewrites the request in place, so an unrelated header and the peer's address must
  // survive the swap of the body.
  req.Header.Add("X-VELKSD-Client", "gui");
  req.RemoteHost = "192.168.1.20";
  EXPECT_EQ(Call(h, req).Code(), 298);
  ASSERT_EQ(handed_.size(), 1u);
  const http::ServerRequest& in = handed_[0];
  EXPECT_EQ(in.Method, "POST");
  EXPECT_EQ(in.Header.Get("Content-Type"), "application/json");
  // The handler sets the new type with Add, which would leave two values if the multipart type
  // were not deleted first.
  EXPECT_EQ(in.Header.Values("Content-Type").size(), 1u);
  // The length must be that of the JSON body, since the multipart length no longer fits.
  EXPECT_EQ(in.Header.Get("Content-Length"), std::to_string(in.Body.size()));
  EXPECT_EQ(in.Header.Get("X-VELKSD-Client"), "gui");
  EXPECT_EQ(in.RemoteHost, "192.168.1.20");
  auto body = base::ParseJSON(in.Body).value();
  EXPECT_EQ(body["prompt"], "make it blue");
  EXPECT_EQ(body["keep_alive"], "5m");
  EXPECT_EQ(body["images"], base::Json::array({base::Base64Encode(a), base::Base64Encode(b)}));
  EXPECT_TRUE(proxied_.empty());
}

// Needs a real server, because it is the front that leaves an oversized body unread and sets
// BodyTooLarge. The handler must test that flag before parsing; otherwise the empty body would be
// answered with 400 as a broken form.
TEST_F(EditsRoute, BodyOverTheLimit) {
  http::Server front(Build(true), fixtures::BodyLimit(1024));
  // Port 0 lets the system pick a free port, so Port() is asked only after Bind.
  ASSERT_TRUE(front.Bind("127.0.0.1", 0));
  std::jthread serving([&front] { (void)front.Serve(); });
  http::Request call;
  call.Method = "POST";
  call.URL = "http://127.0.0.1:" + std::to_string(front.Port()) + "/v1/images/edits";
  call.Header.Set("Content-Type", MultipartType());
  // The 4096 bytes of the image alone exceed the front's limit of 1024.
  call.Body = Multipart({{"prompt", "p"}, {"image", std::string(4096, 'x'), "a.png"}});
  auto resp = http::Do(call);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 413);
  // The message quotes the handler's own constant, 256u << 20 shifted back by 20, and not the 1024
  // bytes set for this front.
  EXPECT_EQ(base::ParseJSON(resp->Body).value()["error"]["message"], "Auftrag ist groesser als 256 MB");
  EXPECT_EQ(resp->Header.Get("Access-Control-Allow-Origin"), "*");
  front.Shutdown(std::chrono::seconds(5));
  EXPECT_TRUE(proxied_.empty());
  EXPECT_TRUE(handed_.empty());
}

// Against the fake engine program, with the real generations handler and
// the real pass-through.
class EditsAgainstTheEngine : public ::testing::Test {
 protected:
  // With Edit on, the mask alone decides which path a request takes in these tests.
  EditsAgainstTheEngine() {
    model_.ID = "qwen-image-edit";
    model_.Name = "Qwen Image Edit";
    model_.Edit = true;
  }
  // The start is checked here and not in the constructor because gtest's ASSERT macros return from
  // the function, which a constructor does not allow. The engine object gets its address only once
  // the fake program is running.
  void SetUp() override {
    auto started = fake::SdServerProcess::Start(dir_.path(), {}, "fake image model");
    ASSERT_TRUE(started.has_value()) << started.error().message();
    fake_ = std::move(*started);
    engine_.SetURL(fake_->URL());
  }
  // Requests: what the engine was sent, without the readiness probes.
  std::vector<base::Json> Requests() const { return fake::ReadPosts(fake_->RecordPath()); }

  // Call serves one request as the front would and reads the whole answer.
  http::ResponseRecorder Call(http::ServerRequest req) {
    // Wired to the same engine object on both paths, so its counters cover forwarded and converted
    // requests alike. No archive is passed.
    Handler generations = handleOpenAIGenerations(engine_, model_, dir_ / "out", &log_, nullptr);
    http::ResponseRecorder res;
    handleOpenAIEdits(proxyToEngine(engine_, model_.ID), model_, generations)(req, res);
    return res;
  }

  // Declared first because logPath_ is built from it and log_ from logPath_. Members are destroyed
  // in reverse order, so the directory also outlasts the log and the fake program.
  testutil::TempDir dir_;
  std::unique_ptr<fake::SdServerProcess> fake_;
  fixtures::TestEngine engine_;
  config::Model model_;
  fs::path logPath_ = dir_ / "requests.log";
  RequestLog log_{logPath_};
  fixtures::CaptureLog captured_;
};

// Covers the whole way of an edit without a mask: form, JSON, engine call, marked image and log
// line.
TEST_F(EditsAgainstTheEngine, TwoImagesWithoutMaskBecomeOneTxt2Img) {
  std::string first = fixtures::PNG(800, 600), second = fixtures::JPEG(64, 64);
  http::ServerRequest req = fixtures::Request(
      "POST", "/v1/images/edits",
      Multipart({{"prompt", "make it blue"}, {"image[]", first, "a.png"}, {"image[]", second, "b.jpg"}, {"seed", "9"}}),
      MultipartType());
  http::ResponseRecorder res = Call(req);
  ASSERT_EQ(res.Code(), 200) << res.Body();

  auto reqs = Requests();
  // Two input images still make a single engine call, with both in extra_images.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/sdapi/v1/txt2img");
  auto sent = base::ParseJSON(reqs[0]["body"].get<std::string>());
  ASSERT_TRUE(sent.has_value()) << "body recorded as " << reqs[0]["body"];
  EXPECT_EQ((*sent)["extra_images"], base::Json::array({base::Base64Encode(first), base::Base64Encode(second)}));
  // The form gives no size. 1184 to 896 is about 1.32, close to the 4:3 of the first image
  // (800x600); the second image is square and does not shape the result.
  EXPECT_EQ((*sent)["width"], 1184);
  EXPECT_EQ((*sent)["height"], 896);
  EXPECT_EQ((*sent)["seed"], 9);

  auto data = base::ParseJSON(res.Body()).value()["data"];
  ASSERT_EQ(data.size(), 1u);
  base::Json exif = fixtures::Exiftool(dir_.path(), base::Base64Decode(data[0]["b64_json"].get<std::string>()).value());
  EXPECT_EQ(exif["DigitalSourceType"], kComposite);
  EXPECT_EQ(exif["AISystemUsed"], "qwen-image-edit");

  auto lines = fixtures::LogLines(logPath_);
  ASSERT_EQ(lines.size(), 1u);
  // The log shows the size that was sent to the engine, although the client named none.
  EXPECT_EQ(fixtures::LogField(lines[0], 2), "1184x896");
  EXPECT_EQ(fixtures::LogField(lines[0], 6), "ok");
  EXPECT_EQ(fixtures::LogField(lines[0], 7), "make it blue");
  EXPECT_EQ(engine_.Acquires(), 1);
  EXPECT_EQ(engine_.Releases(), 1);
}

// With a mask the form must reach the engine's own edits route unchanged. The body is kept in its
// own variable as the reference for the length and hash the fake recorded.
TEST_F(EditsAgainstTheEngine, AMaskSendsTheBodyByteForByte) {
  std::string png = fixtures::PNG(64, 64);
  std::string body = Multipart({{"prompt", "fill the hole"},
                                {"image[]", png, "a.png", "image/png"},
                                {"mask", fixtures::PNG(64, 64), "mask.png", "image/png"},
                                {"n", "1"}});
  http::ServerRequest req = fixtures::Request("POST", "/v1/images/edits", body, MultipartType());
  http::ResponseRecorder res = Call(req);
  ASSERT_EQ(res.Code(), 200) << res.Body();

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/images/edits");
  EXPECT_EQ(reqs[0]["body_len"], body.size());
  EXPECT_EQ(reqs[0]["body_sha256"], base::Sha256Hex(body));
  // The boundary has to travel in the content type as well, or the engine could not split the
  // untouched body into its parts.
  EXPECT_THAT(reqs[0]["content_type"].get<std::string>(), HasSubstr(fixtures::kBoundary));
  // The pass-through marks the engine's answer as an edit.
  auto data = base::ParseJSON(res.Body()).value()["data"];
  ASSERT_FALSE(data.empty());
  base::Json exif = fixtures::Exiftool(dir_.path(), base::Base64Decode(data[0]["b64_json"].get<std::string>()).value());
  EXPECT_EQ(exif["DigitalSourceType"], kComposite);
  // No request-log line for a forwarded edit.
  EXPECT_TRUE(fixtures::LogLines(logPath_).empty());
  // Compares the two counters without fixing a number: whatever the pass-through acquires, it must
  // give back.
  EXPECT_EQ(engine_.Releases(), engine_.Acquires());
}

}  // namespace
}  // namespace server
