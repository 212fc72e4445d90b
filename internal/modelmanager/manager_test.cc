/*
 * Runs the Manager against real files in a temporary install folder and a local HTTP server. Tests
 * write the three configuration files, load a Manager from them, and then check its results, the
 * files on disk and the requests the server saw. The recorder and the log capture tell files that
 * were fetched from files that were already present. Configuration has to be written before
 * loading, since the Manager reads it at that point.
 */
#include "modelmanager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "http/testserver/testserver.h"
#include "testutil/testutil.h"

namespace modelmanager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Keeps the names in the order the downloads started; sizes and progress are ignored because the
// tests compare the sequence alone.
struct recorder : progress::Reporter {
  std::vector<std::string> starts;
  void Start(const std::string& name, int64_t) override { starts.push_back(name); }
  void Update(int64_t) override {}
  void Done(int64_t) override {}
};

// The memory limits rise from 5.5 to 7.5 to 11, so a detected card size falls between two entries
// and selects one of them. The cpu-only entry is needed by each test that leaves the active
// profile empty.
const char* kProfiles = R"({"profiles": [
  {"id": "cpu-only", "name": "CPU", "backend": "cpu", "max_model_size_gb": 8, "memory": {"ram_gb": 16}},
  {"id": "cuda-6gb", "name": "6", "backend": "cuda", "max_model_size_gb": 8, "memory": {"vram_gb": 5.5}},
  {"id": "cuda-8gb", "name": "8", "backend": "cuda", "max_model_size_gb": 8, "memory": {"vram_gb": 7.5}},
  {"id": "cuda-12gb", "name": "12", "backend": "cuda", "max_model_size_gb": 8, "memory": {"vram_gb": 11}}
]})";

// An install folder of its own with the three configuration files, its own
// per-user folders and no token from the environment.
class ManagerTest : public ::testing::Test {
 protected:
  // Declared first because the environment overrides below build their paths from it. Members are
  // constructed in this order and destroyed in reverse, so the folder also outlives them.
  testutil::TempDir root;
  testutil::ScopedEnv noToken{"HF_TOKEN", std::nullopt};
  testutil::ScopedEnv cache{"XDG_CACHE_HOME", (root / "cache").string()};
  testutil::ScopedEnv conf{"XDG_CONFIG_HOME", (root / "xdgconfig").string()};
  httptest::Server srv;
  std::shared_ptr<recorder> rec = std::make_shared<recorder>();
  testutil::LogCapture log;

  fs::path models() const { return root / "models"; }

  // An empty activeProfile is written as an empty string, which New treats as "cpu-only". Calling
  // this again replaces all three files, but a Manager that is already loaded keeps its old state.
  void writeConfig(const base::Json& modelList, const std::string& activeProfile = "",
                   const std::string& profiles = kProfiles) {
    base::Json cat = {{"models", modelList}};
    root.Write("config/models.json", cat.dump());
    base::Json settings = {{"models_dir", models().string()}, {"active_profile", activeProfile}};
    root.Write("config/settings.json", settings.dump());
    root.Write("config/profiles.json", profiles);
  }
  base::Result<Manager> load() {
    return Manager::New((root / "config/models.json").string(), (root / "config/settings.json").string(),
                        (root / "config/profiles.json").string());
  }
  // Installs the shared recorder in place of the silent default reporter, so each Manager loaded
  // this way adds its download starts to rec.
  Manager mustLoad() {
    auto m = load();
    if (!m) ADD_FAILURE() << m.error().message();
    m->WithProgress(rec);
    return std::move(*m);
  }
  // served makes the server answer path with a small body and gives its URL.
  std::string served(const std::string& path, const std::string& body = "weights") {
    srv.Handle(path, httptest::WithBody(body));
    return srv.URL(path);
  }
  // Gives the request paths in the order the server lists them, which lets a test check both which
  // files were asked for and their sequence.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests())
      out.push_back(r.Path);
    return out;
  }
};

// Takes the model by value and returns the extended copy, so it can wrap an entry inside a
// catalogue list. The presence of this object is what turns the licence gate on.
base::Json licensed(base::Json m) {
  m["license"] = {{"name", "Example Community License"},
                  {"url", "https://example.com/LICENSE"},
                  {"text", {{"de", "Bedingungen"}, {"en", "Terms"}}}};
  return m;
}

// The fields are set in a different order from the expected list, so the result has to come from
// the role table and not from the order of assignment.
TEST(ComponentsOf, FixedRoleOrder) {
  config::Model m;
  m.FileName = "main.gguf";
  m.HFUrl = "u1";
  m.UpscaleModelFile = "esrgan.pth";
  m.TokenizerFile = "tok.json";
  m.LLMVisionFile = "mmproj.gguf";
  m.T5XXLFile = "t5.gguf";
  m.ClipLFile = "clip.safetensors";
  m.LLMFile = "llm.gguf";
  m.TAEFile = "tae.bin";
  m.VAEFile = "vae.bin";
  m.VAEUrl = "u2";
  m.TAEUrl = "only an address";  // kept: the file key decides
  m.LLMUrl = "u5";
  m.AudioVAEFile = "";  // no file: not listed, whatever its address
  m.AudioVAEUrl = "u4";
  std::vector<std::string> got;
  // Role, file and address are joined into one string per component, so a swapped pair in the
  // table shows up as well as a wrong order. A missing address leaves nothing after the "@".
  for (const auto& c : componentsOf(m))
    got.push_back(c.role + "=" + c.fileName + "@" + c.url);
  EXPECT_THAT(got,
              ElementsAre("diffusion model=main.gguf@u1", "VAE=vae.bin@u2", "TAE=tae.bin@only an address",
                          "LLM=llm.gguf@u5", "CLIP-L text encoder=clip.safetensors@", "T5-XXL text encoder=t5.gguf@",
                          "LLM vision projection=mmproj.gguf@", "tokenizer=tok.json@", "ESRGAN upscaler=esrgan.pth@"));
}

// The two loads cover both branches of the choice: an empty setting falls back to "cpu-only", and
// a filled one is looked up as it stands.
TEST_F(ManagerTest, NewChoosesTheActiveProfile) {
  writeConfig(base::Json::array({{{"id", "a"}, {"file_name", "a.gguf"}}}));
  EXPECT_EQ(mustLoad().Profile().ID, "cpu-only");
  writeConfig(base::Json::array({{{"id", "a"}, {"file_name", "a.gguf"}}}), "cuda-8gb");
  EXPECT_EQ(mustLoad().Profile().ID, "cuda-8gb");
}

TEST_F(ManagerTest, NewFailures) {
  // Leaves out the fallback profile, so an empty active_profile leads to a failed lookup of
  // "cpu-only" and not to some other entry.
  const char* noCPU = R"({"profiles": [{"id": "cuda-6gb", "name": "6", "backend": "cuda", "max_model_size_gb": 8}]})";
  struct {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"no cpu-only fallback",
       [&] {
         writeConfig(base::Json::array({{{"id", "a"}, {"file_name", "a"}}}), "", noCPU);
       },
       "modelmanager: profile \"cpu-only\" not found in config/profiles.json"},
      {"unknown active profile",
       [&] {
         writeConfig(base::Json::array({{{"id", "a"}, {"file_name", "a"}}}), "nope");
       },
       "modelmanager: profile \"nope\" not found in config/profiles.json"},
      {"broken catalogue",
       [&] {
         writeConfig(base::Json::array());
         root.Write("config/models.json", "{");
       },
       "modelmanager: parsing models config"},
      {"missing settings",
       [&] {
         writeConfig(base::Json::array());
         fs::remove(root / "config/settings.json");
       },
       "modelmanager: reading settings"},
  };
  // Each setup writes a full configuration before it breaks one part, so a failure cannot carry
  // over from the case before it.
  for (const auto& c : cases) {
    c.setup();
    auto m = load();
    ASSERT_FALSE(m) << c.name;
    // Only the start is compared, because for the parse and read failures more detail may follow
    // the fixed prefix.
    EXPECT_THAT(m.error().message(), StartsWith(c.want)) << c.name;
  }
}

TEST_F(ManagerTest, FindAndLists) {
  writeConfig(base::Json::array({{{"id", "a"}, {"file_name", "a"}, {"enabled", true}},
                                 {{"id", "b"}, {"file_name", "b"}},
                                 {{"id", "c"}, {"file_name", "c"}, {"enabled", true}}}));
  // "b" has no enabled key and is expected to count as disabled: Find and All still give it, while
  // Enabled leaves it out.
  Manager m = mustLoad();
  ASSERT_TRUE(m.Find("b"));
  EXPECT_EQ((*m.Find("b"))->FileName, "b");  // disabled models are found too
  // Ids are case-sensitive, so "B" does not match "b".
  auto upper = m.Find("B");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "model \"B\" not found in config");
  auto dl = m.Download("nope");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().message(), "model \"nope\" not found in config");
  std::vector<std::string> all, enabled;
  for (const auto* x : m.All())
    all.push_back(x->ID);
  for (const auto* x : m.Enabled())
    enabled.push_back(x->ID);
  EXPECT_THAT(all, ElementsAre("a", "b", "c"));
  EXPECT_THAT(enabled, ElementsAre("a", "c"));
}

TEST_F(ManagerTest, SetProfile) {
  writeConfig(base::Json::array({{{"id", "a"}, {"file_name", "a"}}}));
  Manager m = mustLoad();
  ASSERT_TRUE(m.SetProfile("cuda-12gb"));
  EXPECT_EQ(m.Profile().ID, "cuda-12gb");
  // The failed switch comes after a successful one, so the last check can tell "left as it was"
  // from "reset to the default", which would be "cpu-only".
  auto st = m.SetProfile("gpu-99");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "profile \"gpu-99\" not found in config/profiles.json");
  EXPECT_EQ(m.Profile().ID, "cuda-12gb");
}

TEST_F(ManagerTest, SetProfileAutoFollowsTheHardware) {
  const char* cudaOnly = R"({"profiles": [
    {"id": "cuda-6gb", "name": "6", "backend": "cuda", "max_model_size_gb": 8, "memory": {"vram_gb": 5.5}},
    {"id": "cuda-8gb", "name": "8", "backend": "cuda", "max_model_size_gb": 8, "memory": {"vram_gb": 7.5}}]})";
  testutil::TempDir bin;
  // Reports two cards, 8192 and 4096 MiB. The expected cuda-8gb fits the larger card, as 8 GiB is
  // above 7.5 and below 11. Adding both would give 12 GiB and reach cuda-12gb, while the smaller
  // card alone would miss even the 5.5 limit.
  bin.Write("nvidia-smi", "#!/bin/sh\necho 8192\necho 4096\n");
  // Without the execute bit the script could not be started as a program.
  fs::permissions(bin / "nvidia-smi", fs::perms(0755));
  testutil::TempDir noEngine;
  struct {
    const char* name;
    bool gpu;
    const char* profiles;
    const char* active;
    std::string want;
    std::string after;
  } cases[] = {
      {"8 GiB card", true, kProfiles, "", "cuda-8gb", "cuda-8gb"},
      {"no GPU", false, kProfiles, "cuda-6gb", "cpu-only", "cpu-only"},
      {"no profile for the backend", false, cudaOnly, "cuda-8gb", "", "cuda-8gb"},
  };
  for (const auto& c : cases) {
    // Replaces PATH completely, so a real nvidia-smi on the test machine cannot influence the
    // result.
    testutil::ScopedEnv path("PATH", c.gpu ? bin.path().string() : noEngine.path().string());
    writeConfig(base::Json::array({{{"id", "a"}, {"file_name", "a"}}}), c.active, c.profiles);
    Manager m = mustLoad();
    EXPECT_EQ(m.SetProfileAuto(noEngine.path().string()), c.want) << c.name;
    EXPECT_EQ(m.Profile().ID, c.after) << c.name;
  }
}

// The catalogue keys stand in another order than the roles: the upscaler comes second here but is
// fetched last. CLIP-L and T5-XXL share te.gguf, so the first of these roles fetches it and the
// second finds it present.
TEST_F(ManagerTest, DownloadsMissingFilesInRoleOrder) {
  writeConfig(base::Json::array({{{"id", "m"},
                                  {"file_name", "main.gguf"},
                                  {"hf_url", served("/main")},
                                  {"upscale_model_file", "esrgan.pth"},
                                  {"upscale_model_url", served("/esrgan")},
                                  {"t5xxl_file", "te.gguf"},
                                  {"t5xxl_url", served("/te")},
                                  {"clip_l_file", "te.gguf"},  // the same file in two roles
                                  {"clip_l_url", served("/te")},
                                  {"vae_file", "vae.bin"},
                                  {"vae_url", served("/vae")},
                                  {"llm_file", "present.gguf"}}}));
  fs::create_directories(models());
  root.Write("models/present.gguf", "already here");  // no address needed for a present file
  Manager m = mustLoad();
  auto st = m.Download("m");
  ASSERT_TRUE(st) << st.error().message();
  // "/te" appears once although two roles name it, and present.gguf causes no request.
  EXPECT_THAT(paths(), ElementsAre("/main", "/vae", "/te", "/esrgan"));
  EXPECT_THAT(rec->starts, ElementsAre("main.gguf", "vae.bin", "te.gguf", "esrgan.pth"));
  // Exactly one line for te.gguf means that its second role passed through the downloader and
  // found the file in place.
  EXPECT_EQ(log.Count("already present: " + (models() / "te.gguf").string()), 1u);
  EXPECT_EQ(log.Count("already present: " + (models() / "present.gguf").string()), 1u);
  for (const char* f : {"main.gguf", "vae.bin", "te.gguf", "esrgan.pth"})
    EXPECT_TRUE(fs::exists(models() / f)) << f;
}

TEST_F(ManagerTest, FirstFailureStopsTheWalk) {
  srv.Handle("/vae", httptest::WithStatus(404));
  // The second model reuses main.gguf, which the first download leaves in place. Its walk
  // therefore passes the diffusion model and fails at the VAE, which has no address.
  writeConfig(base::Json::array({{{"id", "m"},
                                  {"file_name", "main.gguf"},
                                  {"hf_url", served("/main")},
                                  {"vae_file", "vae.bin"},
                                  {"vae_url", srv.URL("/vae")},
                                  {"llm_file", "llm.gguf"},
                                  {"llm_url", served("/llm")}},
                                 {{"id", "noaddr"}, {"file_name", "main.gguf"}, {"vae_file", "lost.bin"}},
                                 {{"id", "unsafe"}, {"file_name", "../escape.gguf"}, {"hf_url", served("/x")}}}));
  Manager m = mustLoad();
  auto st = m.Download("m");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "downloading VAE (vae.bin): unerwarteter HTTP-Status 404 für " + srv.URL("/vae"));
  // The LLM follows the VAE in role order, so a missing "/llm" request shows that the walk ended
  // at the 404.
  EXPECT_THAT(paths(), ElementsAre("/main", "/vae"));
  EXPECT_TRUE(fs::exists(models() / "main.gguf"));  // what arrived before stays

  auto noAddr = m.Download("noaddr");
  ASSERT_FALSE(noAddr);
  EXPECT_EQ(noAddr.error().message(),
            "downloading VAE (lost.bin): model file \"lost.bin\" not found and no download URL configured");

  auto unsafe = m.Download("unsafe");
  ASSERT_FALSE(unsafe);
  EXPECT_THAT(unsafe.error().message(), StartsWith("downloading diffusion model (../escape.gguf): unsafe file name"));
  // The list is unchanged since the first download: neither the missing address nor the refused
  // file name led to a request.
  EXPECT_THAT(paths(), ElementsAre("/main", "/vae"));
}

TEST_F(ManagerTest, FileInAnotherSearchFolderIsLeftAlone) {
  writeConfig(base::Json::array({licensed({{"id", "m"}, {"file_name", "shared.gguf"}, {"hf_url", served("/m")}})}));
  // XDG_CACHE_HOME points at this cache folder, which makes the path one of the searched folders.
  // The model has licence terms and no consent is given, so success depends on the skip coming
  // before the gate.
  root.Write("cache/VelkSd/models/shared.gguf", "elsewhere");
  Manager m = mustLoad();
  ASSERT_TRUE(m.Download("m"));  // neither gated, downloaded nor logged
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_FALSE(fs::exists(models() / "shared.gguf"));
  EXPECT_EQ(log.Count("already present"), 0u);
}

TEST_F(ManagerTest, ModelsDirIsReadAtEachDownload) {
  writeConfig(base::Json::array({{{"id", "m"}, {"file_name", "a.gguf"}, {"hf_url", served("/a")}}}));
  Manager m = mustLoad();
  // Changed after loading, as a command-line override would do it. The test does not create the
  // folder itself, so finding the file there also shows that the download made it.
  m.Settings().ModelsDir = (root / "flag-dir").string();
  ASSERT_TRUE(m.Download("m"));
  EXPECT_TRUE(fs::exists(root / "flag-dir" / "a.gguf"));
}

// Varies the main file and the consent while vae.bin is always present and has no address. The
// gate therefore turns on main.gguf alone: missing or empty it needs consent, filled it does not.
TEST_F(ManagerTest, LicenceGate) {
  struct {
    const char* name;
    bool mainPresent;
    bool mainEmpty;
    bool accept;
    bool refused;
  } cases[] = {
      {"all present, no consent needed", true, false, false, false},
      {"one missing, no consent", false, false, false, true},
      {"empty file counts as missing", true, true, false, true},
      {"consent given", false, false, true, false},
      {"consent given, empty file fetched again", true, true, true, false},
  };
  for (const auto& c : cases) {
    // A fresh folder and server per case keep files and requests of earlier cases out of the
    // checks, above all the one for no requests at the end.
    testutil::TempDir dir;
    httptest::Server s;
    s.Handle("/main", httptest::WithBody("weights"));
    writeConfig(base::Json::array({licensed(
        {{"id", "gated"}, {"file_name", "main.gguf"}, {"hf_url", s.URL("/main")}, {"vae_file", "vae.bin"}})}));
    Manager m = mustLoad();
    m.Settings().ModelsDir = dir.path().string();
    dir.Write("vae.bin", "present");
    if (c.mainPresent) dir.Write("main.gguf", c.mainEmpty ? "" : "weights");
    if (c.accept) m.AcceptLicense();
    auto st = m.Download("gated");
    if (!c.refused) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      // Holds for both ways to succeed: the file that was already there and the one fetched in
      // place of a missing or empty file.
      EXPECT_EQ(testutil::ReadAll(dir / "main.gguf"), "weights") << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "gated requires accepting the Example Community License") << c.name;
    // Wrapping once more shows that the detail is still found after a caller has added context of
    // its own.
    const LicenseError* le = base::Wrap(st.error(), "context").As<LicenseError>();
    ASSERT_NE(le, nullptr) << c.name;
    EXPECT_EQ(le->Model, "gated");
    EXPECT_EQ(le->License.URL, "https://example.com/LICENSE");
    EXPECT_EQ(le->License.Text.at("en"), "Terms");
    // The gate returns before the downloader is called, so a refusal must leave the server without
    // a single request.
    EXPECT_TRUE(s.Requests().empty()) << c.name << ": nothing may be fetched without consent";
  }
}

}  // namespace
}  // namespace modelmanager
