/*
 * Pins down how tunings are checked, applied, stored and read back, and what arguments a profile
 * yields. The table-driven tests compare whole lists, whole files or message beginnings with
 * literals, so a change to the rows of Switches(), the JSON layout or the wording of an error has
 * to be repeated here. The tests that touch files work in a temporary folder, and the failure
 * cases also check that a refused save leaves the file as it was.
 */
#include "config/tuning.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testutil/testutil.h"

namespace config {
namespace {

using testutil::TempDir;

// The arguments follow the table's row order and an empty string leaves a switch unset. All four
// are strings, so a swapped pair still compiles.
Tuning tuning(std::string vae, std::string te, std::string tiling, std::string offload) {
  Tuning t;
  t.VAE = std::move(vae);
  t.TextEncoder = std::move(te);
  t.VAETiling = std::move(tiling);
  t.Offload = std::move(offload);
  return t;
}

// The flags are whole list elements. In the last case "--vae-tiling " with its trailing space
// stands for a value that merely looks like the flag, and must survive. In the "all on" case
// --offload-to-cpu starts in the profile list and ends up last in the model list, because the
// table order decides and not the order of the inputs.
TEST(Tuning, Apply) {
  struct Case {
    std::string name;
    Tuning t;
    Args profile, model;
    Args wantProfile, wantModel;
  } cases[] = {
      {"on moves the switch to the end of the model arguments",
       tuning("", "", "on", ""),
       {"--vae-tiling", "--threads", "8"},
       {"--vae-tiling", "--steps", "20"},
       {"--threads", "8"},
       {"--steps", "20", "--vae-tiling"}},
      {"off removes it from both lists",
       tuning("", "", "off", ""),
       {"--vae-tiling", "--threads", "8"},
       {"--vae-tiling", "--steps", "20"},
       {"--threads", "8"},
       {"--steps", "20"}},
      {"all on, in table order",
       tuning("cpu", "cpu", "on", "on"),
       {"--offload-to-cpu", "--diffusion-fa"},
       {"--clip-on-cpu", "--steps", "4"},
       {"--diffusion-fa"},
       {"--steps", "4", "--vae-on-cpu", "--clip-on-cpu", "--vae-tiling", "--offload-to-cpu"}},
      {"gpu words remove the cpu switches",
       tuning("gpu", "gpu", "", ""),
       {"--vae-on-cpu"},
       {"--clip-on-cpu", "--clip-on-cpu", "-W", "512"},
       {},
       {"-W", "512"}},
      {"empty tuning copies both lists",
       Tuning{},
       {"--vae-tiling", "--threads", "8"},
       {"--vae-tiling"},
       {"--vae-tiling", "--threads", "8"},
       {"--vae-tiling"}},
      {"only whole tokens are removed; value flags are untouched",
       tuning("", "", "off", ""),
       {"--vae-tiling-x", "--threads", "--vae-tiling"},
       {"-p", "--vae-tiling "},
       {"--vae-tiling-x", "--threads"},
       {"-p", "--vae-tiling "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies go in, so that the last two checks can compare them with the case and show that Apply
    // left its inputs alone.
    Args profile = c.profile, model = c.model;
    auto [p, m] = c.t.Apply(profile, model);
    EXPECT_EQ(p, c.wantProfile);
    EXPECT_EQ(m, c.wantModel);
    EXPECT_EQ(profile, c.profile);
    EXPECT_EQ(model, c.model);
  }
}

// Words must match exactly: another letter case, a leading space, or the word of a different
// switch ("on" for the text encoder) is refused.
TEST(Tuning, Validate) {
  struct Case {
    Tuning t;
    std::string want;  // empty: valid
  } cases[] = {
      {Tuning{}, ""},
      {tuning("cpu", "gpu", "on", "off"), ""},
      {tuning("CPU", "", "", ""), "--vae-on-cpu: unbekannter Wert \"CPU\""},
      {tuning("", "on", "", ""), "--clip-on-cpu: unbekannter Wert \"on\""},
      {tuning("", "", "yes", ""), "--vae-tiling: unbekannter Wert \"yes\""},
      {tuning("", "", "", " on"), "--offload-to-cpu: unbekannter Wert \" on\""},
      {tuning("x", "", "", "y"), "--vae-on-cpu: unbekannter Wert \"x\""},  // first row in table order
  };
  for (const Case& c : cases) {
    auto st = c.t.Validate();
    // Success is mapped to an empty string, so one comparison covers both outcomes and a failure
    // prints the unexpected message.
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.want);
  }
}

// The text is compared, so key order counts: vae before text_encoder shows that keys keep the
// table's order and are not sorted.
TEST(Tuning, JSONKeysOmitEmpty) {
  EXPECT_EQ(base::WriteJSON(ToJSON(tuning("cpu", "", "on", ""))), R"({"vae":"cpu","vae_tiling":"on"})");
  EXPECT_EQ(base::WriteJSON(ToJSON(tuning("gpu", "cpu", "off", "on"))),
            R"({"vae":"gpu","text_encoder":"cpu","vae_tiling":"off","offload":"on"})");
  EXPECT_EQ(base::WriteJSON(ToJSON(Tuning{})), "{}");
}

// The "entries" case also fixes two reading rules: a key matches in any letter case ("OFFLOAD"),
// and an unknown key ("x") is ignored even though its value is a number.
TEST(LoadTuning, File) {
  TempDir tmp;
  fs::path path = tmp / "tuning.json";
  std::string p = path.string();
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::map<std::string, Tuning> want;
    std::string err;  // empty: no error
  } cases[] = {
      {"missing file is the normal state", std::nullopt, {}, ""},
      {"empty object", "{}", {}, ""},
      {"null", "null", {}, ""},
      {"entries",
       R"({"flux1-dev": {"vae": "cpu", "vae_tiling": "on"}, "sd-turbo": {"OFFLOAD": "off", "x": 1}})",
       {{"flux1-dev", tuning("cpu", "", "on", "")}, {"sd-turbo", tuning("", "", "", "off")}},
       ""},
      {"one bad entry disables all",
       R"({"good": {"vae": "cpu"}, "flux1-dev": {"vae": "CPU"}})",
       {},
       p + ": flux1-dev: --vae-on-cpu: unbekannter Wert \"CPU\""},
      // The file lists z-model first; the error names the first id in order.
      {"several bad entries: the first id",
       R"({"z-model": {"offload": "yes"}, "a-model": {"vae": "no"}})",
       {},
       p + ": a-model: --vae-on-cpu: unbekannter Wert \"no\""},
      {"wrong type",
       R"({"m": {"vae": 1}})",
       {},
       p + ": json: cannot unmarshal number into field Tuning.vae of type string"},
      {"not JSON", "{", {}, p + ": "},
      {"not an object", "[]", {}, p + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the case that has no file would find the one left by the case before it.
    fs::remove(path);
    if (c.content) tmp.Write("tuning.json", *c.content);
    auto got = LoadTuning(path);
    if (c.err.empty()) {
      // An assertion that ends the test, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the beginning is compared: for broken JSON the cases fix the path and leave the
      // parser's wording open.
      EXPECT_TRUE(base::StartsWith(got.error().message(), c.err)) << got.error().message();
    }
  }
  // A read failure other than a missing file is returned as it is.
  fs::remove(path);
  // A folder in the file's place exists but can't be read as a file, so the error isn't NotFound
  // and must not become an empty map. Unlike removed permissions, this also fails for root.
  fs::create_directories(path);
  auto dir = LoadTuning(path);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().message().find(p), std::string::npos) << dir.error().message();
}

TEST(LoadTuning, PathInDataFolder) {
  TempDir tmp;
  // With the variable unset, a temporary folder that lies below it can't be taken for a managed
  // install, which would send DataDir to the per-user folder.
  testutil::ScopedEnv pf("ProgramFiles", std::nullopt);
  EXPECT_EQ(TuningPath(tmp.path()), tmp / "tuning.json");
}

// Each case writes a starting file, saves one tuning and compares the file byte for byte, final
// newline included.
TEST(SaveTuning, SetsAndRemovesEntries) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string id;
    Tuning t;
    std::string want;  // the file afterwards
    std::string err;   // empty: no error
  };
  // Holds the same a-model entry as the next text plus m1, so removing m1 from this one must give
  // exactly the other.
  const std::string two =
      "{\n  \"a-model\": {\n    \"offload\": \"off\"\n  },\n"
      "  \"m1\": {\n    \"vae\": \"cpu\",\n    \"vae_tiling\": \"on\"\n  }\n}\n";
  const std::string one = "{\n  \"a-model\": {\n    \"offload\": \"off\"\n  }\n}\n";
  for (const Case& c : std::vector<Case>{
           {"the first entry makes the file", std::nullopt, "m1", tuning("cpu", "", "on", ""),
            "{\n  \"m1\": {\n    \"vae\": \"cpu\",\n    \"vae_tiling\": \"on\"\n  }\n}\n", ""},
           {"ids in order, whatever the file's order", R"({"m1":{"vae":"cpu","vae_tiling":"on"}})", "a-model",
            tuning("", "", "", "off"), two, ""},
           {"an entry is replaced whole", one, "a-model", tuning("gpu", "", "", ""),
            "{\n  \"a-model\": {\n    \"vae\": \"gpu\"\n  }\n}\n", ""},
           {"four empty fields remove the entry", two, "m1", Tuning{}, one, ""},
           {"removing the last entry leaves an empty object", one, "a-model", Tuning{}, "{}\n", ""},
           {"removing an unknown id keeps the rest", one, "other", Tuning{}, one, ""},
           {"a wrong word: nothing written", one, "a-model", tuning("CPU", "", "", ""), one,
            "--vae-on-cpu: unbekannter Wert \"CPU\""},
           {"a damaged file must be mended first", "{", "a-model", tuning("cpu", "", "", ""), "{", "PATH: "},
           {"one bad entry blocks every save", R"({"x":{"offload":"yes"}})", "m1", tuning("cpu", "", "", ""),
            R"({"x":{"offload":"yes"}})", "PATH: x: --offload-to-cpu: unbekannter Wert \"yes\""},
       }) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // In the case without a starting file the data folder doesn't exist either, so SaveTuning has
    // to create it.
    fs::path path = tmp / "data/tuning.json";  // the folder is made when missing
    if (c.before) tmp.Write("data/tuning.json", *c.before);
    auto st = SaveTuning(path, c.id, c.t);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      auto back = LoadTuning(path);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      // An all-empty tuning must leave no entry under its id, whether it was there before or not.
      EXPECT_EQ(back->count(c.id), c.t == Tuning{} ? 0u : 1u);
    } else {
      ASSERT_FALSE(st.has_value());
      std::string err = c.err;
      // The temporary path isn't known when the table is written, so the four letters PATH are
      // swapped for it here.
      if (base::StartsWith(err, "PATH")) err = path.string() + err.substr(4);
      EXPECT_TRUE(base::StartsWith(st.error().message(), err)) << st.error().message();
    }
    // Runs for failed saves as well: the damaged file "{" must still be "{" afterwards.
    EXPECT_EQ(testutil::ReadAll(path), c.want);
  }
}

// An empty list gives the off words and not empty fields. A flag with "=1" attached, with a prefix
// or in capitals doesn't count as set.
TEST(TuningOf, EveryFieldFromWholeTokens) {
  struct Case {
    Args args;
    Tuning want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, tuning("gpu", "gpu", "off", "off")},
           {{"--vae-tiling", "--threads", "8", "--offload-to-cpu"}, tuning("gpu", "gpu", "on", "on")},
           {{"--clip-on-cpu", "--vae-on-cpu"}, tuning("cpu", "cpu", "off", "off")},
           {{"--vae-tiling=1", "x--offload-to-cpu", "--VAE-ON-CPU"}, tuning("gpu", "gpu", "off", "off")},
       }) {
    SCOPED_TRACE(base::Join(c.args, " "));
    EXPECT_EQ(TuningOf(c.args), c.want);
  }
}

// The first profile sets two switches and a thread count, and the flags must follow its own
// runtime argument, with "--threads" and "6" as separate elements.
TEST(BuildArgs, Profile) {
  Profile p;
  p.RuntimeArgs = {"--diffusion-fa"};
  p.VAETiling = true;
  p.Memory.VAEOnCPU = true;
  p.Threads = 6;
  EXPECT_EQ(BuildArgs(p), (Args{"--diffusion-fa", "--vae-tiling", "--vae-on-cpu", "--threads", "6"}));
  // The profile's own list must not grow, or a second call would repeat the flags.
  EXPECT_EQ(p.RuntimeArgs, Args{"--diffusion-fa"});

  Profile q;
  q.RuntimeArgs = {"--max-vram", "-1"};
  q.Memory.OffloadToCPU = true;
  // Build flags and the memory size are filled in only to show that neither reaches the arguments.
  q.BuildFlags = {"-DSD_CUDA=ON"};
  q.Memory.VRAMGB = 8;
  EXPECT_EQ(BuildArgs(q), (Args{"--max-vram", "-1", "--offload-to-cpu"}));
  // All defaults give an empty list; the thread count of 0 adds nothing.
  EXPECT_EQ(BuildArgs(Profile{}), Args{});
}

}  // namespace
}  // namespace config
