// The App's methods called as the page calls them: wire texts through the
// bridge's call runner, against a real App on a temporary install. One table
// holds a valid call of every method with what its answer must be; the bad
// calls are made from the same table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "app.h"
#include "base/strings.h"
#include "bridge/calls.h"
#include "bridge/methods.h"
#include "bridge/wire.h"
#include "http/testserver/testserver.h"
#include "own_user_testing.h"
#include "server_testing.h"

namespace gui::bridge {
namespace {

using namespace std::chrono_literals;
using servertest::Install;
using testutil::ScopedEnv;

// Long enough for a generation in the sanitizer build on a loaded machine:
// a call that has not answered by then hangs.
constexpr std::chrono::milliseconds kAnswerLimit = 180s;

struct Answer {
  bool ok = false;
  base::Json result;
  std::string error;
  size_t bytes = 0;  // of the answer's wire text
};

std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << (a.ok ? "ok " + base::WriteJSON(a.result).substr(0, 300) : "error " + a.error.substr(0, 300));
}

// Wire sends calls as the page does and reads their answers.
class Wire {
 public:
  explicit Wire(App& app) : calls_(AppDispatch(app)) {}
  ~Wire() { (void)calls_.Shutdown(kAnswerLimit); }

  // Send hands the wire text over and gives the answer's, nullopt when none
  // came in time.
  std::optional<std::string> Send(std::string text) {
    struct box {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<std::string> answer;
    };
    auto b = std::make_shared<box>();
    calls_.Handle(std::move(text), [b](std::string a) {
      std::lock_guard<std::mutex> lock(b->mu);
      b->answer = std::move(a);
      b->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(b->mu);
    b->cv.wait_for(lock, kAnswerLimit, [&] { return b->answer.has_value(); });
    return b->answer;
  }

  // Read checks that the text is a whole answer to the id and gives it.
  static Answer Read(const std::optional<std::string>& text, const base::Json& id) {
    Answer a;
    if (!text) {
      ADD_FAILURE() << "no answer";
      a.error = "(no answer)";
      return a;
    }
    a.bytes = text->size();
    auto doc = base::ParseJSON(*text);
    if (!doc || !doc->is_object() || !(*doc)["ok"].is_boolean()) {
      ADD_FAILURE() << "not an answer: " << text->substr(0, 300);
      return a;
    }
    EXPECT_EQ((*doc)["id"], id);
    a.ok = (*doc)["ok"].get<bool>();
    if (a.ok) {
      EXPECT_EQ(doc->size(), 3u) << *text;
      a.result = (*doc)["result"];
    } else {
      EXPECT_TRUE((*doc)["error"].is_string()) << *text;
      if ((*doc)["error"].is_string()) a.error = (*doc)["error"].get<std::string>();
      EXPECT_FALSE(a.error.empty());
    }
    return a;
  }

  Answer Call(std::string_view method, const base::Json& args) {
    long long id = ++next_;
    base::Json call{{"id", id}, {"method", std::string(method)}, {"args", args}};
    return Read(Send(base::WriteJSON(call)), id);
  }

 private:
  Calls calls_;
  long long next_ = 0;
};

// A valid call of a method and the check of its answer.
struct Row {
  std::string method;
  base::Json args = base::Json::array();
  std::function<void(const Answer&)> check;
};

bool hasID(const base::Json& list, const std::string& id) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const base::Json& e) { return e.value("id", "") == id; });
}

const base::Json* rowOf(const base::Json& list, const std::string& id) {
  for (const base::Json& e : list) {
    if (e.value("id", "") == id) return &e;
  }
  return nullptr;
}

constexpr int64_t kDownloadBytes = 3 << 20;
constexpr const char* kCatalogue =
    R"({"models":[)"
    R"({"id":"img-model","name":"Bild Modell","file_name":"img.gguf","size_gb":0.1,"enabled":true,)"
    R"("edit":true,"default_args":["--steps","4"]},)"
    R"({"id":"vid-model","name":"Video Modell","file_name":"vid.gguf","size_gb":0.1,"enabled":true,)"
    R"("video":{"fps":8,"max_seconds":2}},)"
    R"({"id":"old-model","name":"Altes Modell","file_name":"old.gguf","size_gb":0.1,"enabled":true},)"
    R"({"id":"dl-model","name":"Neues Modell","file_name":"dl.gguf","hf_url":"URL","size_gb":0.1,"enabled":true}]})";

// Panel: an App on an install with an image, a video, an old and a not yet
// downloaded model, whose file a loopback host serves and holds back after
// its first bytes. The server is given by the test: the real velksd-server
// for the valid calls, the fake (which records every start) for the bad ones.
class Panel : public testing::Test {
 protected:
  explicit Panel(const fs::path& server) : in_(server) {
    fs::create_directories(in_.tmp / "tmp");
    servertest::linkOrCopy(testutil::FakesDir() / "sd-server", in_.root / "bin/sd-server");
    std::string catalogue = kCatalogue;
    catalogue.replace(catalogue.find("URL"), 3, srv_.URL("/dl.gguf"));
    in_.tmp.Write("install/config/models.json", catalogue);
    in_.tmp.Write("install/config/settings.json",
                  R"({"output_dir":"output","models_dir":"models","sd_binary_path":"bin/sd-cli",)"
                  R"("active_profile":"cpu-only","server_url":""})");
    in_.tmp.Write("install/models/img.gguf", "FAKE-IMAGE-MODEL");
    in_.tmp.Write("install/models/vid.gguf", "FAKE-VIDEO-MODEL");
    in_.tmp.Write("install/models/old.gguf", "OLD-WEIGHTS");
    in_.tmp.Write("install/doc/legal/LICENCE.en.txt", "licence");
    in_.tmp.Write("install/output/bild.png", "png");
    httptest::Route r;
    r.Size = kDownloadBytes;
    r.StallAfter = 1 << 16;
    srv_.Handle("/dl.gguf", r);

    app_ = servertest::newApp(sink_, in_);
    VideoTimings vt;
    vt.poll = 50ms;
    app_->setVideoTimings(vt);
    DownloadOptions o;
    o.PlanLimit = 20s;
    app_->setDownloadOptions(o);
    closeGuard_ = app_->installCloseGuard([this] { closed_++; });
    wire_ = std::make_unique<Wire>(*app_);
  }
  ~Panel() override {
    wire_.reset();
    srv_.ReleaseStalls();
    app_.reset();
  }

  fs::path root() const { return in_.root; }
  // opened: what xdg-open was asked to open, in any order.
  std::set<std::string> opened() const {
    std::set<std::string> out;
    for (const base::Json& r : servertest::records(xdgRecord_)) {
      if (r["argv"].is_array() && !r["argv"].empty()) out.insert(r["argv"][0].get<std::string>());
    }
    return out;
  }
  bool waitOpened(const fs::path& p) const {
    return testutil::WaitFor([&] { return opened().count(p.string()) > 0; });
  }
  base::Json status() { return wire_->Call("ServerStatus", base::Json::array()).result; }

  // rows: one valid call of every method (two of GenerateVideo), in an order
  // that lets each answer as it does for a user (the server started before
  // the generations).
  std::vector<Row> rows() {
    std::vector<Row> out = validCalls();
    for (Row& r : out) {
      if (r.args.is_null()) r.args = base::Json::array();
    }
    return out;
  }
  std::vector<Row> validCalls() {
    const fs::path folder = root() / "geoeffnet";
    base::Json settings = {{"output_dir", "output"},       {"models_dir", "models"},   {"sd_binary_path", "bin/sd-cli"},
                           {"active_profile", "cpu-only"}, {"default_mode", "server"}, {"server_url", ""},
                           {"record_lang", "en"}};
    base::Json profile = {{"id", "eigen"},
                          {"name", "Eigenes Profil"},
                          {"backend", "cpu"},
                          {"runtime_args", {"--threads", "2"}},
                          {"memory", {{"ram_gb", 8}, {"offload_to_cpu", false}}},
                          {"vae_tiling", true}};
    auto null = [](const Answer& a) {
      EXPECT_TRUE(a.ok) << a;
      EXPECT_TRUE(a.result.is_null()) << a;
    };
    auto fails = [](std::string want) {
      return [want](const Answer& a) {
        EXPECT_FALSE(a.ok) << a;
        EXPECT_EQ(a.error, want);
      };
    };
    return {
        {"Version", {}, [](const Answer& a) { EXPECT_EQ(a.result, "0.6.0") << a; }},
        {"GetPaths",
         {},
         [this](const Answer& a) {
           ASSERT_TRUE(a.ok) << a;
           EXPECT_EQ(a.result["install"], root().string());
           for (const char* key : {"models", "output", "requests", "settings", "logs", "ffmpegDir", "ffmpeg", "os"})
             EXPECT_TRUE(a.result.contains(key)) << key;
         }},
        {"OpenPath",
         {folder.string()},
         [this, null, folder](const Answer& a) {
           null(a);
           EXPECT_TRUE(fs::is_directory(folder));
           EXPECT_TRUE(waitOpened(folder));
         }},
        {"OpenLegal",
         {"license.en"},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_TRUE(waitOpened(root() / "doc/legal/LICENCE.en.txt"));
         }},
        {"OpenURL",
         {"https://example.org/hilfe"},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_TRUE(waitOpened("https://example.org/hilfe"));
         }},
        {"RevealFile",
         {(root() / "output/bild.png").string()},
         [this, null](const Answer& a) {
           null(a);  // no file manager on the bus: its folder is opened
           EXPECT_TRUE(waitOpened(root() / "output"));
         }},
        {"PhotosAvailable", {}, [](const Answer& a) { EXPECT_EQ(a.result, false) << a; }},
        // No photo library on this desktop.
        {"PickPhotos", {4}, fails("photos: not supported on this platform")},
        {"GetSettings",
         {},
         [](const Answer& a) {
           ASSERT_TRUE(a.ok) << a;
           EXPECT_EQ(a.result["output_dir"], "output");
           EXPECT_EQ(a.result["active_profile"], "cpu-only");
         }},
        {"SaveSettings", base::Json::array({settings}),
         [this, null](const Answer& a) {
           null(a);
           EXPECT_EQ(in_.userSettings()["record_lang"], "en");
         }},
        {"ListProfiles", {}, [](const Answer& a) { EXPECT_TRUE(hasID(a.result, "cpu-only")) << a; }},
        {"SaveProfile", base::Json::array({profile}),
         [this, null](const Answer& a) {
           null(a);
           EXPECT_TRUE(hasID(wire_->Call("ListProfiles", base::Json::array()).result, "eigen"));
         }},
        {"DeleteProfile",
         {"eigen"},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_FALSE(hasID(wire_->Call("ListProfiles", base::Json::array()).result, "eigen"));
         }},
        {"ListModels",
         {},
         [](const Answer& a) {
           ASSERT_TRUE(a.ok) << a;
           const base::Json* img = rowOf(a.result, "img-model");
           const base::Json* dl = rowOf(a.result, "dl-model");
           ASSERT_TRUE(img && dl) << a;
           EXPECT_EQ((*img)["downloaded"], true);
           EXPECT_EQ((*dl)["downloaded"], false);
           EXPECT_EQ((*dl)["missingFiles"], base::Json::array({"dl.gguf"}));
         }},
        {"GetDownloadPlan",
         {"dl-model"},
         [](const Answer& a) {
           ASSERT_TRUE(a.ok) << a;
           EXPECT_EQ(a.result["modelId"], "dl-model");
           EXPECT_EQ(a.result["missingBytes"], kDownloadBytes);
         }},
        {"StartDownload", {"dl-model"}, null},
        // The file host holds the download back, so it is still running.
        {"CancelDownload",
         {"dl-model"},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_TRUE(testutil::WaitFor([&] { return sink_.Count("model:download:error") == 1; }));
           EXPECT_EQ(sink_.Count("model:download:done"), 0u);
           EXPECT_FALSE(fs::exists(root() / "models/dl.gguf"));
         }},
        {"DeleteModelFiles",
         {"old-model"},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_FALSE(fs::exists(root() / "models/old.gguf"));
           EXPECT_TRUE(fs::exists(root() / "models/img.gguf"));
         }},
        {"GetClientURLs",
         {port_, false},
         [this](const Answer& a) {
           ASSERT_TRUE(a.ok) << a;
           ASSERT_EQ(a.result.size(), 1u) << a;
           EXPECT_EQ(a.result[0]["label"], "localhost");
           EXPECT_THAT(a.result[0]["url"].get<std::string>(), testing::HasSubstr(":" + std::to_string(port_)));
         }},
        {"StartServer",
         {{{"modelId", "img-model"}, {"profileId", "cpu-only"}, {"port", port_}, {"bindAll", false}}},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_TRUE(testutil::WaitFor([&] { return status()["ready"] == true; }, kAnswerLimit));
         }},
        {"ServerStatus",
         {},
         [this](const Answer& a) {
           EXPECT_EQ(a.result["running"], true) << a;
           EXPECT_EQ(a.result["modelId"], "img-model");
           EXPECT_EQ(a.result["port"], port_);
         }},
        {"GenerateImage",
         {{{"prompt", "ein roter Apfel"}, {"steps", 2}, {"width", 64}, {"height", 64}, {"lang", "de"}}},
         [](const Answer& a) {
           ASSERT_TRUE(a.ok) << a;
           EXPECT_FALSE(a.result["b64"].get<std::string>().empty());
           EXPECT_EQ(a.result["cancelled"], false);
           EXPECT_TRUE(fs::exists(a.result["savedPath"].get<std::string>())) << a;
         }},
        {"GetEngineStatus", {}, [](const Answer& a) { EXPECT_EQ(a.result["state"], "loaded") << a; }},
        // Loaded and idle: unloaded so the change applies at the next load.
        {"SaveTuning", base::Json::array({"img-model", {{"vae", "cpu"}}}),
         [this](const Answer& a) {
           EXPECT_EQ(a.result, true) << a;
           EXPECT_THAT(testutil::ReadAll(root() / "tuning.json"), testing::HasSubstr("img-model"));
         }},
        {"UnloadModel", {}, null},
        {"GenerateVideo", {{{"prompt", "Wellen"}}}, fails("Bild Modell erzeugt keine Videos")},
        {"SwitchModel",
         {"vid-model"},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_TRUE(testutil::WaitFor(
               [&] {
                 base::Json s = status();
                 return s["ready"] == true && s["modelId"] == "vid-model";
               },
               kAnswerLimit));
         }},
        {"GenerateVideo",
         {{{"prompt", "Wellen am Strand"}, {"seconds", 1}, {"steps", 2}, {"lang", "de"}}},
         [](const Answer& a) {
           ASSERT_TRUE(a.ok) << a;
           EXPECT_EQ(a.result["mimeType"], "video/webm");
           EXPECT_FALSE(a.result["b64"].get<std::string>().empty());
           EXPECT_TRUE(fs::exists(a.result["savedPath"].get<std::string>())) << a;
         }},
        {"CancelGenerate", {}, null},
        {"CancelVideo", {}, null},
        {"StopServer",
         {},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_EQ(status()["running"], false);
         }},
        {"Quit",
         {},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_EQ(closed_, 1);
         }},
        {"ConfirmClose",
         {true},
         [this, null](const Answer& a) {
           null(a);
           EXPECT_EQ(closed_, 2);
           EXPECT_EQ(in_.userSettings()["skip_close_confirm"], true);
         }},
        // Ends every server of this user: its own test runs it as a user of
        // its own.
        {"ResetServerState", {}, null},
    };
  }

  Install in_;
  platform::PortReservation reserved_ = servertest::reservePort();
  int port_ = reserved_.port();
  fs::path xdgRecord_ = in_.tmp / "xdg-open";
  ScopedEnv xdg_{"FAKE_XDG_OPEN_RECORD", xdgRecord_.string()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (in_.tmp / "no-bus").string()};
  ScopedEnv tmpdir_{"TMPDIR", (in_.tmp / "tmp").string()};
  ScopedEnv engine_{"VELKSD_KEEP_ALIVE", std::nullopt};
  httptest::Server srv_;
  bridge::RecordingSink sink_;
  std::unique_ptr<App> app_;
  std::function<bool()> closeGuard_;
  std::atomic<int> closed_{0};
  std::unique_ptr<Wire> wire_;
};

class ValidCalls : public Panel {
 protected:
  ValidCalls() : Panel(testutil::BinDir() / "velksd-server") {}
};

TEST_F(ValidCalls, EveryMethodAnswersAsSpecified) {
  std::vector<Row> table = rows();
  std::set<std::string> named;
  for (const Row& r : table)
    named.insert(r.method);
  for (const Method& m : Methods())
    EXPECT_TRUE(named.count(std::string(m.name))) << m.name << " has no valid call";

  for (const Row& r : table) {
    if (r.method == "ResetServerState") continue;
    SCOPED_TRACE(r.method + " " + base::WriteJSON(r.args));
    Answer a = wire_->Call(r.method, r.args);
    EXPECT_THAT(a.error, testing::Not(testing::HasSubstr("nicht verfügbar")));
    r.check(a);
  }
}

TEST(EmergencyStopCall, AnswersThroughTheBridge) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  ownuser::asUserOfItsOwn([](ownuser::Checks& check, Install& in, const fs::path&) {
    bridge::RecordingSink sink;
    auto app = servertest::newApp(sink, in);
    in.tmp.Write("cache/VelkSd/.velksd-server.pid", "4242");
    Answer a = Wire(*app).Call("ResetServerState", base::Json::array());
    check(a.ok && a.result.is_null(), "answer: " + a.error);
    check(!fs::exists(in.pidFile()), "PID file left");
    check(sink.Count("server:status") == 1, "no server:status");
  });
}

// BadCalls: the same panel with the fake velksd-server, which records any
// start; no program of the system on PATH (so nothing is killed by name) and
// a kill that only records, should a refused call reach the emergency stop.
class BadCalls : public Panel {
 protected:
  BadCalls() : Panel(testutil::FakesDir() / "velksd-server") {
    ServerOptions o = app_->serverOptions();
    o.killTree = [this](int pid) {
      killed_++;
      return base::Errorf("process {}: not ended by a test", pid);
    };
    app_->setServerOptions(o);
  }

  // tree: every file below the test's folder with its content.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(in_.tmp.path())) {
      out[e.path().string()] = e.is_regular_file() ? testutil::ReadAll(e.path()) : "<folder>";
    }
    return out;
  }
  // nothingHappened: no event, no program started, no file changed since
  // before.
  void nothingHappened(const std::map<std::string, std::string>& before) {
    EXPECT_TRUE(sink_.Events().empty()) << sink_.Events().front().name;
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(servertest::records(in_.record).empty());
    EXPECT_EQ(killed_, 0);
    EXPECT_EQ(closed_, 0);
    std::map<std::string, std::string> now = tree();
    for (const auto& [path, content] : now) {
      auto was = before.find(path);
      EXPECT_TRUE(was != before.end() && was->second == content) << "changed: " << path;
    }
    EXPECT_EQ(now.size(), before.size());
  }
  // first: the first valid call of each method.
  std::vector<Row> first() {
    std::vector<Row> out;
    std::set<std::string> seen;
    for (Row& r : rows()) {
      if (seen.insert(r.method).second) out.push_back(std::move(r));
    }
    return out;
  }

  ScopedEnv path_{"PATH", testutil::FakesDir().string()};
  std::atomic<int> killed_{0};
};

// A bad call and the start of the error it must get.
struct BadCall {
  std::string method;
  base::Json args;
  std::string error;  // the whole message, or its start when it ends in "*"
};

// Values of every JSON kind; a parameter of one kind gets all the others.
const std::vector<base::Json>& samples() {
  static const std::vector<base::Json> v = {
      "x", 7, 1.5, 4294967296LL, true, nullptr, base::Json::array({"x"}), base::Json{{"x", 1}}};
  return v;
}
bool sameKind(const base::Json& a, const base::Json& b, bool numbersAlike) {
  if (a.is_number() && b.is_number()) return numbersAlike || (a.is_number_integer() && b == 7);
  return a.type() == b.type();
}

// badCalls makes, from a valid call, the calls with one argument too few,
// none and one too many; each argument and each member of a record argument
// of every other JSON kind; and each text with a NUL byte in it.
std::vector<BadCall> badCalls(const Row& valid) {
  const std::string& m = valid.method;
  const base::Json& args = valid.args;
  const size_t n = args.size();
  std::vector<BadCall> out;
  auto count = [&](base::Json a) { out.push_back({m, a, internal::ArgCountError(m, n, a.size())}); };
  if (n > 0) count(base::Json::array());
  if (n > 1) count(base::Json(std::vector<base::Json>(args.begin(), args.end() - 1)));
  base::Json more = args;
  more.push_back("zuviel");
  count(more);

  for (size_t i = 0; i < n; i++) {
    std::string at = fmt::format("args[{}]", i);
    for (const base::Json& v : samples()) {
      if (sameKind(args[i], v, false)) continue;
      base::Json a = args;
      a[i] = v;
      out.push_back({m, a, m + ": json: cannot unmarshal *"});
    }
    if (args[i].is_object()) {
      for (auto it = args[i].begin(); it != args[i].end(); ++it) {
        for (const base::Json& v : samples()) {
          // Null leaves a member as it is, by the rules of every record.
          if (v.is_null() || sameKind(it.value(), v, true)) continue;
          base::Json a = args;
          a[i][it.key()] = v;
          out.push_back({m, a, m + ": json: cannot unmarshal *"});
        }
        if (it.value().is_string()) {
          base::Json a = args;
          a[i][it.key()] = std::string("vor\0nach", 8);
          out.push_back({m, a, m + ": Text mit NUL-Zeichen in " + at + "." + it.key()});
        }
      }
    }
    if (args[i].is_string()) {
      base::Json a = args;
      a[i] = args[i].get<std::string>() + std::string("\0/x", 3);
      out.push_back({m, a, m + ": Text mit NUL-Zeichen in " + at});
    }
  }
  return out;
}

void expectError(const Answer& a, const std::string& want) {
  EXPECT_FALSE(a.ok) << a;
  if (!want.empty() && want.back() == '*') {
    EXPECT_THAT(a.error, testing::StartsWith(want.substr(0, want.size() - 1)));
  } else {
    EXPECT_EQ(a.error, want);
  }
}

TEST_F(BadCalls, WrongCountsKindsAndNulBytesAreRefusedBeforeTheMethodRuns) {
  auto before = tree();
  for (const Row& valid : first()) {
    for (const BadCall& c : badCalls(valid)) {
      SCOPED_TRACE(c.method + " " + base::WriteJSON(c.args));
      expectError(wire_->Call(c.method, c.args), c.error);
    }
    // Invalid UTF-8 does not even make a call.
    std::string text = R"({"id":1,"method":")" + valid.method + "\",\"args\":[\"\xC3\x28\"]}";
    expectError(Wire::Read(wire_->Send(text), nullptr), "bridge call: invalid JSON*");
  }
  nothingHappened(before);
}

TEST_F(BadCalls, MalformedCallsAndUnknownNamesGetAFailedCall) {
  auto before = tree();
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  struct Case {
    std::string text;
    base::Json id;  // echoed: only a number
    std::string error;
  };
  std::vector<Case> cases = {
      {"", nullptr, "bridge call: invalid JSON*"},
      {"nonsense", nullptr, "bridge call: invalid JSON*"},
      {R"({"id":1,"method":"Version"} trailing)", nullptr, "bridge call: invalid JSON*"},
      {"null", nullptr, "bridge call: json: cannot unmarshal null into value of type call"},
      {"42", nullptr, "bridge call: json: cannot unmarshal number into value of type call"},
      {R"("Version")", nullptr, "bridge call: json: cannot unmarshal string into value of type call"},
      {R"([{"id":1,"method":"Version"}])", nullptr,
       "bridge call: json: cannot unmarshal array into value of type call"},
      {"{}", nullptr, "bridge call: no id"},
      {R"({"method":"Version","args":[]})", nullptr, "bridge call: no id"},
      {R"({"id":"1","method":"Version","args":[]})", nullptr, "bridge call: id must be a number, not string"},
      {R"({"id":{"n":1},"method":"Version","args":[]})", nullptr, "bridge call: id must be a number, not object"},
      {R"({"id":[1],"method":"Version","args":[]})", nullptr, "bridge call: id must be a number, not array"},
      {R"({"id":true,"method":"Version","args":[]})", nullptr, "bridge call: id must be a number, not bool"},
      {R"({"id":3})", 3, "bridge call: no method named"},
      {R"({"id":3,"method":""})", 3, "bridge call: no method named"},
      {R"({"id":3,"method":["Version"]})", 3, "bridge call: json: cannot unmarshal array into field call.method*"},
      {R"({"id":3,"method":"Version","args":{}})", 3, "Version: args must be a list, not object"},
      {R"({"id":3,"method":"OpenPath","args":"/tmp"})", 3, "OpenPath: args must be a list, not string"},
      {R"({"id":3,"method":"Version","args":)" + deep + "}", nullptr, "bridge call: invalid JSON: exceeded max depth"},
      {R"({"id":)" + deep + R"(,"method":"Version"})", nullptr, "bridge call: invalid JSON: exceeded max depth"},
      {R"({"id":4,"method":"Version","args":[)" + std::string(900, '[') + std::string(900, ']') + "]}", 4,
       "Version: keine Argumente erwartet, 1 erhalten"},
  };
  // Only the names of the table are methods: not the host's start and
  // stop, not a name in another case or with a blank.
  for (const char* name : {"version", "VERSION", "Version ", "Nope", "ServiceStartup", "ServiceShutdown", "emit",
                           "resolveFolders", "__proto__", "constructor", "nicht verfügbar"}) {
    cases.push_back({base::WriteJSON(base::Json{{"id", 5}, {"method", name}, {"args", base::Json::array()}}), 5,
                     "unbekannte Methode: " + base::Quote(name)});
  }
  cases.push_back({R"({"id":6,"method":"Version\u0000","args":[]})", 6, "unbekannte Methode: *"});
  cases.push_back({base::WriteJSON(base::Json{{"id", 7}, {"method", std::string(1 << 20, 'M')}}), 7,
                   "unbekannte Methode: \"MMMM*"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    Answer a = Wire::Read(wire_->Send(c.text), c.id);
    expectError(a, c.error);
    EXPECT_LE(a.error.size(), kMaxErrorBytes + 3);
  }
  nothingHappened(before);
}

// A text of 1 MiB in every text argument, and of 16 MiB in those of a
// method that fails and of one that succeeds: each call answers, and an
// error quoting the text is cut short.
TEST_F(BadCalls, OversizedTextsGetTheirMethodsAnswerShortened) {
  for (const Row& valid : first()) {
    for (size_t i = 0; i < valid.args.size(); i++) {
      if (!valid.args[i].is_string()) continue;
      std::vector<size_t> sizes = {size_t(1) << 20};
      if (valid.method == "OpenPath" || valid.method == "DeleteProfile") sizes.push_back(size_t(16) << 20);
      for (size_t size : sizes) {
        SCOPED_TRACE(fmt::format("{} args[{}] of {} bytes", valid.method, i, size));
        base::Json args = valid.args;
        args[i] = "/" + std::string(size - 1, 'x');
        Answer a = wire_->Call(valid.method, args);
        // Unknown profiles are deleted without complaint; a file is shown
        // in its folder (here "/") whether or not it exists.
        if (valid.method == "DeleteProfile" || valid.method == "RevealFile") {
          EXPECT_TRUE(a.ok) << a;
        } else {
          EXPECT_FALSE(a.ok) << a;
          EXPECT_LE(a.error.size(), kMaxErrorBytes + 3);
        }
        EXPECT_LT(a.bytes, 2 * kMaxErrorBytes);
      }
    }
  }
  EXPECT_EQ(servertest::records(in_.record).size(), 0u);
  EXPECT_EQ(wire_->Call("Version", base::Json::array()).result, "0.6.0");
}

// ".." in model ids, profile ids, kinds and paths: an id is a name looked up
// in a list, never a path, so no file outside is reached; the paths of
// OpenPath and RevealFile are the user's to open.
TEST_F(BadCalls, DotDotNamesReachNoFileOutside) {
  const std::string up = "../../config/models.json";
  auto q = base::Quote(up);
  std::vector<BadCall> cases = {
      {"DeleteModelFiles", {up}, "Modell " + q + " nicht gefunden"},
      {"DeleteModelFiles", {"../models/img"}, "Modell \"../models/img\" nicht gefunden"},
      {"StartDownload", {up}, "Modell " + q + " nicht in models.json"},
      {"GetDownloadPlan", {up}, "Modell " + q + " nicht in models.json"},
      {"CancelDownload", {up}, "kein aktiver Download fuer " + up},
      {"SwitchModel", {up}, "Modell " + q + " nicht in models.json"},
      {"SaveTuning", base::Json::array({up, {{"vae", "cpu"}}}), "Modell " + q + " nicht in models.json"},
      {"StartServer", {{{"modelId", up}, {"port", port_}}}, "Modell " + q + " nicht in models.json"},
      {"OpenLegal", {"../license.en"}, "unbekannter Text: \"../license.en\""},
  };
  auto before = tree();
  for (const BadCall& c : cases) {
    SCOPED_TRACE(c.method + " " + base::WriteJSON(c.args));
    expectError(wire_->Call(c.method, c.args), c.error);
  }
  nothingHappened(before);

  // A profile id is a name in profiles.json.
  base::Json p = {{"id", "../../profil"}, {"name", "P"}, {"backend", "cpu"}};
  Answer saved = wire_->Call("SaveProfile", base::Json::array({p}));
  EXPECT_TRUE(saved.ok) << saved;
  EXPECT_TRUE(wire_->Call("DeleteProfile", {"../../profil"}).ok);
  std::set<std::string> changed;
  for (const auto& [path, content] : tree()) {
    if (!before.count(path) || before[path] != content) changed.insert(path);
  }
  EXPECT_THAT(changed, testing::ElementsAre((root() / "profiles.json").string()));
  EXPECT_TRUE(wire_->Call("OpenPath", {(root() / "output/../geoeffnet").string()}).ok);
  EXPECT_TRUE(fs::is_directory(root() / "geoeffnet"));
  EXPECT_TRUE(waitOpened(root() / "output/../geoeffnet"));
  EXPECT_TRUE(wire_->Call("RevealFile", {(root() / "output/../output/bild.png").string()}).ok);
  EXPECT_TRUE(waitOpened(root() / "output/../output"));
}

}  // namespace
}  // namespace gui::bridge
