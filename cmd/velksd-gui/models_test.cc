/*
 * Checks the catalogue side of App against real files in a temporary install folder and a loopback
 * file host. Each fixture test writes a models.json, puts some model files in place, calls App and
 * compares rows, plans, error texts or events, often as whole JSON text so that key order and null
 * values count too. The plan tests replace the download options to fix the free space and the time
 * limit. The deletion and file name tests also look at what is left on disk and which events the
 * sink kept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app.h"
#include "base/strings.h"
#include "bridge/methods.h"
#include "models_fixture.h"

namespace gui {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// The constant of the same name in models.cc is local to that file, so the expected sizes need
// their own.
constexpr int64_t kGiB = int64_t{1} << 30;

// The smallest entry the tests use. Without a url, hf_url is empty, so the file is listed as
// required but is not part of a download plan.
base::Json entry(const std::string& id, const std::string& file, const std::string& url = "") {
  return base::Json{{"id", id}, {"name", "Name " + id}, {"file_name", file}, {"hf_url", url}, {"enabled", true}};
}
// Works on its own copy of the entry; keys in more replace those already there.
base::Json with(base::Json e, const base::Json& more) {
  e.update(more);
  return e;
}

using Catalogue = ModelsFixture;

// Follows one entry with nearly every key, and one with hardly any, from models.json to the JSON
// row.
TEST_F(Catalogue, RowsCarryTheFileStateAndThePanelsOwnKeys) {
  base::Json video = entry("vid", "vid.gguf", "https://hf.test/org/vid/resolve/main/vid.gguf");
  video.update(base::Json{{"size_gb", 7.5},
                          {"vae_file", "vae.safetensors"},
                          {"audio_vae_file", "audio.safetensors"},
                          {"llm_file", "llm.gguf"},
                          {"llm_vision_file", "vision.gguf"},  // not the panel's
                          {"upscale_model_file", "core-upscaler.pth"},
                          {"upscale_file", "upscaler.pth"},
                          {"tokenizer_file", "tok.json"},
                          {"note", "Video & Ton"},
                          {"default_args", {"--steps", "8", "--vae-tiling"}},
                          {"max_pixels", 1048576},
                          {"video", {{"fps", 24}, {"max_seconds", 5}, {"fixed_steps", true}}},
                          {"license", {{"name", "L"}, {"url", "https://l.test/"}, {"text", {{"de", "Text"}}}}},
                          {"requires_token", true},
                          {"layout", true},
                          {"edit", true}});
  // Names a file that is never written, and has no arguments, video, license or sound, so its row
  // shows the null forms.
  base::Json plain = entry("plain", "plain.gguf");
  plain["enabled"] = false;
  catalogue({video, plain});
  have("vid.gguf");
  have("llm.gguf", "");  // empty: counts as missing
  // A file that the model search finds in the per-user models folder.
  tmp_.Write("cache/VelkSd/models/tok.json", "{}");
  // Holds a setting for "vid" alone. It must show up as the row's tuning, while tuningDefault
  // still comes from the entry's arguments.
  tmp_.Write("install/tuning.json", R"({"vid": {"vae": "cpu"}})");

  auto rows = app_->ListModels();
  ASSERT_TRUE(rows) << rows.error().message();
  // Has to stop the test on failure, since both rows are indexed below.
  ASSERT_EQ(rows->size(), 2u);
  // Compared as text, so the order of the keys is checked as well. vid.gguf is found in the
  // install folder and tok.json in the per-user one; the two keys the panel does not read add
  // nothing to the files.
  EXPECT_EQ(base::WriteJSON(ToJSON((*rows)[0])),
            base::WriteJSON(base::Json{
                {"id", "vid"},
                {"name", "Name vid"},
                {"sizeGB", 7.5},
                {"files", {"vid.gguf", "vae.safetensors", "audio.safetensors", "llm.gguf", "tok.json", "upscaler.pth"}},
                {"haveFiles", {"vid.gguf", "tok.json"}},
                {"missingFiles", {"vae.safetensors", "audio.safetensors", "llm.gguf", "upscaler.pth"}},
                {"downloaded", false},
                {"enabled", true},
                {"note", "Video & Ton"},
                {"downloading", false},
                {"downloadedBytes", 0},
                {"totalBytes", 0},
                {"requiresToken", true},
                {"defaultArgs", {"--steps", "8", "--vae-tiling"}},
                {"layout", true},
                {"edit", true},
                {"maxPixels", 1048576},
                {"video", {{"fps", 24}, {"max_seconds", 5}, {"fixed_steps", true}}},
                {"sound", true},
                {"soundReady", false},  // no ffmpeg on PATH
                {"license", {{"name", "L"}, {"url", "https://l.test/"}, {"text", {{"de", "Text"}}}}},
                {"tuning", {{"vae", "cpu"}}},
                {"tuningDefault", {{"vae", "gpu"}, {"text_encoder", "gpu"}, {"vae_tiling", "on"}, {"offload", "off"}}},
            }));
  // Empty lists travel as null, absent records too.
  std::string second = base::WriteJSON(ToJSON((*rows)[1]));
  // Matching neighbouring keys in one piece pins their order along with the null.
  EXPECT_THAT(second, HasSubstr(R"("haveFiles":null,"missingFiles":["plain.gguf"])"));
  EXPECT_THAT(second, HasSubstr(R"("defaultArgs":null)"));
  EXPECT_THAT(second, HasSubstr(R"("video":null,"sound":false,"soundReady":false,"license":null)"));

  // Sound is ready with a usable ffmpeg, unless the server was started muted
  // for this model.
  testutil::ScopedEnv path("PATH", testutil::FakesDir().string());
  // row lists the models afresh, so the changed PATH takes effect at once and no earlier ffmpeg
  // result is reused.
  EXPECT_TRUE(row("vid").soundReady);
  app_->setMutedModel("vid");
  EXPECT_FALSE(row("vid").soundReady);
  // Muting is tied to one ID: with "plain" muted, the sound of "vid" is ready again.
  app_->setMutedModel("plain");
  EXPECT_TRUE(row("vid").soundReady);
}

TEST_F(Catalogue, LookupsForTheOtherConcerns) {
  // "a" appears twice with different files, to show which entry a lookup takes.
  catalogue({entry("a", "a.gguf"), with(entry("b", "b.gguf"), {{"vae_file", "vae.bin"}}), entry("a", "x.gguf")});
  have("b.gguf");

  auto a = app_->findModelEntry("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->FileName, "a.gguf");  // the first with the id
  // "A" shows that case matters, and the empty ID that it matches no entry. Both lookups must give
  // the same message.
  for (const std::string id : {"c", "A", ""}) {
    EXPECT_EQ(app_->findModelEntry(id).error().message(), "Modell " + base::Quote(id) + " nicht in models.json");
    EXPECT_EQ(app_->missingFilesFor(id).error().message(), "Modell " + base::Quote(id) + " nicht in models.json");
  }
  // b.gguf is present, so only the second component is left. Once that is written, the list is
  // empty but still a success.
  EXPECT_THAT(*app_->missingFilesFor("b"), ElementsAre("vae.bin"));
  have("vae.bin");
  EXPECT_TRUE(app_->missingFilesFor("b")->empty());

  // Read and decoding errors come back as they are.
  tmp_.Write("install/config/models.json", R"({"models": [{"id": 7}]})");
  // The number 7 stands where a string is expected. The message must name the path to the field,
  // so that the faulty key can be found.
  EXPECT_THAT(app_->ListModels().error().message(), HasSubstr("modelsConfig.models.id"));
  fs::remove(install_ / "config/models.json");
  // With the file gone, the error of the read must come through, not a catalogue parsed earlier.
  EXPECT_EQ(app_->findModelEntry("a").error().message(),
            "open " + (install_ / "config/models.json").string() + ": no such file or directory");
}

// Needs no fixture, because the message depends on the status and the address alone.
TEST(DownloadHTTPError, MessagesByStatus) {
  const std::string file = "https://hf.test/org/repo/resolve/main/m.gguf";
  // Builds the expected text from the two parts that vary, the status and the repository to open.
  auto refused = [](int status, const std::string& repo) {
    return "Zugriff verweigert (HTTP " + std::to_string(status) +
           "). Dieses Repo verlangt eine Zustimmung zu seinen Lizenzbedingungen und einen Zugangstoken.\n\n1. " + repo +
           " im Browser oeffnen und die Bedingungen annehmen\n2. Unter huggingface.co/settings/tokens einen Token "
           "erzeugen\n3. Ihn in Einstellungen -> HuggingFace Token eintragen und speichern\n\nDanach den Download "
           "erneut starten.";
  };
  // The other.test address has no "/resolve/" part, so the whole address is expected in the text.
  // 500 and 304 both take the short form.
  struct Case {
    int status;
    std::string address, want;
  } cases[] = {
      {401, file, refused(401, "https://hf.test/org/repo")},
      {403, file, refused(403, "https://hf.test/org/repo")},
      {403, "https://other.test/m.gguf", refused(403, "https://other.test/m.gguf")},
      {404, file,
       "Datei nicht gefunden (HTTP 404): " + file +
           "\n\nWahrscheinlich wurde sie im Repo verschoben oder umbenannt. Das ist ein Fehler in models.json, kein "
           "Problem auf Ihrer Seite."},
      {500, file, "HTTP 500 von " + file},
      {304, file, "HTTP 304 von " + file},
  };
  for (const Case& c : cases)
    EXPECT_EQ(downloadHTTPError(c.status, c.address).message(), c.want) << c.status << " " << c.address;
}

// ---- the download plan

class Plan : public ModelsFixture {
 protected:
  // A fixed free space, so that the margin can be tested to the byte.
  void freeSpace(std::optional<int64_t> bytes) {
    // Starts from fresh options, so the values that the fixture's SetUp chose are replaced, not
    // extended.
    DownloadOptions o;
    o.PlanLimit = 10s;
    // Captures the value by copy, because the function outlives this call inside the options. An
    // empty optional plays a failing query.
    o.FreeBytes = [bytes](const std::string&) -> base::Result<int64_t> {
      if (!bytes) return base::Error("statfs: input/output error");
      return *bytes;
    };
    options(o);
  }
  DownloadPlan plan(const std::string& id) {
    auto p = app_->GetDownloadPlan(id);
    EXPECT_TRUE(p) << p.error().message();
    // On failure the check above is recorded and an empty plan is returned, so the test goes on
    // without reading a missing value.
    return p.value_or(DownloadPlan{});
  }
};

TEST_F(Plan, SizesRefusalsAndEstimates) {
  // size_gb 10, six files with an address: one present, two of known size
  // (one behind a redirect), two of one gated repository, and the main file
  // gone from the host (404); the tokenizer has no address.
  serve("/org/m/resolve/main/vae.bin", 1000);
  serve("/cdn/llm.gguf", 250000);
  // The size must come from the redirect's target: 250000 bytes, not the redirect answer itself.
  srv_.Redirect("/org/m/resolve/main/llm.gguf", url("/cdn/llm.gguf"));
  srv_.Handle("/gated/t5/resolve/main/t5.bin", httptest::WithStatus(403));
  srv_.Handle("/gated/t5/resolve/main/clip.bin", httptest::WithStatus(401));
  base::Json m = entry("m", "m.gguf", url("/org/m/resolve/main/m.gguf"));
  m.update({{"size_gb", 10},
            {"vae_file", "vae.bin"},
            {"vae_url", url("/org/m/resolve/main/vae.bin")},
            {"tae_file", "tae.bin"},
            {"tae_url", url("/org/m/resolve/main/tae.bin")},
            {"llm_file", "llm.gguf"},
            {"llm_url", url("/org/m/resolve/main/llm.gguf")},
            {"clip_l_file", "clip.bin"},
            {"clip_l_url", url("/gated/t5/resolve/main/clip.bin")},
            {"t5xxl_file", "t5.bin"},
            {"t5xxl_url", url("/gated/t5/resolve/main/t5.bin")},
            {"tokenizer_file", "tok.json"}});  // no address: neither planned nor counted
  catalogue({m});
  have("tae.bin");
  // Enough for the plan: 5 GiB estimated, 251000 bytes known and the 1 GiB reserve stay below 7
  // GiB.
  freeSpace(int64_t{7} * kGiB);

  DownloadPlan p = plan("m");
  // Three sizes are unknown: the main file (404), clip.bin (401) and t5.bin (403). The six are all
  // files with an address, including tae.bin, which is present. That makes 5368709120 bytes, and
  // 5368960120 with the two known sizes.
  const int64_t unknownShare = static_cast<int64_t>(10.0 * static_cast<double>(kGiB) * 3 / 6);
  EXPECT_EQ(base::WriteJSON(ToJSON(p)), base::WriteJSON(base::Json{{"modelId", "m"},
                                                                   {"name", "Name m"},
                                                                   {"missingBytes", 1000 + 250000 + unknownShare},
                                                                   {"freeBytes", int64_t{7} * kGiB},
                                                                   {"enough", true},
                                                                   {"modelsDir", models().string()},
                                                                   {"blocked", {url("/gated/t5")}}}));
  EXPECT_EQ(srv_.Count("/org/m/resolve/main/tae.bin"), 0u);  // present: not probed
  // Planning must only ask for sizes and never start to fetch a body.
  for (const auto& r : srv_.Requests())
    EXPECT_EQ(r.Method, "HEAD") << r.Path;
}

TEST_F(Plan, FreeSpaceAndItsMargin) {
  serve("/m.gguf", 4096);
  // One model lacks its only file and the other has it, so the reserve can be tested with and
  // without missing bytes.
  catalogue({entry("m", "m.gguf", url("/m.gguf")), entry("have", "have.gguf", url("/have.gguf"))});
  have("have.gguf");
  // The limit lies at 4096 + 1073741824 = 1073745920 bytes; one byte less must flip enough to
  // false. A failed query leaves freeBytes at -1 and blocks nothing.
  struct Case {
    std::string name, id;
    std::optional<int64_t> free;
    int64_t wantFree;
    bool enough;
  } cases[] = {
      {"exactly missing + 1 GiB", "m", 4096 + kGiB, 4096 + kGiB, true},
      {"one byte less", "m", 4096 + kGiB - 1, 4096 + kGiB - 1, false},
      {"query fails", "m", std::nullopt, -1, true},
      {"all present, 1 GiB free", "have", kGiB, kGiB, true},
      {"all present, less than 1 GiB", "have", kGiB - 1, kGiB - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its own free space before planning, so no case depends on the one before.
    freeSpace(c.free);
    DownloadPlan p = plan(c.id);
    EXPECT_EQ(p.freeBytes, c.wantFree);
    EXPECT_EQ(p.enough, c.enough);
  }
  DownloadPlan all = plan("have");
  // The free space of the last case still applies here, but it has no part in missingBytes or
  // blocked.
  EXPECT_EQ(all.missingBytes, 0);
  EXPECT_THAT(base::WriteJSON(ToJSON(all)), HasSubstr(R"("blocked":null)"));
  EXPECT_EQ(app_->GetDownloadPlan("nope").error().message(), "Modell \"nope\" nicht in models.json");
}

TEST_F(Plan, ProbesShareOneTimeLimit) {
  // The first host never answers: its probe uses the whole limit, and the
  // second file is not probed at all.
  // Shared with the handler: on a loaded machine the probe may reach it
  // only after the plan gave up and the test ended.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto g = std::make_shared<gate>();
  httptest::Route hang;
  hang.Custom = [g](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(g->mu);
    // The predicate covers both a spurious wake-up and a release that came before the handler
    // began to wait.
    g->cv.wait(lock, [&] { return g->release; });
    res.status = 200;
  };
  srv_.Handle("/slow.gguf", hang);
  serve("/fast.bin", 10);
  base::Json m = entry("m", "slow.gguf", url("/slow.gguf"));
  // The two files share a size_gb of 2, so each unknown size counts for 1 GiB.
  m.update({{"size_gb", 2}, {"vae_file", "fast.bin"}, {"vae_url", url("/fast.bin")}});
  catalogue({m});
  DownloadOptions o;
  // Short enough to keep the test quick. The hanging host uses it up, which leaves nothing for the
  // second file.
  o.PlanLimit = 200ms;
  o.FreeBytes = [](const std::string&) -> base::Result<int64_t> { return 100 * kGiB; };
  options(o);

  DownloadPlan p = plan("m");
  EXPECT_EQ(p.missingBytes, 2 * kGiB);  // both unknown: all of size_gb
  // With no time left, remoteSize returns before it sends a request, so the host never hears of
  // the second file.
  EXPECT_EQ(srv_.Count("/fast.bin"), 0u);
  {
    // Set under the mutex, so the handler cannot miss the change between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> lock(g->mu);
    g->release = true;
  }
  g->cv.notify_all();
}

// ---- deleting

TEST_F(Catalogue, DeleteKeepsSharedFilesAndStaysInTheModelsFolder) {
  base::Json a = entry("a", "a.gguf");
  // shared-vae.bin is also used by b and must stay. gone.gguf is never written, so its deletion
  // meets a file that does not exist.
  a.update({{"vae_file", "shared-vae.bin"}, {"llm_file", "gone.gguf"}});
  base::Json b = entry("b", "b.gguf");
  b.update({{"vae_file", "shared-vae.bin"}});
  catalogue({a, b});
  have("a.gguf");
  have("shared-vae.bin");
  have("b.gguf");
  // Has the same name as a file to be deleted, but lies in another folder of the model search.
  auto elsewhere = tmp_.Write("cache/VelkSd/models/a.gguf", "copy");

  // Succeeds although gone.gguf is absent and the shared file is skipped.
  ASSERT_TRUE(app_->DeleteModelFiles("a"));
  EXPECT_THAT(filesInModels(), ElementsAre("b.gguf", "shared-vae.bin"));
  EXPECT_TRUE(fs::exists(elsewhere));  // other folders of the model search stay
  EXPECT_EQ(base::WriteJSON(sink_.Of("models:changed").at(0)), R"({"reason":"delete","id":"a"})");

  EXPECT_EQ(app_->DeleteModelFiles("x").error().message(), "Modell \"x\" nicht gefunden");

  // A file that cannot go stops the deletion; no event.
  have("b.gguf");
  // A directory in place of the file makes unlink fail without any change to permissions; the file
  // inside shows that it is not empty either.
  fs::create_directories(models() / "c-vae.bin");
  tmp_.Write("install/models/c-vae.bin/inside", "x");
  base::Json c = entry("c", "c.gguf");
  c.update({{"vae_file", "c-vae.bin"}, {"llm_file", "c-llm.gguf"}});
  catalogue({c});
  have("c.gguf");
  have("c-llm.gguf");
  // The files go in the order c.gguf, c-vae.bin, c-llm.gguf. The first is already deleted when the
  // second fails, and the third is never tried, which the checks below confirm.
  auto st = app_->DeleteModelFiles("c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "c-vae.bin konnte nicht geloescht werden: remove " +
                                      (models() / "c-vae.bin").string() + ": is a directory");
  EXPECT_FALSE(fs::exists(models() / "c.gguf"));
  EXPECT_TRUE(fs::exists(models() / "c-llm.gguf"));
  // The one event is from the deletion of "a"; neither the unknown ID nor the failed deletion
  // added another.
  EXPECT_EQ(sink_.Count("models:changed"), 1u);
}

TEST_F(Catalogue, AChangedCatalogueIsSeenAtTheNextCall) {
  // The parsed catalogue is kept between calls; a rewrite in place of the
  // same length must still be seen, before and after the file settled.
  catalogue({entry("aaaa", "a.gguf")});
  const fs::path path = install_ / "config" / "models.json";
  // Each call goes through ListModels, so it shows whether the cache or the file answered.
  auto ids = [&] {
    auto rows = app_->ListModels();
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows)
      for (const ModelInfo& m : *rows)
        out.push_back(m.id);
    return out;
  };
  EXPECT_THAT(ids(), ElementsAre("aaaa"));
  // The ID has the same length as before, so the file size cannot give the change away.
  catalogue({entry("bbbb", "a.gguf")});
  EXPECT_THAT(ids(), ElementsAre("bbbb"));
  // Only a settled file has a stamp, and without one the catalogue is not kept. Waiting here makes
  // sure that the next calls do use the cache.
  ASSERT_TRUE(testutil::WaitFor([&] { return base::SettledStamp(path).has_value(); }));
  EXPECT_THAT(ids(), ElementsAre("bbbb"));  // read and kept
  EXPECT_THAT(ids(), ElementsAre("bbbb"));  // served again
  // This time a parsed catalogue is already kept, so a stale "bbbb" would show here.
  catalogue({entry("cccc", "a.gguf")});
  EXPECT_THAT(ids(), ElementsAre("cccc"));
  ASSERT_TRUE(testutil::WaitFor([&] { return base::SettledStamp(path).has_value(); }));
  EXPECT_THAT(ids(), ElementsAre("cccc"));
  fs::remove(path);
  // A deleted file has to give an error, even though its last content was cached a moment ago.
  EXPECT_FALSE(app_->ListModels());
}

TEST_F(Catalogue, UnsafeFileNamesAreRefused) {
  // Lies directly above the models folder, so both "../outside.gguf" and its absolute path would
  // reach it if a name were joined unchecked.
  auto outside = tmp_.Write("install/outside.gguf", "keep");
  tmp_.Write("install/models/sub/x.gguf", "keep");
  for (const std::string& bad :
       std::vector<std::string>{"../outside.gguf", outside.string(), "sub/x.gguf", "sub\\x.gguf", "..", "."}) {
    SCOPED_TRACE(bad);
    base::Json m = entry("m", "fine.gguf", url("/fine.gguf"));
    // The bad name sits in the second component. The valid fine.gguf comes first and would already
    // be gone if names were checked one by one while deleting.
    m.update({{"vae_file", bad}, {"vae_url", url("/vae")}});
    catalogue({m});
    have("fine.gguf");
    const std::string want = "ungueltiger Dateiname in models.json: " + base::Quote(bad);
    EXPECT_EQ(app_->DeleteModelFiles("m").error().message(), want);
    // Starting a download must refuse the entry with the same text as deleting does.
    EXPECT_EQ(app_->StartDownload("m").error().message(), want);
    EXPECT_TRUE(fs::exists(models() / "fine.gguf"));  // nothing deleted before the refusal
  }
  EXPECT_EQ(testutil::ReadAll(outside), "keep");
  EXPECT_TRUE(fs::exists(models() / "sub/x.gguf"));
  // The refusal has to come before any contact with the file host, although both components have
  // addresses.
  EXPECT_TRUE(srv_.Requests().empty());
  EXPECT_EQ(sink_.Events().size(), 0u);
}

TEST_F(Catalogue, TheBridgeCarriesTheRecords) {
  catalogue({entry("m", "m.gguf")});
  // Calls go by method name with a JSON array of arguments, so this covers the conversion of
  // records and errors besides the methods themselves.
  auto call = bridge::AppDispatch(*app_);
  auto rows = call("ListModels", base::Json::array());
  ASSERT_TRUE(rows) << rows.error().message();
  // A list with entries arrives as an array, where an empty one would be null.
  EXPECT_EQ((*rows)[0]["missingFiles"], base::Json({"m.gguf"}));
  // Errors must cross the bridge with their text unchanged.
  EXPECT_EQ(call("GetDownloadPlan", base::Json::array({"zz"})).error().message(), "Modell \"zz\" nicht in models.json");
  EXPECT_EQ(call("CancelDownload", base::Json::array({"m"})).error().message(), "kein aktiver Download fuer m");
}

}  // namespace
}  // namespace gui
