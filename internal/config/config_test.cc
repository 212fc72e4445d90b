/*
 * Checks how settings, models and profiles are loaded, overlaid and validated, and where writable
 * data goes. Most tests write small files into a temporary folder laid out like an install, with
 * the shipped file in install/config and the user's file one level up, then load the shipped path
 * and compare values, error texts or captured log lines. The fixture controls the process-wide
 * state the loaders depend on: environment variables, the default secret store and the log sink.
 * Many checks compare exact wording, so a changed message needs a changed test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "config/models.h"
#include "config/paths.h"
#include "config/settings.h"
#include "platform/secrets.h"
#include "testutil/testutil.h"

namespace config {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Each test gets its own cache folder and no leftover variables, so the
// per-user folder and token sources are under the test's control.
class ConfigTest : public ::testing::Test {
 protected:
  // The store is shared with the fixture, so a token a test puts into secrets_ is the one the
  // loaders find.
  void SetUp() override { platform::SetDefaultSecretStore(secrets_); }
  void TearDown() override {
    platform::SetDefaultSecretStore(nullptr);
    // The sink set by captureLog holds a pointer to this fixture, so it has to go before the
    // fixture is destroyed.
    base::SetLogSink({});
  }
  std::vector<std::string> captureLog() {
    // Lines are appended to log_ and not cleared here; a test that captures more than once clears
    // log_ itself.
    base::SetLogSink([this](std::string_view s) { log_.emplace_back(s); });
    return {};
  }
  // Must stay declared before cache_, whose initializer reads its path; members are built in
  // declaration order.
  TempDir tmp_;
  ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_.path() / "cache").string()};
  ScopedEnv token_{"HF_TOKEN", std::nullopt};
  ScopedEnv pf1_{"ProgramFiles", std::nullopt};
  ScopedEnv pf2_{"ProgramFiles(x86)", std::nullopt};
  ScopedEnv pf3_{"ProgramW6432", std::nullopt};
  std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
  std::vector<std::string> log_;
};

// Sets just the two fields whose absence ValidateModels is expected to report.
Model mkModel(const std::string& id, const std::string& file) {
  Model m;
  m.ID = id;
  m.FileName = file;
  return m;
}

Profile mkProfile(const std::string& id, const std::string& backend, double maxGB) {
  Profile p;
  p.ID = id;
  p.Backend = backend;
  p.MaxModelSizeGB = maxGB;
  return p;
}

// Holds a value for each key the overlay tests compare, so a result shows whether it came from
// here or from the user's file.
constexpr const char* kShippedSettings = R"({
  "output_dir": "output", "log_level": "info", "models_dir": "models",
  "sd_binary_path": "bin/sd-cli", "active_profile": "", "default_mode": "server",
  "server_url": "http://127.0.0.1:18080", "hf_token": "shipped-token"
})";

// A key in the user's file replaces the shipped one and other keys keep their shipped value. A
// file that cannot be used is dropped as a whole with one log line, and loading still succeeds.
TEST_F(ConfigTest, SettingsOverlayKeyByKey) {
  auto shipped = tmp_.Write("install/config/settings.json", kShippedSettings);
  struct Case {
    const char* name;
    const char* user;  // nullptr: no per-user file
    std::string output, profile, mode;
    // True when the user's file has to be refused and reported.
    bool logged;
  } cases[] = {
      {"no user file", nullptr, "output", "", "server", false},
      {"one key", R"({"active_profile":"cuda-8gb"})", "output", "cuda-8gb", "server", false},
      {"empty text wins", R"({"output_dir":""})", "", "", "server", false},
      {"case-insensitive key", R"({"Default_Mode":"cli"})", "output", "", "cli", false},
      {"broken json", R"({"active_profile": )", "output", "", "server", true},
      {"wrong type", R"({"active_profile":"x","show_all_models":"yes"})", "output", "", "server", true},
  };
  for (const auto& c : cases) {
    log_.clear();
    captureLog();
    // Removes the file of the case before, which would otherwise still apply to a case without
    // one.
    std::filesystem::remove(tmp_.path() / "install/settings.json");
    if (c.user) tmp_.Write("install/settings.json", c.user);
    auto s = LoadSettings(shipped.string());
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->OutputDir, c.output) << c.name;
    EXPECT_EQ(s->ActiveProfile, c.profile) << c.name;
    EXPECT_EQ(s->DefaultMode, c.mode) << c.name;
    // No case sets this key, so the shipped value has to survive each overlay, good or broken.
    EXPECT_EQ(s->ModelsDir, "models") << c.name;
    // ASSERT stops here on a wrong count, so log_[0] below is not read from an empty vector.
    ASSERT_EQ(log_.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      EXPECT_NE(log_[0].find("user settings unreadable, shipped defaults apply: " +
                             (tmp_.path() / "install/settings.json").string() + ": "),
                std::string::npos)
          << log_[0];
    }
  }
}

// The overlay applies only when the shipped file sits in a folder named exactly "config". A
// different case, another name or the install folder itself must give no user path and leave the
// shipped profile.
TEST_F(ConfigTest, NoOverlayOutsideConfigFolder) {
  for (const char* folder : {"install/Config", "install/conf", "install"}) {
    auto shipped = tmp_.Write(std::string(folder) + "/settings.json", kShippedSettings);
    // Puts a tempting user file one level up, where the overlay would look. For "install" that is
    // the temporary folder itself.
    tmp_.Write(std::string(folder) + "/../settings.json", R"({"active_profile":"user"})");
    auto s = LoadSettings(shipped.string());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ActiveProfile, "") << folder;
    EXPECT_EQ(userSettingsPathFor(shipped.string()), "") << folder;
  }
}

// Sources are added from weakest to strongest: shipped file, user's file, secret store,
// environment. The weaker ones stay in place, so each step shows that the new one wins over them.
TEST_F(ConfigTest, TokenPrecedence) {
  auto shipped = tmp_.Write("install/config/settings.json", kShippedSettings);
  tmp_.Write("install/settings.json", R"({"hf_token":"user-token"})");
  EXPECT_EQ(LoadSettings(shipped.string())->HFToken, "user-token");
  ASSERT_TRUE(secrets_->Set(platform::kSecretHFToken, "stored-token"));
  EXPECT_EQ(LoadSettings(shipped.string())->HFToken, "stored-token");
  {
    // A variable that is set but empty counts as not set, so the stored token still applies. The
    // braces limit it to this one check.
    ScopedEnv empty("HF_TOKEN", "");
    EXPECT_EQ(LoadSettings(shipped.string())->HFToken, "stored-token");
  }
  ScopedEnv env("HF_TOKEN", "env-token");
  EXPECT_EQ(LoadSettings(shipped.string())->HFToken, "env-token");
}

TEST_F(ConfigTest, BrokenUserFileNeverShowsToken) {
  auto shipped = tmp_.Write("install/config/settings.json", kShippedSettings);
  // The value lacks its opening quote, so the parse error falls right on the token, where a
  // message quoting the input would reveal it.
  tmp_.Write("install/settings.json", R"({"hf_token": hf_live_secret_value})");
  captureLog();
  ASSERT_TRUE(LoadSettings(shipped.string()));
  // One line must have been logged; without it the search below would prove nothing.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].find("hf_live_secret_value"), std::string::npos) << log_[0];
}

TEST_F(ConfigTest, BadShippedFilesGiveClearErrors) {
  struct Case {
    const char* content;
    const char* prefix;
  } cases[] = {
      {R"({"models": [ {"id": "a")", "parsing models config: invalid JSON"},
      {"{\"models\": [{\"id\": \"\xff\xfe\"}]}", "parsing models config: invalid JSON"},
      {R"({"models": {"id": "a"}})",
       "parsing models config: json: cannot unmarshal object into field ModelsConfig.models of type array"},
      {R"({"models": [{"id": "a", "file_name": "f", "enabled": "yes"}]})",
       "parsing models config: json: cannot unmarshal string"},
      {"", "parsing models config: invalid JSON"},
  };
  for (const auto& c : cases) {
    auto p = tmp_.Write("m/models.json", c.content);
    auto r = LoadModels(p.string());
    ASSERT_FALSE(r) << c.content;
    // The message names the file, then the cause.
    std::string want = std::string(c.prefix).replace(0, 22, "parsing models config: " + p.string() + ":");
    // rfind with position 0 is a prefix test, so the detail after the cause may vary.
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
  }
  // The brackets balance, so the nesting is well-formed; the loader has to return an error for it
  // and not run out of stack.
  std::string deep = "{\"models\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto p = tmp_.Write("m/models.json", deep);
  EXPECT_FALSE(LoadModels(p.string()));
  auto missing = LoadModels((tmp_.path() / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("reading models config: open ", 0), 0u);
  EXPECT_FALSE(LoadSettings((tmp_.path() / "none.json").string()));
  auto badSettings = tmp_.Write("s/settings.json", "[1,2]");
  EXPECT_EQ(LoadSettings(badSettings.string()).error().message(),
            "parsing settings: " + badSettings.string() + ": json: cannot unmarshal array into value of type Settings");
}

// Problems are gathered, not cut off at the first, and indexes count from 0. The id follows in
// brackets only where there is one.
TEST_F(ConfigTest, ValidateModelsListsEveryProblem) {
  ModelsConfig cfg;
  cfg.Models = {mkModel("", "a"), mkModel("", "b"), mkModel("x", "")};
  EXPECT_EQ(ValidateModels(cfg).error().message(),
            "models.json validation failed:\n  models[0]: id is required\n  models[1]: id is required\n"
            "  models[2] (x): file_name is required");
  // The first "d" is accepted and each later one is reported, so three equal ids give two lines.
  cfg.Models = {mkModel("d", "a"), mkModel("d", "a"), mkModel("d", "a")};
  EXPECT_EQ(ValidateModels(cfg).error().message(),
            "models.json validation failed:\n  models[1]: duplicate id d\n  models[2]: duplicate id d");
  EXPECT_TRUE(ValidateModels(ModelsConfig{}));
}

TEST_F(ConfigTest, ValidateProfilesTexts) {
  ProfilesConfig cfg;
  // One record can give two lines: the third has an unknown backend and a size of 0. "CUDA" fails
  // because backends are matched with their case, and the repeated "b" still has its size checked.
  cfg.Profiles = {mkProfile("", "cpu", 1), mkProfile("a", "", 1), mkProfile("b", "CUDA", 0), mkProfile("b", "cpu", -1)};
  EXPECT_EQ(ValidateProfiles(cfg).error().message(),
            "profiles.json validation failed:\n"
            "  profiles[0]: id is required\n"
            "  profiles[1] (a): backend is required\n"
            "  profiles[2] (b): unknown backend \"CUDA\" (want metal, cuda, vulkan, cpu)\n"
            "  profiles[2] (b): max_model_size_gb must be > 0\n"
            "  profiles[3]: duplicate id b\n"
            "  profiles[3] (b): max_model_size_gb must be > 0");
}

// Covers the merge and then the two ways a user's file can be bad, which end differently: readable
// but invalid profiles fail the load, while unreadable JSON is logged and ignored.
TEST_F(ConfigTest, ProfileMergeOrder) {
  auto shipped = tmp_.Write("install/config/profiles.json", R"({"profiles":[
    {"id":"cpu-only","name":"CPU","backend":"cpu","build_flags":[],"memory":{"ram_gb":16},"vae_tiling":true,"max_model_size_gb":8},
    {"id":"cuda-8gb","name":"8","backend":"cuda","build_flags":[],"memory":{"vram_gb":7.5},"vae_tiling":true,"max_model_size_gb":14}]})");
  tmp_.Write("install/profiles.json", R"({"profiles":[
    {"id":"new","name":"N1","backend":"vulkan","build_flags":[],"memory":{},"vae_tiling":false,"max_model_size_gb":4},
    {"id":"cpu-only","name":"Mine","backend":"cpu","build_flags":[],"memory":{},"vae_tiling":false,"max_model_size_gb":2},
    {"id":"new","name":"N2","backend":"vulkan","build_flags":[],"memory":{},"vae_tiling":false,"max_model_size_gb":4}]})");
  auto p = LoadProfiles(shipped.string());
  ASSERT_TRUE(p) << p.error().message();
  // Two shipped and three user entries make three: "cpu-only" is replaced in its place, "new" goes
  // to the end, and of its two entries the later one wins.
  ASSERT_EQ(p->Profiles.size(), 3u);
  EXPECT_EQ(p->Profiles[0].Name, "Mine");
  EXPECT_EQ(p->Profiles[1].ID, "cuda-8gb");
  EXPECT_EQ(p->Profiles[2].Name, "N2");
  EXPECT_EQ((*FindProfile(*p, "cuda-8gb"))->Memory.VRAMGB, 7.5);
  // Lookup by id is case-sensitive.
  EXPECT_EQ(FindProfile(*p, "CPU-ONLY").error().message(), "profile \"CPU-ONLY\" not found in config/profiles.json");

  tmp_.Write("install/profiles.json", R"({"profiles":[{"id":"x","backend":"gpu","max_model_size_gb":1}]})");
  auto bad = LoadProfiles(shipped.string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unknown backend \"gpu\""), std::string::npos);

  // Capture starts only now, so the count of one below belongs to the load of the unreadable file
  // alone.
  captureLog();
  tmp_.Write("install/profiles.json", "not json");
  auto ignored = LoadProfiles(shipped.string());
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->Profiles.size(), 2u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("user profiles unreadable, shipped defaults apply: "), std::string::npos);
}

// Loads the real files of the source tree, so an edit there that breaks parsing or validation
// fails here, as does removing the "cpu-only" profile.
TEST_F(ConfigTest, ShippedCatalogueLoads) {
  auto root = testutil::SourceDir() / "config";
  auto models = LoadModels((root / "models.json").string());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_FALSE(models->Models.empty());
  for (const Model& m : models->Models)
    EXPECT_GT(m.TileSize(), 0);
  auto profiles = LoadProfiles((root / "profiles.json").string());
  ASSERT_TRUE(profiles) << profiles.error().message();
  EXPECT_TRUE(FindProfile(*profiles, "cpu-only"));
  auto settings = LoadSettings((root / "settings.json").string());
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->SDBinaryPath, "bin/sd-cli");
}

TEST(ModelRecord, AnEmptyQualityTableIsKeptApartFromNone) {
  // {} means that no word has steps of its own; only a missing table (or
  // null) leaves the built-in one in force.
  struct Case {
    const char* json;
    // nullopt stands for no table, an empty map for a table without entries; the optional's
    // comparison keeps them apart.
    std::optional<std::map<std::string, long long>> want;
    const char* written;  // quality_steps as ToJSON writes it, "" when left out
  } cases[] = {
      {R"({"id":"a"})", std::nullopt, ""},
      {R"({"id":"a","quality_steps":null})", std::nullopt, ""},
      {R"({"id":"a","quality_steps":{}})", std::map<std::string, long long>{}, "{}"},
      {R"({"id":"a","quality_steps":{"hd":30}})", std::map<std::string, long long>{{"hd", 30}}, R"({"hd":30})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Model m;
    ASSERT_TRUE(base::DecodeRecord(std::string_view(c.json), m, "Model").has_value());
    EXPECT_EQ(m.QualitySteps, c.want);
    base::Json j = ToJSON(m);
    // An empty result means the key was left out, which differs from "{}" for a table written
    // without entries.
    EXPECT_EQ(j.contains("quality_steps") ? base::WriteJSON(j["quality_steps"]) : "", c.written);
  }
}

TEST_F(ConfigTest, DataDirChoice) {
  auto install = tmp_.path() / "tool";
  std::filesystem::create_directories(install);
  // The fixture points XDG_CACHE_HOME at this cache folder, which makes it the expected per-user
  // location.
  auto user = tmp_.path() / "cache" / "VelkSd";
  EXPECT_EQ(DataDir(install), install);
  EXPECT_EQ(UserSettingsPath(install), install / "settings.json");
  // /proc refuses new files even for root: an unwritable install.
  EXPECT_EQ(DataDir("/proc"), user);
  {
    // The install folder is still writable, as the first check showed, so only the ProgramFiles
    // match can move the data. The value's closing slash must not spoil the match.
    ScopedEnv pf("ProgramFiles", tmp_.path().string() + "/");
    EXPECT_EQ(DataDir(install), user);
  }
  {
    // "/to" is a textual prefix of "/tool" but not a parent folder of it.
    ScopedEnv pf("ProgramFiles", tmp_.path().string() + "/to");
    EXPECT_EQ(DataDir(install), install);  // a separator must follow the prefix
  }
  // Nothing is left behind by the probe.
  EXPECT_TRUE(std::filesystem::is_empty(install));
}

// Windows paths are matched as text, ignoring case, with the folder itself included and "Program
// FilesX" left out. The ".app" part of a bundle path is matched with its case, so "Tool.APP" does
// not count.
TEST_F(ConfigTest, ManagedAndBundleRules) {
  ScopedEnv pf("ProgramFiles", "C:\\Program Files");
  struct Case {
    const char* dir;
    bool managed;
  } cases[] = {
      {"C:\\Program Files\\VelkSd", true}, {"c:\\program files", true},          {"C:\\Program Files\\", true},
      {"C:\\Program FilesX\\Tool", false}, {"/opt/Tool.app/Contents/bin", true}, {"/opt/Tool.APP/bin", false},
      {"/home/u/velksd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isManagedInstallDir(c.dir), c.managed) << c.dir;
}

TEST_F(ConfigTest, RedirectWritablePaths) {
  auto user = (tmp_.path() / "cache" / "VelkSd").string();
  struct Case {
    std::string models, output, wantModels, wantOutput;
  } cases[] = {
      {"data/models", "output", user + "/models", user + "/output"},
      {"/abs/models", "", "/abs/models", ""},
      {".", "..", user + "/models", user + "/output"},
  };
  auto old = std::filesystem::current_path();
  // Files cannot be created in /proc, which makes the working folder unwritable and triggers the
  // redirect.
  std::filesystem::current_path("/proc");
  for (const auto& c : cases) {
    Settings s;
    s.ModelsDir = c.models;
    s.OutputDir = c.output;
    RedirectWritablePaths(s);
    // EXPECT and not ASSERT: an early return would skip the restore below and leave later tests
    // running in /proc.
    EXPECT_EQ(s.ModelsDir, c.wantModels);
    EXPECT_EQ(s.OutputDir, c.wantOutput);
  }
  std::filesystem::current_path(old);
  Settings stay;
  stay.ModelsDir = "models";
  RedirectWritablePaths(stay);  // a writable working folder moves nothing
  EXPECT_EQ(stay.ModelsDir, "models");
}

TEST_F(ConfigTest, ModelSearch) {
  auto models = tmp_.path() / "models";
  auto userModels = tmp_.path() / "cache" / "VelkSd" / "models";
  auto dirs = ModelSearchDirs(models);
  // Other folders may lie between the two ends, so just the first and last are pinned.
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs.front(), models);
  EXPECT_EQ(dirs.back(), userModels);
  // Listed once when the models folder is the per-user one, case aside.
  std::string upper = userModels.string();
  // Overwrites the last 6 characters, "models", to get the same path in another case.
  upper.replace(upper.size() - 6, 6, "MODELS");
  auto once = ModelSearchDirs(upper);
  EXPECT_EQ(std::count_if(once.begin(), once.end(), [&](auto& d) { return samePath(d.string(), userModels.string()); }),
            1);

  tmp_.Write("cache/VelkSd/models/only-user.gguf", "x");
  EXPECT_EQ(FindModelFile(models, "only-user.gguf"), userModels / "only-user.gguf");
  // A file found nowhere yields its path in the models folder, not an empty one; empty is kept for
  // refused names.
  EXPECT_EQ(FindModelFile(models, "nowhere.gguf"), models / "nowhere.gguf");
  // Also creates the models folder, which the symlinks below need.
  tmp_.Write("models/sub/a.gguf", "x");
  EXPECT_EQ(FindModelFile(models, "sub/a.gguf"), models / "sub" / "a.gguf");
  // "../models/sub/a.gguf" leads to a file that exists, so it has to be refused for its form and
  // not for being absent.
  for (const char* bad : {"/etc/passwd", "../models/sub/a.gguf", "x/../../y"}) {
    EXPECT_EQ(FindModelFile(models, bad), std::filesystem::path()) << bad;
  }
  // A symlink counts by its target: a dangling one is passed over for the
  // file in the next folder.
  std::filesystem::create_symlink(tmp_.path() / "gone.gguf", models / "only-user.gguf");
  EXPECT_EQ(FindModelFile(models, "only-user.gguf"), userModels / "only-user.gguf");
  std::filesystem::create_symlink(userModels / "only-user.gguf", models / "linked.gguf");
  // The result is the path of the link, not of its target.
  EXPECT_EQ(FindModelFile(models, "linked.gguf"), models / "linked.gguf");
}

// Both functions get the raw text. Port 0 means none usable: absent, above 65535 as in 70000, or
// followed by a path. A lone closing slash is accepted.
TEST(ServerURL, NormalizeAndPort) {
  struct Case {
    const char* in;
    const char* norm;
    int port;
  } cases[] = {
      {"18080", "http://localhost:18080", 18080},
      {" 127.0.0.1:18080 ", "http://127.0.0.1:18080", 18080},
      {"https://host:9000", "https://host:9000", 9000},
      {"HTTP://host:1", "http://HTTP://host:1", 1},
      {"http://127.0.0.1:18080/", "http://127.0.0.1:18080/", 18080},
      {"http://host", "http://host", 0},
      {"http://host:70000", "http://host:70000", 0},
      {"http://host:8080/v1", "http://host:8080/v1", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeServerURL(c.in), c.norm) << c.in;
    EXPECT_EQ(ServerPortOf(c.in), c.port) << c.in;
  }
}

// Variables already set win over the file, but one that is set and empty is filled from it. Blanks
// around the equals sign, the carriage return and nested quotes are stripped, and a line without
// an equals sign is skipped.
TEST_F(ConfigTest, DotEnv) {
  ScopedEnv a("VELK_T_FFMPEG", std::nullopt);
  ScopedEnv b("VELK_T_SET", "before");
  ScopedEnv c("VELK_T_EMPTY", "");
  ScopedEnv d("VELK_T_AFTER", std::nullopt);
  auto env = tmp_.Write(".env",
                        "# comment\n"
                        "VELK_T_FFMPEG = 'C:/tools/ff mpeg/ffmpeg.exe'\r\n"
                        "no equals here\n"
                        "VELK_T_SET=from-file\n"
                        "VELK_T_EMPTY=\"'mixed'\"\n");
  ASSERT_TRUE(LoadDotEnv(env));
  EXPECT_STREQ(getenv("VELK_T_FFMPEG"), "C:/tools/ff mpeg/ffmpeg.exe");
  EXPECT_STREQ(getenv("VELK_T_SET"), "before");
  EXPECT_STREQ(getenv("VELK_T_EMPTY"), "mixed");

  // The second line has an empty name. Loading stops there: the variable before it stays set and
  // the one after it is not set.
  auto bad = tmp_.Write("bad.env", "VELK_T_AFTER=1\n=oops\nVELK_T_NEVER=1\n");
  auto st = LoadDotEnv(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("setting : ", 0), 0u);
  EXPECT_STREQ(getenv("VELK_T_AFTER"), "1");
  EXPECT_EQ(getenv("VELK_T_NEVER"), nullptr);

  // A missing file is no error.
  EXPECT_TRUE(LoadDotEnv(tmp_.path() / "missing.env"));
  // A line of 70013 bytes has to be refused, not cut short.
  auto longLine = tmp_.Write("long.env", "VELK_T_NEVER=" + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(LoadDotEnv(longLine));
}

}  // namespace
}  // namespace config
