/*
 * Checks how the panel's settings are read, saved and updated, using an App on a temporary
 * install. Many tests write a per-user settings.json, read it through get(), change the record,
 * save it and then look at the file, the secret entries and the log. The helpers compare records
 * as JSON text and read secret files straight from disk, so the storage is not its own witness.
 * Later tests swap in a storage that fails, run writers against readers, and make the calls by
 * name with JSON arguments.
 */
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app_fixture_test.h"
#include "base/log.h"
#include "base/strings.h"
#include "bridge/methods.h"
#include "config/settings.h"
#include "platform/secrets.h"

namespace gui {
namespace {

using testing::HasSubstr;
using testutil::LogCapture;

// A protected storage that cannot be reached.
class LockedStore : public platform::SecretStore {
 public:
  // A failed Get makes readSecrets skip the entry, so the value from the file stays.
  base::Result<std::string> Get(const std::string&) override { return base::Error("keyring locked"); }
  base::Status Set(const std::string&, const std::string&) override { return base::Error("keyring locked"); }
  // This error is not of the NotFound kind, which storeSecrets would let pass, so a save fails
  // even when both secrets are empty.
  base::Status Delete(const std::string&) override { return base::Error("keyring locked"); }
};

// Swaps the process-wide default store for one scope. The destructor sets nullptr instead of the
// store that was there before, so two overrides must not be nested.
struct StoreOverride {
  explicit StoreOverride(std::shared_ptr<platform::SecretStore> s) { platform::SetDefaultSecretStore(std::move(s)); }
  ~StoreOverride() { platform::SetDefaultSecretStore(nullptr); }
};

// Comparing text instead of records also checks the key order and which keys ToJSON leaves out.
std::string json(const Settings& s) {
  return base::WriteJSON(ToJSON(s));
}

class SettingsTest : public PanelTest {
 protected:
  // What GetSettings must give with no per-user file and no stored secret. It has to stay in step
  // with the settings.json the fixture ships; ServerBindAll stays unset because no choice was
  // saved.
  Settings shipped() {
    Settings s;
    s.OutputDir = "output";
    s.LogLevel = "info";
    s.ModelsDir = "models";
    s.SDBinaryPath = "bin/sd-cli";
    s.DefaultMode = "server";
    s.ServerURL = "http://127.0.0.1:18080";
    return s;
  }
  // A failed read is recorded as a test failure and gives an empty record, so the caller never
  // dereferences an error.
  Settings get() {
    auto s = app_.GetSettings();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Settings{};
  }
  std::string stored(const char* name) {
    fs::path p = secretDir() / name;
    return fs::exists(p) ? read(p) : "<none>";
  }
};

TEST_F(SettingsTest, UserFileLiesOverTheShippedOne) {
  struct Case {
    std::string name;
    std::optional<std::string> user;
    std::function<void(Settings&)> want;
    // True where a file exists but cannot be decoded; a file that is merely absent must stay
    // silent.
    bool warn = false;
  };
  auto none = [](Settings&) {};
  for (const Case& c : std::vector<Case>{
           {"no per-user file", std::nullopt, none},
           {"one key changes one value", R"({"active_profile":"cuda-6gb"})",
            [](Settings& s) { s.ActiveProfile = "cuda-6gb"; }},
           {"a present key wins whatever its value", R"({"output_dir":"","default_mode":""})",
            [](Settings& s) { s.OutputDir = s.DefaultMode = ""; }},
           {"the panel's own keys",
            R"({"server_port":18090,"server_bind_all":false,"terms_accepted":1,)"
            R"("skip_close_confirm":true,"unknown":[1]})",
            [](Settings& s) {
              s.ServerPort = 18090;
              s.ServerBindAll = false;
              s.TermsAccepted = 1;
              s.SkipCloseConfirm = true;
            }},
           {"not JSON", "{\"active_profile\":", none, true},
           {"an empty file", "", none, true},
           {"a wrong type spoils the whole file", R"({"active_profile":"x","show_all_models":"yes"})", none, true},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one install, so the file of the case before must go, or a case without a
    // file would read it.
    fs::remove(userSettings_);
    if (c.user) tmp_.Write("install/settings.json", *c.user);
    LogCapture log;
    // Starting from the shipped record shows that a rejected file changes nothing: in the
    // wrong-type case "active_profile":"x" is valid by itself, yet the bad show_all_models
    // discards the decoded copy and the profile stays empty.
    Settings want = shipped();
    c.want(want);
    EXPECT_EQ(json(get()), json(want));
    // The searched text ends at "err=", which pins the level, message and path but leaves the
    // parser's wording free.
    EXPECT_EQ(
        log.Count(" WARN user settings unreadable, shipped defaults apply path=" + userSettings_.string() + " err="),
        c.warn ? 1u : 0u)
        << base::Join(log.Lines(), "");
  }
}

// GetSettings needs the shipped file and returns its error, while SaveSettings never reads it and
// so still works. updateSettings would fail here, since it begins with GetSettings.
TEST_F(SettingsTest, ADamagedShippedFileFailsReadingButNotSaving) {
  fs::remove(install_ / "config/settings.json");
  auto missing = app_.GetSettings();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (install_ / "config/settings.json").string() + ": no such file or directory");
  // Well-formed JSON of the wrong shape: reading the file succeeds and decoding it fails.
  tmp_.Write("install/config/settings.json", "[1,2]");
  ASSERT_FALSE(app_.GetSettings());
  EXPECT_THAT(app_.GetSettings().error().message(), HasSubstr("cannot unmarshal array"));
  ASSERT_TRUE(app_.SaveSettings(shipped()));
  EXPECT_TRUE(fs::exists(userSettings_));
}

TEST_F(SettingsTest, SavedFileHoldsTheWholeRecordWithoutSecrets) {
  // Before any server start the bind choice is absent, not false.
  EXPECT_THAT(json(get()), testing::Not(HasSubstr("server_bind_all")));

  Settings s = get();
  s.HFToken = "hf_TOKEN_1";
  s.ServerAPIKey = "api-KEY-1";
  s.ServerURL = "18080";
  s.ActiveModel = "test-model";
  s.ServerPort = 18090;
  s.ServerBindAll = false;
  s.ServerKeepAlive = "5m";
  ASSERT_TRUE(app_.SaveSettings(s));
  // The exact text pins order, indentation and omissions. Values still at false, 0 or empty, such
  // as show_all_models and terms_accepted, are left out, but server_bind_all is written as false
  // because the optional holds a choice. The token's key stays with an empty text, and the access
  // key is dropped once cleared.
  EXPECT_EQ(read(userSettings_), R"({
  "output_dir": "output",
  "log_level": "info",
  "models_dir": "models",
  "sd_binary_path": "bin/sd-cli",
  "hf_token": "",
  "active_profile": "",
  "default_mode": "server",
  "server_url": "http://localhost:18080",
  "active_model": "test-model",
  "server_port": 18090,
  "server_bind_all": false,
  "server_keep_alive": "5m"
})");
  // The save normalises its own copy, so this record still holds "18080" and must be adjusted
  // before the comparison.
  s.ServerURL = "http://localhost:18080";
  EXPECT_EQ(get(), s);
  // Unlike the file, the record handed to the page carries both secrets.
  EXPECT_EQ(json(get()), R"({"output_dir":"output","log_level":"info","models_dir":"models",)"
                         R"("sd_binary_path":"bin/sd-cli","hf_token":"hf_TOKEN_1","active_profile":"",)"
                         R"("default_mode":"server","server_url":"http://localhost:18080",)"
                         R"("active_model":"test-model","server_port":18090,"server_bind_all":false,)"
                         R"("server_api_key":"api-KEY-1","server_keep_alive":"5m"})");
  // The console programs find the token where the panel put it.
  auto core = config::LoadSettings((install_ / "config/settings.json").string());
  ASSERT_TRUE(core) << core.error().message();
  // Neither settings file holds the token at this point, so it can only have come from the
  // protected storage.
  EXPECT_EQ(core->HFToken, "hf_TOKEN_1");
}

TEST_F(SettingsTest, ServerURLIsNormalisedOnSave) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"18080", "http://localhost:18080"},
           {"", ""},
           {"  ", ""},
           {" 192.168.1.5:18080 ", "http://192.168.1.5:18080"},
           {"https://host:1/v1", "https://host:1/v1"},
           {"HTTP://host", "http://HTTP://host"},
       }) {
    SCOPED_TRACE(c.in);
    Settings s = shipped();
    s.ServerURL = c.in;
    ASSERT_TRUE(app_.SaveSettings(s));
    EXPECT_EQ(get().ServerURL, c.want);
  }
}

TEST_F(SettingsTest, SecretsMoveToTheProtectedStorage) {
  struct Case {
    std::string name;
    std::string inFile;  // clear text an older settings.json holds
    std::string inStore;
    std::string wantRead;
    std::optional<std::string> send;  // what the page sends back; nullopt: as read
    std::string wantStored;           // "<none>": no entry
  };
  for (const Case& c : std::vector<Case>{
           {"clear text is read and moves at the next save", "hf_CLEAR", "", "hf_CLEAR", std::nullopt, "hf_CLEAR"},
           {"the storage wins over the file", "hf_CLEAR", "hf_STORED", "hf_STORED", std::nullopt, "hf_STORED"},
           {"a new value replaces the entry", "", "hf_STORED", "hf_STORED", "hf_NEW", "hf_NEW"},
           {"the empty text removes the entry", "", "hf_STORED", "hf_STORED", "", "<none>"},
           {"the empty text also drops clear text", "hf_CLEAR", "", "hf_CLEAR", "", "<none>"},
           {"nothing anywhere", "", "", "", std::nullopt, "<none>"},
       }) {
    SCOPED_TRACE(c.name);
    // Drops the entries the previous case left, since a stored secret would win over the file.
    fs::remove_all(secretDir());
    // With a token in the file, an access key is written too, made from it: "hf_CLEAR" gives
    // "k-hf_CLEAR". Without one the file is an empty object.
    tmp_.Write(
        "install/settings.json",
        c.inFile.empty() ? "{}" : R"({"hf_token":")" + c.inFile + R"(","server_api_key":"k-)" + c.inFile + "\"}");
    if (!c.inStore.empty()) {
      ASSERT_TRUE(platform::DefaultSecretStore()->Set(platform::kSecretHFToken, c.inStore));
    }

    Settings s = get();
    EXPECT_EQ(s.HFToken, c.wantRead);
    if (c.send) s.HFToken = *c.send;
    LogCapture log;
    ASSERT_TRUE(app_.SaveSettings(s));
    EXPECT_EQ(stored(platform::kSecretHFToken), c.wantStored);
    std::string file = read(userSettings_);
    EXPECT_THAT(file, HasSubstr(R"("hf_token": "")"));
    EXPECT_THAT(file, testing::Not(HasSubstr("server_api_key")));
    // The fragments also catch the access key, because "k-hf_CLEAR" contains CLEAR.
    for (const char* value : {"CLEAR", "STORED", "NEW"})
      EXPECT_THAT(file, testing::Not(HasSubstr(value)));
    // The saved file no longer holds a secret, so this value comes from the storage, and a removed
    // entry reads as empty.
    EXPECT_EQ(get().HFToken, c.wantStored == "<none>" ? "" : c.wantStored);
    // The access key of an older file moved along with the token.
    EXPECT_EQ(get().ServerAPIKey, c.inFile.empty() ? "" : "k-" + c.inFile);
    EXPECT_TRUE(log.Lines().empty()) << base::Join(log.Lines(), "");
  }
}

TEST_F(SettingsTest, SecretFilesAreTheUsersAlone) {
  Settings s = get();
  s.HFToken = "hf_TOKEN";
  s.ServerAPIKey = "api-KEY";
  ASSERT_TRUE(app_.SaveSettings(s));
  struct stat st {};
  ASSERT_EQ(stat(secretDir().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Only the owner may enter the
  // folder or read an entry, while settings.json may be readable by others because the secrets are
  // cleared before it is written.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {platform::kSecretHFToken, platform::kSecretServerAPIKey}) {
    ASSERT_EQ(stat((secretDir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(read(secretDir() / platform::kSecretServerAPIKey), "api-KEY");  // as entered, no line feed
  ASSERT_EQ(stat(userSettings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SettingsTest, AnUnreachableStorageKeepsFileValuesAndFailsTheSave) {
  std::string before = R"({"hf_token":"hf_CLEAR","active_profile":"cpu-only"})";
  tmp_.Write("install/settings.json", before);
  StoreOverride locked(std::make_shared<LockedStore>());
  LogCapture log;
  Settings s = get();
  EXPECT_EQ(s.HFToken, "hf_CLEAR");
  s.ActiveProfile = "cuda-6gb";
  // The two values take both paths of storeSecrets: "hf_CLEAR" fails in Set, the empty text in
  // Delete.
  for (std::string token : {"hf_CLEAR", ""}) {
    s.HFToken = token;
    auto st = app_.SaveSettings(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "keyring locked");
    EXPECT_EQ(read(userSettings_), before);  // nothing written, the clear token not lost
  }
  s.HFToken = "hf_CLEAR";
  // The read inside updateSettings succeeds with the file's token; the failure comes from
  // storeSecrets, which runs before the file is written.
  EXPECT_FALSE(app_.updateSettings([](Settings& x) { x.TermsAccepted = 1; }));
  EXPECT_EQ(read(userSettings_), before);
  EXPECT_TRUE(log.Lines().empty()) << base::Join(log.Lines(), "");
}

TEST_F(SettingsTest, ASecretInADamagedFileStaysOutOfTheLog) {
  // The colon after "server_api_key" is missing, so the parser fails after it has already passed a
  // valid token. The whole overlay is dropped, and the warning's error text must not quote the
  // input.
  tmp_.Write("install/settings.json", R"({"hf_token":"hf_SECRET", "server_api_key" "k_SECRET"})");
  LogCapture log;
  EXPECT_EQ(get().HFToken, "");
  // An ASSERT, because the next line indexes the first log line.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], testing::Not(HasSubstr("SECRET")));
}

TEST_F(SettingsTest, UncreatableFolderNamesIt) {
  // With ProgramFiles naming the folder above the install, resolveFolders places the per-user data
  // under the cache folder, as the expected path below shows.
  testutil::ScopedEnv managed("ProgramFiles", tmp_.path().string());
  app_.resolveFolders();  // the data folder is chosen at start
  // A plain file in the place of a parent folder makes mkdir fail with "not a directory".
  tmp_.Write("cache", "a file where the cache folder belongs");
  fs::path dir = tmp_ / "cache/VelkSd";
  auto st = app_.SaveSettings(shipped());
  ASSERT_FALSE(st);
  // The folder appears twice: writeUserFile puts it in front of an error that already names it.
  EXPECT_EQ(st.error().message(), dir.string() + ": mkdir " + dir.string() + ": not a directory");
}

TEST_F(SettingsTest, ConcurrentSavesNeitherTearTheFileNorLoseAnUpdate) {
  constexpr int kThreads = 16, kRounds = 10;
  LogCapture log;
  std::atomic<bool> done = false;
  std::atomic<int> readFailures = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; i++) {
    readers.emplace_back([&] {
      while (!done) {
        // GetSettings takes no lock and relies on the file being replaced whole. A torn per-user
        // file would only cause a warning, not a failure, which is why the log is checked as well.
        if (!app_.GetSettings()) readFailures++;
      }
    });
  }
  {
    // The inner scope joins the writers: each jthread waits for its thread when the vector is
    // destroyed.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kThreads; i++) {
      writers.emplace_back([&, i] {
        for (int r = 0; r < kRounds; r++) {
          // Read-change-save: every increment must survive.
          ASSERT_TRUE(app_.updateSettings([](Settings& s) { s.TermsAccepted++; }));
          // A whole record: its token and its file content belong together.
          Settings s = shipped();
          s.ActiveModel = "m" + std::to_string(i);
          // The model goes to the file and the token to the storage, both with the same number, so
          // a mismatched pair would reveal two interleaved saves.
          s.HFToken = "hf_" + std::to_string(i);
          ASSERT_TRUE(app_.SaveSettings(s));
        }
      });
    }
  }
  // Must come before the clear, which joins the readers; they loop until they see the flag.
  done = true;
  readers.clear();
  EXPECT_EQ(readFailures, 0);
  EXPECT_EQ(log.Count("unreadable"), 0u) << base::Join(log.Lines(), "");

  Settings last = get();
  ASSERT_TRUE(base::StartsWith(last.ActiveModel, "m"));
  // If the last whole save was by thread 7, the file says "m7" and the token must be "hf_7".
  EXPECT_EQ(last.HFToken, "hf_" + last.ActiveModel.substr(1));
  // Only read-change-saves now: not one increment may go missing.
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kThreads; i++) {
      writers.emplace_back([&] {
        for (int r = 0; r < kRounds; r++) {
          ASSERT_TRUE(app_.updateSettings([](Settings& s) { s.TermsAccepted++; }));
        }
      });
    }
  }
  // 16 threads with 10 rounds each must add exactly 160. That holds because updateSettings reads,
  // changes and writes under one file lock.
  EXPECT_EQ(get().TermsAccepted, last.TermsAccepted + kThreads * kRounds);
  size_t files = 0;
  // Does not descend into subfolders, so settings.json is the one regular file expected here.
  for (const auto& e : fs::directory_iterator(install_))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file left beside settings.json";
}

TEST_F(SettingsTest, ThePageReadsAndSendsTheRecordAsJSON) {
  bridge::Dispatch call = bridge::AppDispatch(app_);
  base::Json sent = *call("GetSettings", base::Json::array());
  sent["hf_token"] = "hf_PAGE";
  sent["server_bind_all"] = true;
  sent["terms_accepted"] = 1;
  // The whole record goes back, since SaveSettings replaces the file instead of merging single
  // keys.
  ASSERT_TRUE(call("SaveSettings", base::Json::array({sent})));
  base::Json back = *call("GetSettings", base::Json::array());
  EXPECT_EQ(back["hf_token"], "hf_PAGE");
  EXPECT_EQ(back["server_bind_all"], true);
  EXPECT_EQ(back["terms_accepted"], 1);
  // No access key was set, and the empty value is omitted from the JSON.
  EXPECT_FALSE(back.contains("server_api_key"));
  // A number sent as text is refused, not converted, and the error names the argument's index and
  // the key.
  EXPECT_EQ(call("SaveSettings", base::Json::array({base::Json{{"server_port", "18081"}}})).error().message(),
            "SaveSettings: json: cannot unmarshal string into field args[0].server_port of type int64");
}

}  // namespace
}  // namespace gui
