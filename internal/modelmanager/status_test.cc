/*
 * Checks the file listing of a model and the download of all enabled models, using the shared tool
 * install and a local server. The listing tests place files, links and empty entries in the search
 * folders and compare role, name and presence. The download test looks at which addresses were
 * requested, to see the catalogue order, the skipped models and the stop at the first failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/log.h"
#include "http/testserver/testserver.h"
#include "modelmanager/tool_test.h"

namespace modelmanager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the downloader's "already present" lines out of the test output.
class StatusTest : public ToolInstall {
 protected:
  httptest::Server srv;
  StatusTest() {
    base::SetLogSink([](std::string_view) {});
  }
  // An empty sink takes the discarding one out again, so later tests in the same process are not
  // silenced.
  ~StatusTest() override { base::SetLogSink({}); }
};

// Turns each entry into "role:file=yes" or "role:file=no", so one comparison covers order, names
// and presence.
std::vector<std::string> states(const ModelStatus& st) {
  std::vector<std::string> out;
  for (const FileStatus& f : st.FileStates)
    out.push_back(f.Role + ":" + f.FileName + (f.Present ? "=yes" : "=no"));
  return out;
}

TEST_F(StatusTest, CountsEveryEntryTheSearchFinds) {
  Manager m = load(base::Json::array({
      {{"id", "three"}, {"file_name", "main.gguf"}, {"vae_file", "vae.bin"}, {"llm_file", "llm.gguf"}},
      {{"id", "none"}, {"file_name", "n.gguf"}, {"vae_file", "n-vae.bin"}},
      {{"id", "empty-and-elsewhere"}, {"file_name", "empty.gguf"}, {"vae_file", "user.bin"}},
      {{"id", "outside"}, {"file_name", "../outside.gguf"}},
      {{"id", "links"}, {"file_name", "dangling.gguf"}, {"vae_file", "linked.bin"}},
  }));
  // The manager was loaded before these files exist, which works because Status searches the
  // folders at each call. The writes also create the models folder that the symlinks below need.
  root.Write("models/vae.bin", "weights");
  root.Write("models/empty.gguf", "");              // a 0-byte file is listed as present
  root.Write("cache/VelkSd/models/user.bin", "w");  // found in the per-user models folder
  root.Write("outside.gguf", "w");                  // never looked up outside the search folders
  // A symlink is a file when its target is one; a dangling one is none.
  fs::create_symlink(root / "nowhere.gguf", root / "models" / "dangling.gguf");
  fs::create_symlink(root / "models" / "vae.bin", root / "models" / "linked.bin");

  auto three = m.Status("three");
  ASSERT_TRUE(three) << three.error().message();
  // The one present file stands between two missing ones, so the listing has to go on after a gap:
  // 1 of 3 is present, and the model is incomplete.
  EXPECT_THAT(states(*three), ElementsAre("diffusion model:main.gguf=no", "VAE:vae.bin=yes", "LLM:llm.gguf=no"));
  EXPECT_EQ(three->PresentCount, 1);
  EXPECT_EQ(three->FileCount, 3);
  EXPECT_FALSE(three->IsComplete());

  struct {
    const char* id;
    int present, count;
    bool complete;
  } cases[] = {
      {"none", 0, 2, false},
      {"empty-and-elsewhere", 2, 2, true},
      {"outside", 0, 1, false},
      {"links", 1, 2, false},
  };
  for (const auto& c : cases) {
    auto st = m.Status(c.id);
    ASSERT_TRUE(st) << c.id;
    EXPECT_EQ(st->PresentCount, c.present) << c.id;
    EXPECT_EQ(st->FileCount, c.count) << c.id;
    EXPECT_EQ(st->IsComplete(), c.complete) << c.id;
  }

  auto missing = m.Status("Three");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "model \"Three\" not found in config");
}

TEST_F(StatusTest, DownloadEnabledTakesEnabledModelsInOrderAndStopsAtTheFirstFailure) {
  srv.Handle("/a.bin", httptest::WithBody("aaaa"));
  srv.Handle("/b.bin", httptest::WithBody("bbbb"));
  srv.Handle("/d.bin", httptest::WithBody("dddd"));
  // No handler is registered for "/c.bin", so the third model gets a 404. With "b" disabled, the
  // walk is a, c and then stops before d.
  Manager m = load(base::Json::array({
      {{"id", "a"}, {"file_name", "a.bin"}, {"hf_url", srv.URL("/a.bin")}, {"enabled", true}},
      {{"id", "b"}, {"file_name", "b.bin"}, {"hf_url", srv.URL("/b.bin")}, {"enabled", false}},
      {{"id", "c"}, {"file_name", "c.bin"}, {"hf_url", srv.URL("/c.bin")}, {"enabled", true}},  // 404
      {{"id", "d"}, {"file_name", "d.bin"}, {"hf_url", srv.URL("/d.bin")}, {"enabled", true}},
  }));
  auto st = m.DownloadEnabled();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("downloading diffusion model (c.bin): unerwarteter HTTP-Status 404"));
  EXPECT_EQ(testutil::ReadAll(models() / "a.bin"), "aaaa");
  EXPECT_EQ(srv.Count("/b.bin"), 0u);  // disabled
  EXPECT_EQ(srv.Count("/d.bin"), 0u);  // after the failure
  EXPECT_FALSE(fs::exists(models() / "c.bin"));

  // The licence gate applies to each model as Download would apply it.
  Manager lic = load(base::Json::array({
      {{"id", "a"}, {"file_name", "a.bin"}, {"hf_url", srv.URL("/a.bin")}, {"enabled", true}},
      {{"id", "terms"},
       {"file_name", "t.bin"},
       {"hf_url", srv.URL("/t.bin")},
       {"enabled", true},
       {"license", {{"name", "Example Licence"}, {"url", "https://example.com/l"}}}},
  }));
  // a.bin is still in the models folder from the first part and has no licence terms, so the walk
  // passes it and is refused at the second model.
  auto refused = lic.DownloadEnabled();
  ASSERT_FALSE(refused);
  const auto* detail = refused.error().As<LicenseError>();
  ASSERT_NE(detail, nullptr) << refused.error().message();
  EXPECT_EQ(detail->Model, "terms");
  EXPECT_EQ(refused.error().message(), "terms requires accepting the Example Licence");
  EXPECT_EQ(srv.Count("/t.bin"), 0u);
}

}  // namespace
}  // namespace modelmanager
