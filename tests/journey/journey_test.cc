// One user's way through the console programs, each run as the real program:
// a fresh install whose catalogue points at a loopback file server; models
// fetched with velksd-models (a licence refused, then accepted; a corrupted
// file refused); velksd-server over the fake engine answering generations and
// edits, unloading and loading again on demand; velksd-generate in both
// modes; and a stop that leaves no process and no hand-off file behind.
//
// The fake nvidia-smi and ffmpeg stand first on PATH, so the server's
// "-profile auto" detection and its ffmpeg lookup see the same machine
// everywhere, whatever tools the host has.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine_process.h"
#include "fake_common.h"
#include "http/client.h"
#include "http/testserver/testserver.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/procinfo.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Generous: the sanitizer build on a loaded machine is slow, and a wait that
// succeeds returns at once.
constexpr std::chrono::milliseconds kLimit = 60s;

// The server prints this line to its standard output once it is up. The test waits for it before
// looking at the other start-up lines, which by then are in the same output file.
constexpr const char* kActive = "velksd-server management layer active";
// The two source types that marked() tells apart: trained media for a picture made from a prompt
// alone, composite for one made from an uploaded source picture.
const std::string kTrained = "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
const std::string kComposite = "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";

// The files on the loopback file server. The fake engine loads any content
// that does not start with one of its marker words as an image model.
const std::string kEditWeights = "journey edit weights " + std::string(40000, 'e');
// Each file starts with its own text, so a download stored under the wrong name fails the content
// comparison.
const std::string kEditVAE = "journey edit vae " + std::string(9000, 'v');
const std::string kPlainWeights = "journey plain weights " + std::string(20000, 'p');
// Served with the digest of other bytes (tamperedWant_), so a downloader that checks what it
// received has to reject it.
const std::string kTamperedWeights = "journey weights that were changed on the way";

// The status stays -1 when the program could not be started or was ended by a signal, so a check
// against 0 or 1 fails in both cases.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads four bytes, most significant first, as PNG stores its lengths: 00 00 01 02 gives 258. Each
// char goes through uint8_t first, because a signed char of 0x80 or more would otherwise spread
// its sign bit over the higher bytes. The caller must make sure that at + 3 lies inside the
// string.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// pngText gives the text of the first tEXt or iTXt chunk with the keyword.
std::optional<std::string> pngText(const std::string& png, const std::string& keyword) {
  // The terminating NUL is part of the comparison, so a keyword that merely begins with the wanted
  // one does not match.
  const std::string key = keyword + '\0';
  // The walk starts behind the 8-byte signature. A chunk is length, type, data and CRC, so 12
  // bytes plus the data: with 20 bytes of data at offset 8, the data starts at 16 and the next
  // chunk at 40. The loop condition guarantees that the length and type can be read.
  for (size_t at = 8; at + 12 <= png.size();) {
    size_t len = be32(png, at);
    // A chunk that claims more data than the string holds ends the search, and the keyword counts
    // as not found.
    if (at + 12 + len > png.size()) break;
    std::string type = png.substr(at + 4, 4);
    std::string data = png.substr(at + 8, len);
    // Moving on before the type is looked at lets the continue below go straight to the next
    // chunk.
    at += 12 + len;
    if ((type != "tEXt" && type != "iTXt") || data.compare(0, key.size(), key) != 0) continue;
    std::string rest = data.substr(key.size());
    if (type == "tEXt") return rest;
    // iTXt: compression flag and method, language tag, translated keyword.
    size_t lang = rest.size() < 2 ? std::string::npos : rest.find('\0', 2);
    // lang and translated are the positions of the NULs that end the language tag and the
    // translated keyword. With both empty, the remainder begins with four zero bytes: lang is 2,
    // translated is 3 and the text starts at 4. A missing NUL is carried along as npos and gives
    // no text.
    size_t translated = lang == std::string::npos ? lang : rest.find('\0', lang + 1);
    if (translated == std::string::npos) return std::nullopt;
    return rest.substr(translated + 1);
  }
  return std::nullopt;
}

// marked: the bytes decode as a PNG of the size (0: any) and carry the
// provenance mark for the model.
::testing::AssertionResult marked(const std::string& png, const std::string& model, bool composite, int width = 0,
                                  int height = 0) {
  // The checks run from coarse to fine, and the first that fails gives the message: decoding,
  // size, Software text, XMP packet, then the single XMP elements.
  int w = 0, h = 0;
  if (!fake::DecodePNG(png, w, h)) return ::testing::AssertionFailure() << "not a PNG that decodes";
  // The width alone decides whether the size is checked; a height given with width 0 is ignored.
  if (width > 0 && (w != width || h != height)) {
    return ::testing::AssertionFailure() << "size " << w << "x" << h << ", want " << width << "x" << height;
  }
  // The version is the one compiled into this test, so the expectation follows a version change
  // without an edit here.
  std::string tool = std::string("VELK SD ") + version::Version;
  // A missing chunk is an empty optional, which compares unequal to any string, so absence fails
  // here as well and is reported as "(none)".
  if (pngText(png, "Software") != tool) {
    return ::testing::AssertionFailure() << "Software text " << pngText(png, "Software").value_or("(none)");
  }
  auto xmp = pngText(png, "XML:com.adobe.xmp");
  if (!xmp) return ::testing::AssertionFailure() << "no XMP packet";
  // Whole elements with their closing tags are searched for, so a model name that only begins with
  // the wanted one is not accepted.
  for (const std::string& want :
       {"<Iptc4xmpExt:DigitalSourceType>" + (composite ? kComposite : kTrained) + "</Iptc4xmpExt:DigitalSourceType>",
        "<Iptc4xmpExt:AISystemUsed>" + model + "</Iptc4xmpExt:AISystemUsed>",
        "<xmp:CreatorTool>" + tool + "</xmp:CreatorTool>"}) {
    if (xmp->find(want) == std::string::npos)
      return ::testing::AssertionFailure() << "XMP lacks " << want << ":\n" << *xmp;
  }
  return ::testing::AssertionSuccess();
}

// row gives the line of a model list that belongs to the id.
std::string row(const std::string& table, const std::string& id) {
  // The space after the id keeps "journey-edit" from matching a row whose id is merely longer. If
  // there is no row, the returned text matches none of the expected columns and explains the
  // failure by itself.
  for (const std::string& line : base::Split(table, "\n")) {
    if (base::StartsWith(line, id + " ")) return line;
  }
  return "(no row for " + id + ")";
}

// multipart builds a form with text fields and one PNG as image[].
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& png) {
  // The parts need CRLF line ends and an empty line before each content, and the last boundary
  // carries two extra dashes. The PNG goes in as raw bytes, so the boundary must be a string that
  // does not occur in it; that is not checked here.
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"source.png\"\r\n"
          "Content-Type: image/png\r\n\r\n" +
          png + "\r\n--" + boundary + "--\r\n";
  return body;
}

// One entry of a response's data array: the decoded picture and the seed reported with it, 0 if
// the response names none.
struct Image {
  std::string png;
  long long seed = 0;
};

// The fixture builds a complete installation in a temporary folder and starts the programs with
// that folder as working directory. The fakes append their starts and the posts they get to one
// record file, which is how the test sees what reached the engine.
class JourneyTest : public ::testing::Test {
 protected:
  // The ports and the file server already exist here, since they are members initialised before
  // SetUp runs; the catalogue and settings written below contain their numbers.
  void SetUp() override {
    // The folders come first, because copy_file and create_symlink do not create missing parents.
    for (const fs::path& d : {install_ / "config", install_ / "bin", install_ / "models", tools_, home_, cache_}) {
      fs::create_directories(d);
    }
    // The settings name only bin/sd-cli. The server is expected to find sd-server in the same
    // folder, and the test later checks that path in the engine's argv.
    fs::copy_file(testutil::FakesDir() / "sd-server", install_ / "bin" / "sd-server");
    fs::copy_file(testutil::FakesDir() / "sd-cli", install_ / "bin" / "sd-cli");
    for (const char* tool : {"nvidia-smi", "ffmpeg"})
      fs::create_symlink(testutil::FakesDir() / tool, tools_ / tool);
    fs::copy_file(testutil::SourceDir() / "config" / "profiles.json", install_ / "config" / "profiles.json");

    // The first three announce the true digest of their body. The last announces a digest that
    // does not belong to its body.
    serve("/journey-edit.gguf", kEditWeights, base::Sha256Hex(kEditWeights));
    serve("/journey-edit-vae.safetensors", kEditVAE, base::Sha256Hex(kEditVAE));
    serve("/journey-plain.gguf", kPlainWeights, base::Sha256Hex(kPlainWeights));
    serve("/journey-tampered.gguf", kTamperedWeights, tamperedWant_);

    // The text is given in two languages; the refusal that the test expects carries the English
    // one.
    base::Json licence = {{"name", "Lighthouse Community Licence"},
                          {"url", "https://licence.test/lighthouse"},
                          {"text", {{"de", "Freundlich zu Leuchttuermen sein."}, {"en", "Be kind to lighthouses."}}}};
    // The entries differ on purpose in what the test reads back: journey-edit has a VAE and so
    // counts two files, journey-plain has one file and no licence, and journey-tampered has no
    // size_gb, which the list shows as a question mark. The step counts 3 and 2 show whose default
    // arguments reached the engine.
    base::Json models = base::Json::array({
        {{"id", "journey-edit"},
         {"name", "Journey Edit"},
         {"file_name", "journey-edit.gguf"},
         {"hf_url", srv_.URL("/journey-edit.gguf")},
         {"vae_file", "journey-edit-vae.safetensors"},
         {"vae_url", srv_.URL("/journey-edit-vae.safetensors")},
         {"size_gb", 0.2},
         {"enabled", true},
         {"license", licence},
         {"default_args", base::Json::array({"--cfg-scale", "1.0", "--steps", "3", "--sampling-method", "euler"})},
         {"edit", true}},
        {{"id", "journey-plain"},
         {"name", "Journey Plain"},
         {"file_name", "journey-plain.gguf"},
         {"hf_url", srv_.URL("/journey-plain.gguf")},
         {"size_gb", 0.1},
         {"enabled", true},
         {"default_args", base::Json::array({"--steps", "2", "--sampling-method", "euler"})}},
        {{"id", "journey-tampered"},
         {"name", "Journey Tampered"},
         {"file_name", "journey-tampered.gguf"},
         {"hf_url", srv_.URL("/journey-tampered.gguf")},
         {"enabled", false}},
    });
    write("config/models.json", base::WriteJSON(base::Json{{"models", models}}, {.indent = 2}) + "\n");
    // The paths are relative and count from the installation folder, which options() makes the
    // working directory. The port in server_url is the one the engine is expected to listen on,
    // not the port of the server's own routes.
    write("config/settings.json",
          R"({"output_dir":"output","log_level":"info","models_dir":"models","sd_binary_path":"bin/sd-cli",)"
          R"("active_profile":"","default_mode":"cli","server_url":"http://127.0.0.1:)" +
              std::to_string(enginePort_) + R"("})");
  }

  void TearDown() override {
    // Only on a failed run is anything left: the server's group dies with its
    // handle, and an engine that outlived it is ended here.
    server_.reset();
    // GoogleTest calls TearDown also when an ASSERT has left the test body early, and the record
    // file still exists because tmp_ is destroyed later.
    for (const base::Json& s : fake::ReadRecords(record_, "start")) {
      int pid = s.value("pid", 0);
      // ours() also rejects 0, the default for a record without a pid; kill(0, ...) would hit the
      // test's own process group.
      if (ours(pid)) kill(pid, SIGKILL);
    }
  }

  // The header carries the digest that the downloader compares with the bytes it received, in
  // quotes as an ETag is written.
  void serve(const std::string& path, const std::string& body, const std::string& sha) {
    srv_.Handle(path, httptest::WithBody(body, {{"X-Linked-Etag", "\"" + sha + "\""}}));
  }
  void write(const std::string& rel, const std::string& content) {
    // A failing ASSERT leaves this helper only and SetUp goes on, but GoogleTest then skips the
    // test body because SetUp had a fatal failure.
    ASSERT_TRUE(base::WriteFileAtomic(install_ / rel, content));
  }

  // The programs see only this test's folders and tools.
  std::vector<std::string> env() const {
    // The inherited variables are filtered before the test's own values are added. Otherwise a
    // name could occur twice, and which of the two counts would be up to the reading program.
    std::vector<std::string> e;
    for (const std::string& kv : platform::Environ()) {
      std::string name = kv.substr(0, kv.find('='));
      if (base::StartsWith(name, "VELKSD_") || base::StartsWith(name, "FAKE_") || base::StartsWith(name, "XDG_") ||
          name == "HOME" || name == "PATH" || name == "HF_TOKEN" || name == "SD_FFMPEG_PATH" || name == "no_proxy" ||
          name == "NO_PROXY") {
        continue;
      }
      e.push_back(kv);
    }
    const char* path = std::getenv("PATH");
    // The fakes come before the host's folders, so they win the lookup, while ordinary tools stay
    // reachable behind them.
    e.push_back("PATH=" + tools_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    e.push_back("HOME=" + home_.string());
    // The programs keep their hand-off files and logs below this folder; handOff() names the
    // place.
    e.push_back("XDG_CACHE_HOME=" + cache_.string());
    // This tells the fakes where to write and at the same time marks their processes: ours() looks
    // for exactly this entry.
    e.push_back("FAKE_SD_RECORD=" + record_.string());
    // Proxy settings of the host are not filtered out above, so loopback addresses are exempted
    // here, in both spellings because programs differ in which one they read.
    e.push_back("no_proxy=127.0.0.1,localhost");
    e.push_back("NO_PROXY=127.0.0.1,localhost");
    return e;
  }

  platform::SpawnOptions options(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& stem) const {
    // Output goes to files named after the stem instead of pipes, so the server's text can be read
    // while it runs and no full pipe can block a program.
    platform::SpawnOptions o;
    o.argv = {(testutil::BinDir() / program).string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = install_;
    o.env = env();
    o.out = platform::Stdio::ToFile(tmp_ / (stem + ".out"), false);
    o.err = platform::Stdio::ToFile(tmp_ / (stem + ".err"), false);
    return o;
  }

  Outcome run(const std::string& program, const std::vector<std::string>& args) {
    // A fresh number for each run (run1, run2, ...) keeps the output of an earlier run for a look
    // after a failure.
    std::string stem = "run" + std::to_string(++runs_);
    std::string what = program + " " + base::Join(args, " ");
    auto p = platform::Spawn(options(program, args, stem));
    EXPECT_TRUE(p.has_value()) << what << ": " << (p ? "" : p.error().message());
    Outcome o;
    if (!p) return o;
    auto ws = (*p)->WaitFor(kLimit);
    // On a timeout the program is killed and then waited for, so it has ended and its output is
    // complete before the files are read.
    if (!ws) {
      ADD_FAILURE() << what << " still runs after " << kLimit.count() << " ms";
      (void)(*p)->Kill();
      ws = (*p)->Wait();
    }
    o.status = ws->exited ? ws->code : -1;
    o.out = testutil::ReadAll(tmp_ / (stem + ".out"));
    o.err = testutil::ReadAll(tmp_ / (stem + ".err"));
    return o;
  }

  void startServer(const std::vector<std::string>& args) {
    auto p = platform::Spawn(options("velksd-server", args, "server"));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    server_ = std::move(*p);
  }
  std::string serverOut() const { return testutil::ReadAll(tmp_ / "server.out"); }
  std::string serverErr() const { return testutil::ReadAll(tmp_ / "server.err"); }
  // waitServerOut waits until the server printed the text or ended.
  bool waitServerOut(const std::string& text) {
    // The wait ends as well when the server exits, so a failed start is reported at once and not
    // after the whole limit.
    testutil::WaitFor([&] { return serverOut().find(text) != std::string::npos || server_->TryWait().has_value(); },
                      kLimit);
    // The output is read once more because the wait may have ended through an exit or the limit;
    // text printed just before an exit still counts.
    return serverOut().find(text) != std::string::npos;
  }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& contentType = "application/json") {
    http::Request r;
    r.Method = method;
    r.URL = "http://127.0.0.1:" + std::to_string(proxyPort_) + path;
    r.Body = body;
    if (!body.empty()) r.Header.Set("Content-Type", contentType);
    // The limit has to cover a request that loads the model first, as the one after the unload
    // does.
    r.Timeout = kLimit;
    auto resp = http::Do(r);
    EXPECT_TRUE(resp.has_value()) << method << " " << path << ": " << (resp ? "" : resp.error().message());
    // After a failed transfer the caller gets an empty response, so its own checks can go on and
    // report instead of reading a missing value.
    return resp ? *resp : http::Response{};
  }
  base::Json engineStatus() {
    auto j = base::ParseJSON(call("GET", "/velksd/status").Body);
    // Anything but a JSON object becomes an empty one, since value() throws on other types.
    // engineState() then gives "", which equals no state the test waits for.
    return j && j->is_object() ? *j : base::Json::object();
  }
  std::string engineState() { return engineStatus().value("state", ""); }

  static std::vector<Image> images(const http::Response& r) {
    std::vector<Image> out;
    auto j = base::ParseJSON(r.Body);
    // Looking up a missing "data" inserts a null, which is not an array, so an error reply without
    // images ends here with its status and body in the message.
    if (!j || !j->is_object() || !(*j)["data"].is_array()) {
      ADD_FAILURE() << "no images in " << r.Status << " " << r.Body;
      return out;
    }
    for (const base::Json& d : (*j)["data"]) {
      auto png = base::Base64Decode(d.value("b64_json", ""));
      EXPECT_TRUE(png.has_value()) << "b64_json does not decode";
      // A picture that does not decode stays in the list as an empty string, so the positions
      // still match the response and marked() fails for it.
      out.push_back({png.value_or(""), d.value("seed", 0LL)});
    }
    return out;
  }

  // The engine programs this test started, from the fakes' record file.
  std::vector<int> started(const std::string& program) const {
    // The result keeps the order of the record file, so the second element is the engine of the
    // second start.
    std::vector<int> pids;
    for (const base::Json& s : fake::ReadRecords(record_, "start")) {
      // Both fakes write to the same record file; the file name in argv[0] tells sd-server from
      // sd-cli.
      if (fs::path(s["argv"][0].get<std::string>()).filename() == program) pids.push_back(s.value("pid", 0));
    }
    return pids;
  }
  // ours: a live process of this test's fakes, told apart from another
  // test's by its record file, so a reused number is never mistaken.
  bool ours(int pid) const {
    if (pid <= 0 || platform::ProcessProgramName(pid).empty()) return false;
    // Linux gives the environment a process was started with as entries separated by NUL bytes. A
    // whole entry is compared, so a longer path with the same beginning does not match.
    std::string vars = testutil::ReadAll("/proc/" + std::to_string(pid) + "/environ");
    for (const std::string& kv : base::Split(vars, std::string(1, '\0'))) {
      if (kv == "FAKE_SD_RECORD=" + record_.string()) return true;
    }
    return false;
  }

  std::string savedImage(const Outcome& o) const {
    // Matches a whole line such as "image saved: output/a.png (2.3s)" and gives "output/a.png".
    // The path must be free of spaces, and a line must precede it. Without a match the result is
    // "", which the callers' StartsWith checks reject.
    static const std::regex saved(R"(\nimage saved: (\S+) \(\d+\.\ds\)\n)");
    std::smatch m;
    return std::regex_search(o.out, m, saved) ? m[1].str() : "";
  }

  fs::path handOff() const { return cache_ / "VelkSd"; }
  std::string engineURL() const { return std::string(base::TrimSpace(testutil::ReadAll(handOff() / "engine.url"))); }

  // Declared first because the paths below are built from it in declaration order. It is also
  // destroyed last, after the server handle and the file server.
  testutil::TempDir tmp_;
  fs::path install_ = tmp_ / "install";
  fs::path tools_ = tmp_ / "tools";
  fs::path home_ = tmp_ / "home";
  fs::path cache_ = tmp_ / "cache";
  fs::path record_ = tmp_ / "engine-record.jsonl";
  httptest::Server srv_;
  std::string tamperedWant_ = base::Sha256Hex("the bytes the catalogue's host announced");
  // Held for the whole test, so that nothing else on the machine is given
  // them before the server and the engine bind them; two reservations never
  // share a port, so the engine never lands on the proxy's.
  platform::PortReservation proxyHeld_ = platform::ReservePort().value();
  platform::PortReservation engineHeld_ = platform::ReservePort().value();
  // Must stay below the reservations, since members are initialised in the order of their
  // declaration.
  int proxyPort_ = proxyHeld_.port();
  int enginePort_ = engineHeld_.port();
  int runs_ = 0;
  // Empty until startServer() runs. The test needs the handle to notice an early exit and to wait
  // for the end after the stop command.
  std::unique_ptr<platform::Process> server_;
};

// The sections build on each other, and several checks count from the beginning: engine starts,
// lines in the request log, fetches per file. A new request or program run in the middle can
// therefore change numbers expected further down.
TEST_F(JourneyTest, ModelsServerGeneratorAndStop) {
  // ---- velksd-models: list, download, licence, verification ----
  Outcome list = run("velksd-models", {"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The columns are the size from the catalogue and the files present out of those needed;
  // journey-edit needs its weights and its VAE, hence 0/2.
  EXPECT_THAT(row(list.out, "journey-edit"), HasSubstr("   0.2  ")) << list.out;
  EXPECT_THAT(row(list.out, "journey-edit"), HasSubstr("  0/2")) << list.out;
  EXPECT_THAT(row(list.out, "journey-plain"), HasSubstr("  0/1")) << list.out;

  Outcome plain = run("velksd-models", {"download", "journey-plain"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(testutil::ReadAll(install_ / "models/journey-plain.gguf"), kPlainWeights);

  const std::string refusal =
      "error: journey-edit requires accepting the Lighthouse Community Licence.\n\nBe kind to lighthouses.\n\n"
      "https://licence.test/lighthouse\n\n"
      "To accept it, run the command again with --accept-license before the model ID.\n";
  Outcome refused = run("velksd-models", {"download", "journey-edit"});
  EXPECT_EQ(refused.status, 1);
  // The whole text is compared, so nothing else may appear on standard error.
  EXPECT_EQ(refused.err, refusal);
  EXPECT_EQ(srv_.Count("/journey-edit.gguf") + srv_.Count("/journey-edit-vae.safetensors"), 0u)
      << "fetched before the licence was accepted";

  Outcome accepted = run("velksd-models", {"download", "--accept-license", "journey-edit"});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(testutil::ReadAll(install_ / "models/journey-edit.gguf"), kEditWeights);
  EXPECT_EQ(testutil::ReadAll(install_ / "models/journey-edit-vae.safetensors"), kEditVAE);

  // A file whose digest differs from the announced one never takes its name.
  Outcome tampered = run("velksd-models", {"download", "journey-tampered"});
  EXPECT_EQ(tampered.status, 1);
  // The message shows the first 12 hex digits of both digests, the received one before the
  // announced one.
  EXPECT_THAT(tampered.err, EndsWith("error: downloading diffusion model (journey-tampered.gguf): "
                                     "journey-tampered.gguf: Download beschaedigt: SHA-256 " +
                                     base::Sha256Hex(kTamperedWeights).substr(0, 12) + " statt " +
                                     tamperedWant_.substr(0, 12) + "\n"));
  // The whole folder is searched, so a partial download left under a longer name would be found
  // too.
  for (const auto& e : fs::directory_iterator(install_ / "models")) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("tampered"))) << "left behind";
  }

  list = run("velksd-models", {"list"});
  EXPECT_THAT(row(list.out, "journey-edit"), HasSubstr("✓ 2/2")) << list.out;
  EXPECT_THAT(row(list.out, "journey-plain"), HasSubstr("✓ 1/1")) << list.out;
  EXPECT_THAT(row(list.out, "journey-tampered"), HasSubstr("    ?  ")) << list.out;
  EXPECT_THAT(row(list.out, "journey-tampered"), HasSubstr("  0/1")) << list.out;

  // ---- velksd-server start: the licensed model's files are there, so no consent is needed ----
  startServer({"start", "-m", "journey-edit", "-p", std::to_string(proxyPort_), "-profile", "auto"});
  ASSERT_TRUE(waitServerOut(kActive)) << serverOut() << serverErr();
  // The start-up line alone is not enough: a request sent right after it could still be refused.
  ASSERT_TRUE(testutil::WaitListening(proxyPort_)) << "the port is bound after the start-up line";
  const int serverPID = server_->Pid();
  std::string out = serverOut();
  // Only the beginning of the profile name is fixed, enough to show that detection saw the fake
  // graphics card.
  EXPECT_THAT(out, HasSubstr("Profil automatisch gewaehlt: cuda-"));
  EXPECT_THAT(out, HasSubstr("log: " + (handOff() / "logs" / "sd-server.log").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("sd-server started  model: journey-edit\nserver ready\n"));
  EXPECT_THAT(out,
              HasSubstr("OpenAI Proxy: http://0.0.0.0:" + std::to_string(proxyPort_) + "/v1/images/generations\n"));
  EXPECT_EQ(base::TrimSpace(testutil::ReadAll(handOff() / ".velksd-server.pid")), std::to_string(serverPID));
  const std::string engineAddress = "http://localhost:" + std::to_string(enginePort_);
  EXPECT_EQ(engineURL(), engineAddress) << "the engine takes the port of settings server_url";
  EXPECT_THAT(testutil::ReadAll(handOff() / "logs" / "sd-server.log"), HasSubstr("listening on"));

  auto starts = fake::ReadRecords(record_, "start");
  // Counts all fakes, so this also shows that starting the server ran no sd-cli. The pid is kept
  // to recognise this engine after the unload.
  ASSERT_EQ(starts.size(), 1u);
  const int engine1 = starts[0].value("pid", 0);
  EXPECT_TRUE(ours(engine1));
  EXPECT_EQ(base::TrimSpace(testutil::ReadAll(handOff() / ".velksd-engine.pid")), std::to_string(engine1));
  std::string argv = base::Join(starts[0]["argv"].get<std::vector<std::string>>(), " ");
  EXPECT_EQ(starts[0]["argv"][0].get<std::string>(), (install_ / "bin" / "sd-server").string()) << argv;
  EXPECT_THAT(argv, HasSubstr("journey-edit.gguf --vae ")) << argv;
  EXPECT_THAT(argv, HasSubstr("journey-edit-vae.safetensors")) << argv;
  // Matching at the end covers the full port number, so no further digit or argument can follow
  // it.
  EXPECT_THAT(argv, EndsWith("--listen-port " + std::to_string(enginePort_))) << argv;
  // env() removed this variable from the programs' environment, so the value must come from the
  // server's own search along PATH.
  EXPECT_EQ(starts[0]["env"].value("SD_FFMPEG_PATH", ""), (tools_ / "ffmpeg").string());

  Outcome status = run("velksd-server", {"status"});
  EXPECT_EQ(status.out, "status: running (PID " + std::to_string(serverPID) + ")\nserver: " + engineAddress + "\n");

  // ---- a client of the OpenAI routes ----
  http::Response models = call("GET", "/v1/models");
  EXPECT_EQ(models.Status, 200);
  auto modelList = base::ParseJSON(models.Body);
  ASSERT_TRUE(modelList.has_value()) << models.Body;
  EXPECT_EQ((*modelList)["data"][0].value("id", ""), "journey-edit") << models.Body;
  EXPECT_EQ(modelList->value("object", ""), "list");
  base::Json st = engineStatus();
  EXPECT_EQ(st.value("state", ""), "loaded");
  EXPECT_EQ(st.value("pid", 0), engine1);

  http::Response gen =
      call("POST", "/v1/images/generations", R"({"prompt":"a lighthouse at dusk","size":"128x128","n":2,"seed":41})");
  EXPECT_EQ(gen.Status, 200) << gen.Body;
  auto genImages = images(gen);
  ASSERT_EQ(genImages.size(), 2u) << gen.Body;
  for (size_t i = 0; i < genImages.size(); ++i) {
    EXPECT_TRUE(marked(genImages[i].png, "journey-edit", false, 128, 128)) << "image " << i;
    // A batch counts its seeds up from the requested one: 41 for the first image and 42 for the
    // second.
    EXPECT_EQ(genImages[i].seed, 41 + static_cast<long long>(i));
  }
  auto posts = fake::ReadPosts(record_);
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["path"], "/sdapi/v1/txt2img");
  auto sent = base::ParseJSON(posts.back().value("body", ""));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->value("prompt", ""), "a lighthouse at dusk");
  // The two images are asked for in one engine request, not in two.
  EXPECT_EQ(sent->value("batch_size", 0), 2);
  // The request named no steps; the 3 comes from "--steps" in the catalogue's default_args.
  EXPECT_EQ(sent->value("steps", 0), 3) << "the model's default steps";
  EXPECT_EQ(sent->value("sampler_name", ""), "euler");

  std::string source = fake::EncodePNG(64, 48, 3, "");
  const std::string boundary = "velk-journey-5f2c";
  http::Response edit = call("POST", "/v1/images/edits",
                             multipart(boundary, {{"prompt", "paint the lighthouse blue"}, {"seed", "7"}}, source),
                             "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(edit.Status, 200) << edit.Body;
  auto editImages = images(edit);
  ASSERT_EQ(editImages.size(), 1u) << edit.Body;
  // No size is given here; the expected size is checked below in what the engine was asked for.
  EXPECT_TRUE(marked(editImages[0].png, "journey-edit", true));
  posts = fake::ReadPosts(record_);
  EXPECT_EQ(posts.back()["path"], "/sdapi/v1/txt2img") << "an edit model without a mask is answered by txt2img";
  sent = base::ParseJSON(posts.back().value("body", ""));
  ASSERT_TRUE(sent.has_value()) << posts.back().dump();
  // The size follows the source (64x48) scaled to about a megapixel.
  EXPECT_EQ(sent->value("width", 0), 1184);
  // 64x48 is 4:3. At 1048576 pixels that would be about 1182x887; the size used is 1184x896, both
  // multiples of 32, or 1060864 pixels.
  EXPECT_EQ(sent->value("height", 0), 896);
  ASSERT_TRUE((*sent)["extra_images"].is_array());
  // Compared after decoding: the source must reach the engine byte for byte.
  EXPECT_EQ(base::Base64Decode((*sent)["extra_images"][0].get<std::string>()).value_or(""), source);

  // ---- unload, then a request that loads the model again ----
  http::Response unload = call("POST", "/velksd/unload");
  EXPECT_EQ(unload.Status, 200) << unload.Body;
  EXPECT_TRUE(testutil::WaitFor([&] { return engineState() == "unloaded"; }, kLimit)) << engineStatus().dump();
  // The reported state and the end of the process are awaited separately, since one does not prove
  // the other.
  EXPECT_TRUE(testutil::WaitFor([&] { return !ours(engine1); }, kLimit)) << "the unloaded engine still runs";
  EXPECT_FALSE(fs::exists(handOff() / "engine.url"));
  status = run("velksd-server", {"status"});
  // The server itself stays up under the same PID; only the engine is gone.
  EXPECT_EQ(status.out, "status: running (PID " + std::to_string(serverPID) +
                            ") \u2014 Modell entladen, laedt beim naechsten Auftrag\n");

  http::Response again =
      call("POST", "/v1/images/generations", R"({"prompt":"the lighthouse again","size":"64x64","seed":99})");
  // A single request is enough: it is held while the engine starts and then answered normally,
  // without a retry by the client.
  EXPECT_EQ(again.Status, 200) << again.Body;
  auto againImages = images(again);
  ASSERT_EQ(againImages.size(), 1u);
  EXPECT_TRUE(marked(againImages[0].png, "journey-edit", false, 64, 64));
  st = engineStatus();
  EXPECT_EQ(st.value("state", ""), "loaded");
  std::vector<int> engines = started("sd-server");
  ASSERT_EQ(engines.size(), 2u) << "the request started the engine once more";
  EXPECT_NE(engines[1], engine1);
  // Three sources must agree on the new engine: the record written by the fake, the status route
  // and, below, the hand-off file.
  EXPECT_EQ(st.value("pid", 0), engines[1]);
  EXPECT_EQ(engineURL(), engineAddress) << "a reload keeps the port";

  // ---- velksd-generate: its own sd-cli, then the loaded engine directly ----
  Outcome cli = run("velksd-generate", {"-m", "journey-plain", "-p", "a quiet harbour", "-mode", "cli", "-seed", "5"});
  ASSERT_EQ(cli.status, 0) << cli.err;
  std::string cliPath = savedImage(cli);
  ASSERT_THAT(cliPath, StartsWith("output/journey-plain_")) << cli.out;
  // The printed path is relative to the program's working directory, so it is joined to the
  // installation folder before reading.
  EXPECT_TRUE(marked(testutil::ReadAll(install_ / cliPath), "journey-plain", false));
  ASSERT_EQ(started("sd-cli").size(), 1u);

  // The record already holds the posts made through the server, so the check below compares with
  // this number.
  size_t postsBefore = fake::ReadPosts(record_).size();
  Outcome direct =
      run("velksd-generate", {"-m", "journey-edit", "-p", "a harbour at night", "-mode", "server", "-seed", "6"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  std::string directPath = savedImage(direct);
  ASSERT_THAT(directPath, StartsWith("output/journey-edit_")) << direct.out;
  // This picture did not pass through the server, so the generator has to put the provenance mark
  // in itself.
  EXPECT_TRUE(marked(testutil::ReadAll(install_ / directPath), "journey-edit", false));
  posts = fake::ReadPosts(record_);
  ASSERT_EQ(posts.size(), postsBefore + 1) << "one post to the engine named in engine.url";
  sent = base::ParseJSON(posts.back().value("body", ""));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->value("prompt", ""), "a harbour at night");
  EXPECT_EQ(sent->value("seed", 0), 6);

  // ---- velksd-server stop ----
  Outcome stop = run("velksd-server", {"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "server stopped (PID " + std::to_string(serverPID) + ")\n");
  // The stop command is a process of its own; waiting on the handle confirms that the server this
  // test started has really ended.
  ASSERT_TRUE(server_->WaitFor(kLimit).has_value()) << "the server still runs after stop";
  // The name is compared because the system may already have given the number to another program.
  EXPECT_NE(platform::ProcessProgramName(serverPID), "velksd-server");
  // Goes through every recorded start, so the engine from before the unload and the generator's
  // sd-cli are covered as well.
  for (const base::Json& s : fake::ReadRecords(record_, "start")) {
    int pid = s.value("pid", 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return !ours(pid); }, kLimit)) << s["argv"][0] << " " << pid << " left running";
  }
  for (const char* f : {".velksd-server.pid", ".velksd-engine.pid", "engine.url"}) {
    EXPECT_FALSE(fs::exists(handOff() / f)) << f << " left behind";
  }
  EXPECT_EQ(run("velksd-server", {"status"}).out, "status: stopped\n");

  // One line per image request through the server (generation, edit,
  // reload); none for the routes without an image or for the generator's
  // direct post to the engine.
  std::vector<std::string> lines = base::Split(testutil::ReadAll(handOff() / "logs" / "requests.log"), "\n");
  ASSERT_FALSE(lines.empty());
  // Split gives an empty last element when the text ends with a line end; it is removed so that
  // the count below covers real lines.
  EXPECT_EQ(lines.back(), "") << "the log ends with a line end";
  lines.pop_back();
  // Two header lines and three requests. The generation with two images makes one line, not two.
  ASSERT_EQ(lines.size(), 5u) << base::Join(lines, "\n");
  EXPECT_EQ(lines[0], "# VELK SD -- Bildanfragen / image requests");
  EXPECT_EQ(lines[1],
            "# Zeit / time | Client | Groesse / size | Schritte / steps | Seed | Sekunden / seconds | "
            "Ergebnis / result | Prompt");
  const std::string at = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| lokal \| )";
  // The columns are size, steps, seed, seconds, result and prompt. The edit shows the size worked
  // out from its source, and only the last request carries the note about loading, because the
  // engine had been unloaded before it.
  const char* entries[] = {
      R"(128x128 \| 3 \| 41 \| \d+\.\d \| ok \| a lighthouse at dusk)",
      R"(1184x896 \| 3 \| 7 \| \d+\.\d \| ok \| paint the lighthouse blue)",
      R"(64x64 \| 3 \| 99 \| \d+\.\d \| ok \(Modell geladen in \d+\.\d s\) \| the lighthouse again)",
  };
  for (size_t i = 0; i < 3; ++i) {
    // regex_match must cover the whole line, so extra text before or after the expected columns
    // fails; the offset 2 skips the headers.
    EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex(at + entries[i]))) << lines[2 + i];
  }

  // Nothing was fetched twice: the server and the generator found the files.
  for (const char* path : {"/journey-edit.gguf", "/journey-edit-vae.safetensors", "/journey-plain.gguf"}) {
    // A count of one also shows that the refused attempt and the later runs of the programs made
    // no request for these files.
    EXPECT_EQ(srv_.Count(path), 1u) << path;
  }
}

}  // namespace
