/*
 * Exercises switching a model on or off against a real catalogue file: the tests load a text into
 * a manager, call SetEnabled and read the file back. Successful switches are compared byte for
 * byte with an expected document, so a moved key, a changed escape or a lost unknown member shows
 * up as a failure. The refused and failed switches check the error message together with what the
 * file holds afterwards. One test lowers the file-size limit of the whole process and must put it
 * back before it checks anything.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "modelmanager/tool_test.h"

namespace modelmanager {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CatalogueEditTest : public ToolInstall {
 protected:
  // Directory iteration has no defined order, so the names are sorted before they are compared. An
  // exact list also reveals a temporary file left behind by a write.
  std::vector<std::string> configFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "config"))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// indented writes a document the way the shipped catalogue is written.
std::string indented(const std::string& json) {
  // The indent of 2 and the final line feed match what persist writes, which is what makes byte
  // comparison possible. The parse result is dereferenced unchecked, so json must be valid.
  return base::WriteJSON(*base::ParseJSON(json), {.indent = 2}) + "\n";
}

TEST_F(CatalogueEditTest, ShippedCatalogueRoundTripChangesOnlyTheOneValue) {
  const std::string shipped = testutil::ReadAll(testutil::SourceDir() / "config/models.json");
  Manager m = load(shipped);

  // The expected file: the shipped text with the first "enabled": false
  // after sdxl-turbo's id turned to true, every other byte the same.
  std::string want = shipped;
  // The inner find gives the offset where the outer one starts, so entries before sdxl-turbo are
  // skipped. The entry must itself hold the disabled value, or a later entry's would match.
  size_t at = want.find("\"enabled\": false", want.find("\"id\": \"sdxl-turbo\""));
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of the searched text, quotes and space included; the replacement is one byte
  // shorter.
  want.replace(at, 16, "\"enabled\": true");

  ASSERT_TRUE(m.SetEnabled("sdxl-turbo", true));
  EXPECT_EQ(testutil::ReadAll(catalogue()), want);
  EXPECT_TRUE((*m.Find("sdxl-turbo"))->Enabled);

  ASSERT_TRUE(m.SetEnabled("sdxl-turbo", false));
  EXPECT_EQ(testutil::ReadAll(catalogue()), shipped);
  EXPECT_EQ(fs::status(catalogue()).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(configFiles(), (std::vector<std::string>{"models.json", "profiles.json", "settings.json"}));
}

TEST_F(CatalogueEditTest, KeepsWhatTheRecordDoesNotRead) {
  // Each on differs from the state the entry loads with, since SetEnabled refuses a switch that
  // changes nothing; a null or missing value loads as disabled. For the missing value,
  // requires_token ranks -1 and size_gb 23, both below enabled at 24, so they are copied first;
  // note at 25 is the first key above it, and enabled goes in just before.
  struct {
    const char* name;
    const char* entry;  // the entry of id "x" before the switch
    bool on;
    const char* want;  // the entry after it
  } cases[] = {
      {"control panel keys stay in place",
       R"({"id":"x","file_name":"x.gguf","upscale_file":"u.pth","upscale_url":"https://h/u.pth","size_gb":1.5,
           "enabled":false,"requires_token":true,"license":{"name":"L","url":"https://h/l","extra":1},"custom":[1,2]})",
       true,
       R"({"id":"x","file_name":"x.gguf","upscale_file":"u.pth","upscale_url":"https://h/u.pth","size_gb":1.5,
           "enabled":true,"requires_token":true,"license":{"name":"L","url":"https://h/l","extra":1},"custom":[1,2]})"},
      {"the member the reader takes is the one changed", R"({"id":"x","file_name":"x.gguf","Enabled":true,"note":"a"})",
       false, R"({"id":"x","file_name":"x.gguf","Enabled":false,"note":"a"})"},
      {"a null value is replaced", R"({"id":"x","file_name":"x.gguf","enabled":null})", true,
       R"({"id":"x","file_name":"x.gguf","enabled":true})"},
      {"a missing value goes where the record writes it",
       R"({"id":"x","requires_token":true,"file_name":"x.gguf","size_gb":2,"note":"n","default_args":null})", true,
       R"({"id":"x","requires_token":true,"file_name":"x.gguf","size_gb":2,"enabled":true,"note":"n","default_args":null})"},
      {"a missing value after every known key", R"({"id":"x","file_name":"x.gguf","zz":"last"})", true,
       R"({"id":"x","file_name":"x.gguf","zz":"last","enabled":true})"},
      {"texts keep their escapes",
       R"({"id":"x","file_name":"x.gguf","enabled":false,"note":"a \u003cb\u003e \u0026 ü \u2028"})", true,
       R"({"id":"x","file_name":"x.gguf","enabled":true,"note":"a \u003cb\u003e \u0026 ü \u2028"})"},
  };
  for (const auto& c : cases) {
    const std::string other = R"({"id":"y","file_name":"y.gguf","enabled":false,"own":{"k":"v"}})";
    // The entry under test stands second, after a disabled neighbour with a key of its own, and
    // between top-level members outside the list. A rewrite that touched the wrong entry or
    // dropped its surroundings would fail the comparison.
    auto doc = [&](const std::string& entry) {
      return indented(R"({"version":3,"models":[)" + other + "," + entry + R"(],"trailer":"kept"})");
    };
    Manager m = load(doc(c.entry));
    auto st = m.SetEnabled("x", c.on);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(testutil::ReadAll(catalogue()), doc(c.want)) << c.name;
  }
}

TEST_F(CatalogueEditTest, RefusalsLeaveTheFileAlone) {
  const std::string text =
      indented(R"({"models":[{"id":"on","file_name":"a","enabled":true},{"id":"off","file_name":"b"}]})");
  struct {
    const char* id;
    bool on;
    const char* want;
  } cases[] = {
      {"on", true, "model \"on\" is already enabled"},
      {"off", false, "model \"off\" is already disabled"},
      {"On", false, "model \"On\" not found in config"},
  };
  for (const auto& c : cases) {
    Manager m = load(text);
    auto st = m.SetEnabled(c.id, c.on);
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(testutil::ReadAll(catalogue()), text) << c.id;
  }
}

TEST_F(CatalogueEditTest, KeepsEditsMadeSinceTheCatalogueWasRead) {
  // The manager still holds the name "A" after the file says "Renamed". The new name survives
  // because persist reads the file again and takes only the enabled value from memory.
  Manager m = load(indented(R"({"models":[{"id":"a","file_name":"a","name":"A"},{"id":"b","file_name":"b"}]})"));
  // Another program edits the file while this manager holds it.
  root.Write("config/models.json",
             indented(R"({"models":[{"id":"a","file_name":"a","name":"Renamed"},{"id":"b","file_name":"b"}]})"));
  ASSERT_TRUE(m.SetEnabled("b", true));
  EXPECT_EQ(
      testutil::ReadAll(catalogue()),
      indented(
          R"({"models":[{"id":"a","file_name":"a","name":"Renamed"},{"id":"b","file_name":"b","enabled":true}]})"));
}

TEST_F(CatalogueEditTest, FailedWriteKeepsTheOldFile) {
  const std::string text = indented(R"({"models":[{"id":"a","file_name":"a.gguf","enabled":false,"note":")" +
                                    std::string(200, 'n') + R"("}]})");
  Manager m = load(text);
  // A file-size limit below the catalogue's size makes every write of it
  // fail, as a full disk would, also for a privileged user.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write return an error instead, so this must come before the limit is lowered.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops; the hard limit stays, so the old value can be restored without
  // privileges. The 200-character note alone takes the text past 64 bytes.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = m.SetEnabled("a", true);
  // Restored ahead of the assertions, because a failing ASSERT returns at once and would leave the
  // limit on for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("writing config to " + catalogue().string() + ": "));
  EXPECT_THAT(st.error().message(), HasSubstr("file too large"));
  EXPECT_EQ(testutil::ReadAll(catalogue()), text);
  EXPECT_EQ(configFiles(), (std::vector<std::string>{"models.json", "profiles.json", "settings.json"}));
  EXPECT_FALSE((*m.Find("a"))->Enabled);  // the manager agrees with the file
}

TEST_F(CatalogueEditTest, UnreadableCatalogueAtWriteTime) {
  Manager m = load(indented(R"({"models":[{"id":"a","file_name":"a"}]})"));
  struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"broken", "{", "serialising config: " + catalogue().string() + ": invalid JSON"},
      {"entry gone", indented(R"({"models":[{"id":"b","file_name":"b"}]})"),
       "serialising config: model \"a\" not found in " + catalogue().string()},
  };
  // One manager serves all cases: a failed persist sets Enabled back to false, so the next call
  // gets as far as the file again instead of stopping at "already enabled".
  for (const auto& c : cases) {
    root.Write("config/models.json", c.text);
    auto st = m.SetEnabled("a", true);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), StartsWith(c.want)) << c.name;
    EXPECT_EQ(testutil::ReadAll(catalogue()), c.text) << c.name;
  }
  fs::remove(catalogue());
  auto gone = m.SetEnabled("a", true);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), StartsWith("serialising config: open " + catalogue().string()));
}

}  // namespace
}  // namespace modelmanager
