// velksd-models as a user runs it: a temporary install (config/ and models/)
// with its own per-user folders; every download address points at a
// loopback file server.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/testserver/testserver.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::TempDir;

// One run of the program as the tests see it. The status stays -1 when the program could not be
// started or did not exit by itself, so a test expecting 0, 1 or 2 fails in those cases too.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Compared byte for byte: alone when no command is given, and after the "unknown command" line for
// a word the program does not know. A change to the program's help text has to be repeated here.
const char* kUsage =
    "Usage: models <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "  list                  List all models with enabled status and size\n"
    "  download <id>         Download all files for a model (by ID)\n"
    "  download --all        Download all enabled models\n"
    "  enable  <id>          Enable a model (persists to models.json)\n"
    "  disable <id>          Disable a model (persists to models.json)\n"
    "  --version             Print the version and exit\n";

// Expected with two exit codes: 1 when neither an id nor --all is given, and 2 after a flag that
// does not parse, where it follows the parse error.
const char* kDownloadUsage =
    "Usage: models download [--accept-license] [--all | <model-id>]\n"
    "  -accept-license\n"
    "    \tAccept the licence terms of the models being downloaded\n"
    "  -all\n"
    "    \tDownload all enabled models\n";

// Assembled from the "terms" entry in useTestCatalogue: its license name, its English text and its
// url. Change the two together.
const char* kLicenceRefusal =
    "error: terms requires accepting the Example Community License.\n"
    "\n"
    "Use it kindly.\n"
    "\n"
    "https://example.com/LICENSE\n"
    "\n"
    "To accept it, run the command again with --accept-license before the model ID.\n";

// logged: err holds a standard log line with exactly this message.
bool logged(const std::string& err, const std::string& msg) {
  // The prefix is 20 characters long: 10 for the date, a space, 8 for the time and a space. That
  // is where the 20 in the comparison below comes from. Being static, the pattern is compiled
  // once.
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d $)");
  for (const std::string& line : base::Split(err, "\n")) {
    // The length is tested first, so substr(20) is not reached for a line shorter than the prefix,
    // where it would throw. The equal length also rules out extra text after the message.
    if (line.size() == 20 + msg.size() && std::regex_match(line.substr(0, 20), prefix) && line.substr(20) == msg) {
      return true;
    }
  }
  return false;
}

// GoogleTest builds a fresh fixture for each test, so the install folder, the server's request
// counts and the output files start anew. Within one test, several runs share them, which is how
// the tests check that a later run fetches nothing again.
class ModelsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // copy_file does not create missing folders, so this comes first.
    fs::create_directories(install_ / "config");
    for (const char* f : {"models.json", "settings.json", "profiles.json"}) {
      // These are the real shipped files. Tests that do not call useTestCatalogue therefore depend
      // on the ids and enabled values in the repository's models.json.
      fs::copy_file(testutil::SourceDir() / "config" / f, install_ / "config" / f);
    }
    // The sizes pick the units seen in the output: 262144 bytes show as 256.0 KB, 3000 as 2.9 KB
    // (3000 / 1024 = 2.93) and 1000 stays in bytes. /off.gguf is served so that a count of 0 means
    // the program did not ask for it.
    srv_.Handle("/pair.gguf", pattern(256 * 1024));
    srv_.Handle("/pair-vae.bin", pattern(3000));
    srv_.Handle("/terms.gguf", pattern(1000));
    srv_.Handle("/off.gguf", pattern(10));
  }

  // Describes a generated body of the given size, with the SHA-256 of that same pattern as a
  // quoted ETag, so header and content agree.
  static httptest::Route pattern(int64_t size) {
    httptest::Route r;
    r.Size = size;
    r.Headers = {{"X-Linked-Etag", "\"" + httptest::PatternSha256(size) + "\""}};
    return r;
  }

  // useTestCatalogue replaces the shipped catalogue with models whose files
  // come from the loopback server.
  void useTestCatalogue() {
    // The order matters: "pair" stands before "terms", so download --all has handled its files by
    // the time the licence stops it. "broken" has no enabled member, which counts as disabled, and
    // its address has no route on the server, which gives the 404 that DownloadFailures expects.
    base::Json models = base::Json::array({
        {{"id", "pair"},
         {"name", "Pair"},
         {"file_name", "pair.gguf"},
         {"hf_url", srv_.URL("/pair.gguf")},
         {"vae_file", "pair-vae.bin"},
         {"vae_url", srv_.URL("/pair-vae.bin")},
         {"size_gb", 0.1},
         {"enabled", true}},
        {{"id", "terms"},
         {"name", "Terms"},
         {"file_name", "terms.gguf"},
         {"hf_url", srv_.URL("/terms.gguf")},
         {"enabled", true},
         {"license",
          {{"name", "Example Community License"},
           {"url", "https://example.com/LICENSE"},
           {"text", {{"de", "Freundlich benutzen."}, {"en", "Use it kindly."}}}}}},
        {{"id", "off"},
         {"name", "Off"},
         {"file_name", "off.gguf"},
         {"hf_url", srv_.URL("/off.gguf")},
         {"enabled", false}},
        {{"id", "broken"}, {"name", "Broken"}, {"file_name", "broken.gguf"}, {"hf_url", srv_.URL("/gone.gguf")}},
    });
    // The path is relative to tmp_ and so names the same file as install_ / "config/models.json",
    // replacing the copy made by SetUp.
    tmp_.Write("install/config/models.json", base::WriteJSON(base::Json{{"models", models}}, {.indent = 2}) + "\n");
  }

  // Sets up everything but standard error, which runIn sends to a file and runOnTerminal to a
  // pseudo-terminal.
  platform::SpawnOptions options(const std::vector<std::string>& args, const fs::path& dir) {
    platform::SpawnOptions opt;
    opt.argv = {(testutil::BinDir() / "velksd-models").string()};
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    opt.dir = dir;
    std::vector<std::string> env = platform::Environ();
    // These entries replace inherited ones, so models cached by the user running the tests, or
    // that user's own token, do not change the results. A test can place a file under
    // cache/VelkSd/models to stand for the per-user models folder.
    env = platform::WithEnv(std::move(env), "XDG_CACHE_HOME", (tmp_ / "cache").string());
    env = platform::WithEnv(std::move(env), "XDG_CONFIG_HOME", (tmp_ / "xdgconfig").string());
    env = platform::WithEnv(std::move(env), "HF_TOKEN", "");
    opt.env = std::move(env);
    // With a file instead of a pipe, nobody has to drain the output while the program runs, so
    // finish can simply wait and read it afterwards.
    opt.out = platform::Stdio::ToFile(tmp_ / "stdout.txt", false);
    return opt;
  }

  // Waits before reading, so the file is complete. A program ended by a signal has no exit code
  // and is reported as -1. Standard error is left for the caller to fill in.
  Outcome finish(std::unique_ptr<platform::Process>& proc) {
    Outcome o;
    platform::WaitStatus ws = proc->Wait();
    o.status = ws.exited ? ws.code : -1;
    o.out = testutil::ReadAll(tmp_ / "stdout.txt");
    return o;
  }

  Outcome run(const std::vector<std::string>& args) { return runIn(install_, args); }

  // dir becomes the working directory, and the program looks for config/models.json relative to
  // it. This is how a test runs it without a configuration.
  Outcome runIn(const fs::path& dir, const std::vector<std::string>& args) {
    platform::SpawnOptions opt = options(args, dir);
    opt.err = platform::Stdio::ToFile(tmp_ / "stderr.txt", false);
    auto proc = platform::Spawn(opt);
    EXPECT_TRUE(proc.has_value()) << (proc ? "" : proc.error().message());
    // EXPECT_TRUE records the failure but carries on, and ASSERT cannot be used in a function that
    // returns a value, so this return keeps *proc from being read when there is no process.
    if (!proc) return {};
    Outcome o = finish(*proc);
    o.err = testutil::ReadAll(tmp_ / "stderr.txt");
    return o;
  }

  // runOnTerminal runs the program with standard error on a pseudo-terminal
  // in raw mode, so its bytes arrive as written; o.err is what it showed.
  Outcome runOnTerminal(const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << base::ErrnoText(errno);
      return {};
    }
    // Without raw mode the terminal would turn each "\n" into "\r\n", and the patterns that expect
    // padding spaces directly before the line break would not match.
    struct termios raw {};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    std::string shown;
    // Read while the program writes; the read ends in EIO once no side
    // holds the terminal any more.
    std::jthread reader([&] {
      char buf[4096];
      ssize_t n;
      // A read broken off by a signal is tried again and adds nothing to the text. Any other
      // error, like an end of file, ends the loop.
      while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) shown.append(buf, static_cast<size_t>(n));
      }
    });
    platform::SpawnOptions opt = options(args, install_);
    opt.err = platform::Stdio::ToFile(ttyname(slave), true);
    auto proc = platform::Spawn(opt);
    EXPECT_TRUE(proc.has_value()) << (proc ? "" : proc.error().message());
    Outcome o;
    if (proc) o = finish(*proc);
    close(slave);  // kept open until the program ended, so the reader never saw an early end
    // The join has to come after the slave is closed, or the read would not end, and before the
    // master is closed, which the thread still reads. It also makes shown complete before it is
    // copied. The same path releases the reader when the program could not be started.
    reader.join();
    close(master);
    o.err = shown;
    return o;
  }

  // The installed copy, which enable and disable rewrite. shipped reads the untouched original in
  // the source tree for comparison.
  std::string catalogue() const { return testutil::ReadAll(install_ / "config/models.json"); }
  std::string shipped() const { return testutil::ReadAll(testutil::SourceDir() / "config/models.json"); }
  std::string golden(const std::string& name) const {
    return testutil::ReadAll(testutil::SourceDir() / "tests/models/testdata" / name);
  }

  // Order matters: install_ is initialised from tmp_, so tmp_ has to be declared first.
  // Destruction runs the other way, so the server is gone before the temporary folder.
  TempDir tmp_;
  fs::path install_ = tmp_ / "install";
  httptest::Server srv_;
};

TEST_F(ModelsProgramTest, CommandLine) {
  // No config folder here, so the cases run in it show what works before the configuration is
  // loaded: the three version spellings do, while "help" already fails on the missing file.
  fs::create_directories(tmp_ / "empty");
  struct {
    const char* name;
    bool inEmptyFolder;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // exact, or a prefix when errPrefix
    bool errPrefix;
  } cases[] = {
      {"no command", false, {}, 1, "", kUsage, false},
      {"version without configuration", true, {"version"}, 0, "velksd-models v0.6.0\n", "", false},
      {"-version", true, {"-version", "ignored"}, 0, "velksd-models v0.6.0\n", "", false},
      {"--version", true, {"--version"}, 0, "velksd-models v0.6.0\n", "", false},
      {"any other word without configuration is a configuration error",
       true,
       {"help"},
       1,
       "",
       "error: config: modelmanager: reading models config: open config/models.json: no such file or directory\n",
       false},
      {"unknown command",
       false,
       {"frobnicate", "x"},
       1,
       "",
       "unknown command: \"frobnicate\"\n\n" + std::string(kUsage),
       false},
      {"commands are compared exactly", false, {"List"}, 1, "", "unknown command: \"List\"\n\n", true},
  };
  for (const auto& c : cases) {
    Outcome o = runIn(c.inEmptyFolder ? tmp_ / "empty" : install_, c.args);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    if (c.errPrefix) {
      EXPECT_THAT(o.err, StartsWith(c.err)) << c.name;
    } else {
      EXPECT_EQ(o.err, c.err) << c.name;
    }
  }

  // Writing a file below it makes .env a directory. This comes last because later runs in this
  // install folder would stop at it.
  tmp_.Write("install/.env/file", "");  // a .env that cannot be read
  Outcome env = run({"list"});
  EXPECT_EQ(env.status, 1);
  EXPECT_THAT(env.err, StartsWith("error: loading .env: "));
}

TEST_F(ModelsProgramTest, ListShowsPresentMissingAndPartlyPresentFiles) {
  // The contents do not matter for the list, which the golden files compare as a whole. Models
  // without such a file cover the missing and partly present cases.
  for (const char* f :
       {"z_image_turbo-Q4_K.gguf", "ae.safetensors", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "clip_l.safetensors"}) {
    tmp_.Write("install/models/" + std::string(f), "weights");
  }
  tmp_.Write("install/models/sd_turbo.safetensors", "");           // 0 bytes: still listed as there
  tmp_.Write("cache/VelkSd/models/wan_2.1_vae.safetensors", "w");  // found in the per-user models folder

  Outcome all = run({"list"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, golden("list.golden"));
  EXPECT_THAT(all.err, IsEmpty());

  // The words after the flag are there to show that list ignores them.
  Outcome enabled = run({"list", "--enabled", "positional", "words"});
  EXPECT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_EQ(enabled.out, golden("list-enabled.golden"));

  // The 0-byte file is listed as present but fetched again by download.
  srv_.Handle("/sd_turbo.safetensors", pattern(500));
  srv_.Handle("/esrgan.pth", pattern(400));
  auto doc = *base::ParseJSON(catalogue());
  // The loop takes references, so the assignments change doc itself. Just the two addresses move
  // to the loopback server; the file name stays as shipped, so the empty file written above is
  // still the one this model looks for.
  for (auto& m : doc["models"]) {
    if (m["id"] == "sd-turbo") {
      m["hf_url"] = srv_.URL("/sd_turbo.safetensors");
      m["upscale_model_url"] = srv_.URL("/esrgan.pth");
    }
  }
  tmp_.Write("install/config/models.json", base::WriteJSON(doc, {.indent = 2}) + "\n");
  Outcome dl = run({"download", "-accept-license", "sd-turbo"});
  EXPECT_EQ(dl.status, 0) << dl.err;
  // The size went from 0 to 500, so the empty file was replaced, and by a single request.
  EXPECT_EQ(fs::file_size(install_ / "models/sd_turbo.safetensors"), 500u);
  EXPECT_EQ(srv_.Count("/sd_turbo.safetensors"), 1u);
}

TEST_F(ModelsProgramTest, ListFlagsAndEmptyLists) {
  useTestCatalogue();
  // A flag error exits with 2 and prints the flag's usage, while asking for help with -h counts as
  // success.
  Outcome bad = run({"list", "-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -x\nUsage of list:\n  -enabled\n    \tShow only enabled models\n");
  EXPECT_THAT(bad.out, IsEmpty());
  EXPECT_EQ(run({"list", "-h"}).status, 0);

  // An entry without an enabled member counts as disabled, so the filter leaves nothing although
  // the catalogue has a model.
  tmp_.Write("install/config/models.json", R"({"models": [{"id": "a", "file_name": "a.gguf"}]})");
  Outcome none = run({"list", "-enabled"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No models found.\n");
  tmp_.Write("install/config/models.json", R"({"models": []})");
  EXPECT_EQ(run({"list"}).out, "No models found.\n");
}

TEST_F(ModelsProgramTest, DownloadShowsProgressOnATerminal) {
  useTestCatalogue();
  Outcome o = runOnTerminal({"download", "pair"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, IsEmpty());
  // value_or turns a file that cannot be read into an empty string, which then fails the
  // comparison instead of ending the test program.
  EXPECT_EQ(base::ReadFile(install_ / "models/pair.gguf").value_or(""), httptest::PatternBody(256 * 1024));
  EXPECT_EQ(base::ReadFile(install_ / "models/pair-vae.bin").value_or(""), httptest::PatternBody(3000));

  // The first drawn line: no rate yet, padded to 80 bytes (the arrow is 3).
  std::string first = "↓ pair.gguf     0%   0 B / 256.0 KB";
  // The text is 37 bytes, so 43 spaces follow. That makes 80 bytes but 78 columns, as the arrow is
  // 3 bytes wide and takes one column. A text longer than 80 bytes would make the subtraction wrap
  // around.
  first.append(80 - first.size(), ' ');
  EXPECT_THAT(o.err, StartsWith("\r" + first)) << o.err;
  // The done line covers the whole progress line it replaces.
  EXPECT_TRUE(std::regex_search(o.err, std::regex("\r✓ pair\\.gguf   256\\.0 KB   [0-9.]+ [KMGT]?B/s   [0-9]+s +\n")))
      << o.err;
  std::string second = "↓ pair-vae.bin     0%   0 B / 2.9 KB";
  second.append(80 - second.size(), ' ');
  // Searched for anywhere, since the output of the first file comes before it. Rate and seconds
  // depend on the machine, so the done lines are matched by patterns instead of fixed text.
  EXPECT_THAT(o.err, HasSubstr("\r" + second)) << o.err;
  EXPECT_TRUE(std::regex_search(o.err, std::regex("\r✓ pair-vae\\.bin   2\\.9 KB   [0-9.]+ [KMGT]?B/s   [0-9]+s +\n")))
      << o.err;
}

TEST_F(ModelsProgramTest, LicensedModelNeedsConsentBeforeTheModelID) {
  useTestCatalogue();
  // A flag after the id is a positional argument, so it accepts nothing.
  for (const auto& args : {std::vector<std::string>{"download", "terms"},
                           std::vector<std::string>{"download", "terms", "--accept-license"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << args.size();
    // An exact match, so nothing about a download may appear before the refusal.
    EXPECT_EQ(o.err, kLicenceRefusal);
    EXPECT_THAT(o.out, IsEmpty());
  }
  // Counted after both refusals: the licence is checked before the server is asked for anything.
  EXPECT_EQ(srv_.Count("/terms.gguf"), 0u);
  EXPECT_FALSE(fs::exists(install_ / "models/terms.gguf"));

  Outcome ok = run({"download", "--accept-license", "terms"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(fs::file_size(install_ / "models/terms.gguf"), 1000u);
  EXPECT_THAT(ok.err, HasSubstr("\r✓ terms.gguf   1000 B   "));

  // Present files need no consent, and nothing is fetched.
  Outcome again = run({"download", "terms"});
  EXPECT_EQ(again.status, 0) << again.err;
  // The logged path is relative because the program runs inside the install folder.
  EXPECT_TRUE(logged(again.err, "already present: models/terms.gguf")) << again.err;
  EXPECT_EQ(srv_.Count("/terms.gguf"), 1u);
  // The acceptance was for that one run: nothing of it was stored.
  EXPECT_EQ(catalogue().find("accept"), std::string::npos);
}

TEST_F(ModelsProgramTest, DownloadAllSkipsWhatIsComplete) {
  useTestCatalogue();
  // A file that is there and not empty counts as complete, so this one must not be requested.
  tmp_.Write("install/models/pair.gguf", httptest::PatternBody(256 * 1024));
  tmp_.Write("install/models/pair-vae.bin", "");  // empty: fetched again

  Outcome o = run({"download", "--all", "--accept-license", "off"});  // the id is ignored
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Downloading all enabled models…\n");
  EXPECT_TRUE(logged(o.err, "already present: models/pair.gguf")) << o.err;
  EXPECT_EQ(srv_.Count("/pair.gguf"), 0u);
  EXPECT_EQ(srv_.Count("/pair-vae.bin"), 1u);
  EXPECT_EQ(srv_.Count("/terms.gguf"), 1u);
  EXPECT_EQ(srv_.Count("/off.gguf"), 0u);
  EXPECT_EQ(fs::file_size(install_ / "models/pair-vae.bin"), 3000u);

  Outcome again = run({"download", "--all"});  // all present: no consent needed either
  EXPECT_EQ(again.status, 0) << again.err;
  // The total covers both runs: one request for pair-vae.bin and one for terms.gguf, both from the
  // first. The second run added none.
  EXPECT_EQ(srv_.Requests().size(), 2u);

  // Without consent the licensed model stops the run after the models before it.
  fs::remove(install_ / "models/terms.gguf");
  fs::remove(install_ / "models/pair-vae.bin");
  Outcome refused = run({"download", "--all"});
  EXPECT_EQ(refused.status, 1);
  // Matched at the end because the lines about the files of "pair" come before the refusal.
  EXPECT_THAT(refused.err, EndsWith(kLicenceRefusal));
  // The second fetch shows that "pair" was completed before the stop, while the count for
  // terms.gguf stays at 1 from the first run.
  EXPECT_EQ(srv_.Count("/pair-vae.bin"), 2u);
  EXPECT_EQ(srv_.Count("/terms.gguf"), 1u);
}

TEST_F(ModelsProgramTest, DownloadFailures) {
  useTestCatalogue();
  // Exit code 1 stands for a command that could not be carried out, 2 for a flag that could not be
  // parsed.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"download"}, 1, kDownloadUsage},
      {{"download", "--accept-license"}, 1, kDownloadUsage},
      {{"download", "nope"}, 1, "error: model \"nope\" not found in config\n"},
      {{"download", "broken"},
       1,
       "error: downloading diffusion model (broken.gguf): unerwarteter HTTP-Status 404 für " + srv_.URL("/gone.gguf") +
           "\n"},
      {{"download", "-all=maybe"},
       2,
       "invalid boolean value \"maybe\" for -all: parse error\n" + std::string(kDownloadUsage)},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << base::Join(c.args, " ");
    EXPECT_EQ(o.err, c.err) << base::Join(c.args, " ");
    EXPECT_THAT(o.out, IsEmpty());
  }
  // A failed download must not leave a file under the final name, or a later run could take it for
  // present.
  EXPECT_FALSE(fs::exists(install_ / "models/broken.gguf"));
}

TEST_F(ModelsProgramTest, EnableDisableRoundTrip) {
  // sdxl-turbo is off in the shipped file; switching it on changes exactly
  // one value, and the control panel's own members (requires_token,
  // upscale_file, upscale_url) stay byte for byte.
  std::string want = shipped();
  // The inner find gives the place of the id, and the outer one takes the first disabled value
  // after it. If the id is missing, the search starts at npos and finds nothing, which the
  // assertion below catches.
  size_t at = want.find("\"enabled\": false", want.find("\"id\": \"sdxl-turbo\""));
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "enabled": false with its quotes, colon and space. The new text is one
  // byte shorter, so the rest of the file moves up by one.
  want.replace(at, 16, "\"enabled\": true");

  Outcome on = run({"enable", "sdxl-turbo"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Model \"sdxl-turbo\" is now enabled (config/models.json updated).\n");
  EXPECT_THAT(on.err, IsEmpty());
  EXPECT_EQ(catalogue(), want);
  // The line break in front ties the name to the start of a row, so a mention inside another row
  // does not count.
  EXPECT_THAT(run({"list", "-enabled"}).out, HasSubstr("\nsdxl-turbo "));

  Outcome off = run({"disable", "sdxl-turbo"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Model \"sdxl-turbo\" is now disabled (config/models.json updated).\n");
  // Switching it off again must restore the file byte for byte, formatting included.
  EXPECT_EQ(catalogue(), shipped());
}

TEST_F(ModelsProgramTest, ToggleRefusals) {
  // These cases rely on the shipped values: z-image-turbo is on and sdxl-turbo is off. A lone "--"
  // ends the flags and leaves no id, so it gets the plain usage line with status 1, while -all is
  // an unknown flag and gets 2.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"enable", "z-image-turbo"}, 1, "error: model \"z-image-turbo\" is already enabled\n"},
      {{"disable", "sdxl-turbo"}, 1, "error: model \"sdxl-turbo\" is already disabled\n"},
      {{"enable", "nope"}, 1, "error: model \"nope\" not found in config\n"},
      {{"enable"}, 1, "Usage: models enable <model-id>\n"},
      {{"disable", "--"}, 1, "Usage: models disable <model-id>\n"},
      {{"disable", "-all"}, 2, "flag provided but not defined: -all\nUsage: models disable <model-id>\n"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << base::Join(c.args, " ");
    EXPECT_EQ(o.err, c.err) << base::Join(c.args, " ");
    EXPECT_THAT(o.out, IsEmpty());
    // Checked after each case, so a refusal that still rewrites the file is tied to the command
    // that did it.
    EXPECT_EQ(catalogue(), shipped());
  }
}

}  // namespace
