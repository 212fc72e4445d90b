// GenerateImage against the real velksd-server with the fake engine, the
// server started through the panel's own StartServer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app.h"
#include "base/codec.h"
#include "engine_process.h"
#include "imageio/image.h"
#include "jobs_testing.h"

namespace gui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected DigitalSourceType tags: a picture made from the prompt alone must carry this one, a
// picture made with source images the one below.
constexpr const char* kTrained = "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
constexpr const char* kComposite =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";

std::string dataURL(const std::string& png) {
  return "data:image/png;base64," + base::Base64Encode(png);
}

// The panel's own server on the install, started as the page starts it.
class PanelServerJobs : public testing::Test {
 protected:
  // Install copies only the fake sd-server into bin, so the real server is linked in beside it
  // before the folders are resolved.
  void SetUp() override {
    fs::create_symlink(testutil::BinDir() / "velksd-server", in_.root / "bin" / "velksd-server");
    app_.resolveFolders();
  }
  // A test may have stopped the server itself, so the status of this stop is not checked.
  void TearDown() override { (void)app_.StopServer(); }

  // start runs the panel's server for the model with the engine's knobs.
  void start(const std::string& model, std::vector<std::pair<std::string, std::string>> knobs = {}) {
    for (auto& [k, v] : knobs)
      knobs_.push_back(std::make_unique<testutil::ScopedEnv>(k, v));
    // A child process gets its environment when it is spawned, so the knobs and the record path
    // have to be set before StartServer. They stay in knobs_ because a ScopedEnv local to this
    // function would end before the jobs run.
    knobs_.push_back(std::make_unique<testutil::ScopedEnv>("FAKE_SD_RECORD", record_.string()));
    port_ = platform::ReservePort().value();
    StartServerReq req;
    req.modelId = model;
    req.port = port_.port();
    ASSERT_TRUE(app_.StartServer(req).has_value());
    // A successful start does not yet mean that the server answers; jobs sent before it is ready
    // could fail for that reason alone.
    ASSERT_TRUE(testutil::WaitFor([&] { return app_.ServerStatus().ready; }));
  }
  GenerateRequest prompt(std::string p) {
    GenerateRequest r;
    r.prompt = std::move(p);
    r.lang = "de";
    return r;
  }
  // txt2img gives the bodies the engine got.
  std::vector<base::Json> txt2img() {
    // Reads the engine's record file afresh on each call. The record grows over the whole test, so
    // counts include the posts of earlier jobs; a body that does not parse is left out.
    std::vector<base::Json> out;
    for (const base::Json& p : fake::ReadPosts(record_)) {
      if (p["path"] != "/sdapi/v1/txt2img") continue;
      auto b = base::ParseJSON(p["body"].get<std::string>());
      if (b) out.push_back(*b);
    }
    return out;
  }
  // The record lies beside its picture under the same stem: x.png gives x.md. The copy is needed
  // because replace_extension changes the path it is called on.
  fs::path mdOf(const fs::path& png) {
    fs::path md = png;
    return md.replace_extension(".md");
  }

  // The order of the members matters. The paths of in_ are used to initialise record_ and app_,
  // and destruction runs backwards, so app_ goes while its sink, the environment and the install
  // still exist.
  jobtest::Install in_;
  fs::path record_ = in_.tmp / "engine.jsonl";
  std::vector<std::unique_ptr<testutil::ScopedEnv>> knobs_;
  platform::PortReservation port_;
  bridge::RecordingSink sink_;
  App app_{&sink_, in_.root};
};

TEST_F(PanelServerJobs, MarkedPNGSavedWithItsRecord) {
  start(jobtest::kImageModel);
  GenerateRequest req = prompt("Ein Leuchtturm im Nebel\nzweite Zeile");
  req.height = 640;  // the width stays 0: 1024
  req.negativePrompt = "unscharf";
  auto r = app_.GenerateImage(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->cancelled);
  EXPECT_GT(r->seed, 0);  // the server drew it
  EXPECT_GT(r->bytes, 0);
  EXPECT_EQ(r->saveError, "");

  // The engine got the size with the 1024 default and no steps of ours.
  auto sent = txt2img();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["width"], 1024);
  EXPECT_EQ(sent[0]["height"], 640);
  // The request sets no seed, so the server's choice must reach both the engine and the result. If
  // the two differed, the seed in the record would not repeat the picture.
  EXPECT_EQ(sent[0]["seed"], r->seed);
  EXPECT_EQ(sent[0]["negative_prompt"], "unscharf");

  // The picture the page gets is the one saved, and both are marked.
  fs::path saved = r->savedPath;
  EXPECT_EQ(saved.parent_path(), in_.output());
  // With seed 42 the name has to contain _img-model_42.png; what stands before that is left open.
  EXPECT_EQ(saved.filename().string().find("_img-model_" + std::to_string(r->seed) + ".png") != std::string::npos,
            true);
  auto png = base::Base64Decode(r->b64);
  ASSERT_TRUE(png);
  EXPECT_EQ(testutil::ReadAll(saved), *png);
  // The tags are read from the saved file only. The byte comparison above makes the result hold
  // for the picture sent to the page as well.
  base::Json tags = testutil::ExiftoolProvenance(saved);
  ASSERT_TRUE(tags.is_object());
  EXPECT_EQ(tags.value("DigitalSourceType", ""), kTrained);
  EXPECT_EQ(tags.value("AISystemUsed", ""), "img-model");
  EXPECT_EQ(tags.value("CreatorTool", ""), "VELK SD 0.6.0");
  EXPECT_EQ(tags.value("Software", ""), "VELK SD 0.6.0");

  std::string md = testutil::ReadAll(mdOf(saved));
  // Only the first line of the prompt becomes the heading, while the quote further down keeps both
  // lines, each with its own mark.
  EXPECT_THAT(md, StartsWith("# Ein Leuchtturm im Nebel\n\n![" + saved.filename().string() + "]("));
  EXPECT_THAT(md, HasSubstr("> Ein Leuchtturm im Nebel\n> zweite Zeile\n"));
  EXPECT_THAT(md, HasSubstr("## Negativer Prompt\n\n> unscharf\n"));
  EXPECT_THAT(md, HasSubstr("| Modell | img-model |"));
  EXPECT_THAT(md, HasSubstr("| Größe | 1024 × 640 |"));
  // The request gave no steps, so the record names the model's default instead of a number,
  // although models.json passes 4 to the engine.
  EXPECT_THAT(md, HasSubstr("| Schritte | Vorgabe des Modells |"));
  EXPECT_THAT(md, HasSubstr("| Seed | " + std::to_string(r->seed) + " |"));
  EXPECT_THAT(md, HasSubstr("Gleicher Prompt, gleiches Modell"));
}

TEST_F(PanelServerJobs, SourceImagesMakeAComposite) {
  start(jobtest::kImageModel);
  GenerateRequest req = prompt("Der Himmel wird lila");
  req.width = req.height = 128;
  req.seed = 77;
  req.images = {dataURL(*imageio::EncodePNG(imageio::NewImage(96, 64, 3))),
                dataURL(*imageio::EncodePNG(imageio::NewImage(32, 32, 3)))};
  // One name for two images: the table row lists just that name, but both pictures are still sent
  // to the engine and kept as sources.
  req.imageNames = {"garten.png"};
  auto r = app_.GenerateImage(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->seed, 77);
  // Jobs with source images also go to the txt2img path; the images travel in the body as
  // extra_images.
  EXPECT_EQ(txt2img().at(0)["extra_images"].size(), 2u);
  fs::path saved = r->savedPath;
  EXPECT_EQ(testutil::ExiftoolProvenance(saved).value("DigitalSourceType", ""), kComposite);
  std::string md = testutil::ReadAll(mdOf(saved));
  std::string stem = saved.stem().string();
  EXPECT_THAT(md, HasSubstr("| Vorlage(n) | garten.png |"));
  // The kept sources are numbered from 1 after the picture's stem and stored as .jpg, although
  // they were sent as PNG.
  EXPECT_THAT(md, HasSubstr("![Vorlage(n) 1](sources/" + stem + "_1.jpg) ![Vorlage(n) 2](sources/" + stem + "_2.jpg)"));
  EXPECT_THAT(md, HasSubstr("Gleiche Vorlage, gleiche Anweisung"));
  EXPECT_TRUE(fs::exists(in_.output() / "sources" / (stem + "_2.jpg")));
}

TEST_F(PanelServerJobs, ASupersededJobEndsCancelledAndTheNewOneSucceeds) {
  // The delay keeps a job running in the engine long enough for the next one, or a cancel, to
  // reach it.
  start(jobtest::kImageModel, {{"FAKE_SD_DELAY_MS", "800"}});
  std::optional<base::Result<GenerateResult>> first;
  std::jthread older([&] { first.emplace(app_.GenerateImage(prompt("erster Auftrag"))); });
  // The second job may begin only once the first has reached the engine. Otherwise the second
  // could register first and be the one that is superseded.
  ASSERT_TRUE(testutil::WaitFor([&] { return !txt2img().empty(); }));
  auto second = app_.GenerateImage(prompt("zweiter Auftrag"));
  older.join();
  // A superseded job ends as a success with cancelled set, not as an error, and apart from the
  // elapsed time its fields stay empty or zero. The join above has to come first, since the other
  // thread writes this value.
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first && !*first ? first->error().message() : "");
  const GenerateResult& was = first->value();
  EXPECT_TRUE(was.cancelled);
  EXPECT_GT(was.elapsedMs, 0);
  EXPECT_EQ(was.b64, "");
  EXPECT_EQ(was.savedPath, "");
  EXPECT_EQ(was.seed, 0);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->cancelled);
  EXPECT_NE(second->savedPath, "");
  // Only the second job's picture and record were saved.
  EXPECT_EQ(jobtest::Files(in_.output()).size(), 2u);
  EXPECT_THAT(testutil::ReadAll(mdOf(second->savedPath)), HasSubstr("# zweiter Auftrag"));

  // CancelGenerate ends a running job the same way.
  std::jthread canceller([&] {
    // The record already holds the posts of the first two jobs, so a count of three means the
    // third is in the engine. A cancel before it had registered would do nothing, and the job
    // would run to its end.
    testutil::WaitFor([&] { return txt2img().size() >= 3; });
    app_.CancelGenerate();
  });
  auto third = app_.GenerateImage(prompt("dritter Auftrag"));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->cancelled);
}

TEST_F(PanelServerJobs, FailuresOfTheRequest) {
  start(jobtest::kImageModel);
  EXPECT_EQ(app_.GenerateImage(prompt("")).error().message(), "Prompt darf nicht leer sein");
  // With a layout an empty prompt passes the App's own check, so this refusal comes from the
  // server, as its status 400 shows.
  GenerateRequest withLayout = prompt("");
  withLayout.layout = layout::Draft{};
  withLayout.layout->summary.caption = "ein Hafen";
  EXPECT_EQ(app_.GenerateImage(withLayout).error().message(),
            "server status 400: Modell \"img-model\" versteht keine Layouts -- dafuer MOSS-Image starten");
  GenerateRequest tooSmall = prompt("klein");
  // Only the width is set; the height falls back to 1024, which is why the message names 32x1024.
  tooSmall.width = 32;
  EXPECT_THAT(app_.GenerateImage(tooSmall).error().message(),
              StartsWith("server status 400: size \"32x1024\" ist ungueltig"));
  // None of the refused requests got as far as the engine, and none left a file.
  EXPECT_TRUE(txt2img().empty());
  EXPECT_TRUE(jobtest::Files(in_.output()).empty());
}

TEST_F(PanelServerJobs, AFailedSaveStillReturnsThePicture) {
  start(jobtest::kImageModel);
  // A plain file in the folder's place makes creating the output folder fail, so the job itself
  // succeeds and only the save goes wrong.
  in_.tmp.Write("install/output", "a file where the output folder belongs");
  testutil::LogCapture log;
  auto r = app_.GenerateImage(prompt("ein Bild"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->b64, "");
  EXPECT_EQ(r->savedPath, "");
  EXPECT_THAT(r->saveError, StartsWith("mkdir " + in_.output().string()));
  EXPECT_EQ(ToJSON(*r)["saveError"], r->saveError);
  EXPECT_EQ(log.Count(" WARN image not saved err="), 1u);
}

TEST_F(PanelServerJobs, AVideoModelMakesNoImagesAndAStoppedServerNoJob) {
  start(jobtest::kVideoModel);
  EXPECT_EQ(app_.GenerateImage(prompt("ein Bild")).error().message(),
            "server status 400: Video Modell erzeugt Videos, keine Bilder -- im Server-Tab ein Bildmodell starten");
  ASSERT_TRUE(app_.StopServer().has_value());

  // Stopped: the last start's port no longer answers, so no job is begun.
  EXPECT_EQ(app_.GenerateImage(prompt("ein Bild")).error().message(),
            "Server laeuft nicht -- bitte erst im Server-Tab starten");
}

TEST_F(PanelServerJobs, SwitchModelRestartsTheServerWithItsSettings) {
  // Stopped: profile, port and bind-all come from the settings.
  port_ = platform::ReservePort().value();
  // The settings are written after SetUp resolved the folders, so SwitchModel has to read them at
  // the time of the call.
  in_.UserSettings({{"active_profile", "cpu-only"}, {"server_port", port_.port()}, {"server_bind_all", false}});
  ASSERT_TRUE(app_.SwitchModel(jobtest::kImageModel).has_value());
  ASSERT_TRUE(testutil::WaitFor([&] { return app_.ServerStatus().ready; }));
  gui::ServerStatus st = app_.ServerStatus();
  EXPECT_EQ(st.modelId, jobtest::kImageModel);
  EXPECT_EQ(st.profileId, "cpu-only");
  EXPECT_EQ(st.port, port_.port());
  EXPECT_FALSE(st.bindAll);
  long long firstPID = st.pid;

  // Running: the same profile, port and bind setting with the other model.
  ASSERT_TRUE(app_.SwitchModel(jobtest::kVideoModel).has_value());
  ASSERT_TRUE(testutil::WaitFor([&] { return app_.ServerStatus().ready; }));
  st = app_.ServerStatus();
  // A new process id shows that the switch replaced the server process, while profile and port
  // stayed as they were.
  EXPECT_NE(st.pid, firstPID);
  EXPECT_EQ(st.modelId, jobtest::kVideoModel);
  EXPECT_EQ(st.profileId, "cpu-only");
  EXPECT_EQ(st.port, port_.port());
  EXPECT_EQ(app_.proxyModel(port_.port()).ModelID, jobtest::kVideoModel);
}

}  // namespace
}  // namespace gui
