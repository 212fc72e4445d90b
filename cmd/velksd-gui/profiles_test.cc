/*
 * Tests the panel's profile list from the files on disk up to the calls the page makes. Most tests
 * prepare the shipped or the per-user file, run a save or delete on the App and then list again,
 * so each result has passed through a write and a fresh merge. Others compare the written file
 * with what the core's loader reads, let many threads save at once, and send JSON through the
 * bridge.
 */
#include <atomic>
#include <set>
#include <thread>

#include "app_fixture_test.h"
#include "base/strings.h"
#include "bridge/methods.h"
#include "config/settings.h"

namespace gui {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class ProfilesTest : public PanelTest {
 protected:
  // rows gives "id=name" for each profile of the list.
  std::vector<std::string> rows() {
    auto list = app_.ListProfiles();
    // An ASSERT cannot stand in a function that returns a value. The message is evaluated only on
    // failure, so error() is not called on a good result.
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    // After a failed read the loop runs over an empty list instead of dereferencing the error.
    for (const Profile& p : list ? *list : std::vector<Profile>{})
      out.push_back(p.ID + "=" + p.Name);
    return out;
  }
  // Static, so that the lambdas in the case table can call it without a capture.
  static Profile profile(std::string id, std::string name, std::string backend = "cuda") {
    Profile p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Backend = std::move(backend);
    p.MaxModelSizeGB = 12;
    return p;
  }
};

// Each case sets up the per-user file, runs one operation and compares the list read afterwards,
// including its order.
TEST_F(ProfilesTest, MergeSaveAndDelete) {
  const std::string cpu = "cpu-only=Nur Prozessor (CPU)", cuda = "cuda-6gb=NVIDIA 6 GB (CUDA)";
  struct Case {
    std::string name;
    std::optional<std::string> user;  // the per-user file before; nullopt: none
    std::function<base::Status(App&)> op;
    std::vector<std::string> want;
    bool warn = false;
  };
  auto nothing = [](App&) { return base::Ok(); };
  // For the two profiles with id x, the first is appended and the second then replaces it in
  // place, leaving x=second. A deleted copy of cpu-only is missing only from the per-user file, so
  // the next merge starts from the shipped one again. Saving over a damaged file starts from the
  // shipped list alone and writes that plus the new profile.
  for (const Case& c : std::vector<Case>{
           {"shipped only", std::nullopt, nothing, {cpu, cuda}},
           {"a new id comes after all shipped profiles",
            std::nullopt,
            [](App& a) { return a.SaveProfile(profile("mine", "Meins")); },
            {cpu, cuda, "mine=Meins"}},
           {"a changed copy of a shipped profile keeps its place",
            std::nullopt,
            [](App& a) { return a.SaveProfile(profile("cpu-only", "Mein CPU", "cpu")); },
            {"cpu-only=Mein CPU", cuda}},
           {"deleting the changed copy brings the shipped one back",
            R"({"profiles":[{"id":"cpu-only","name":"Mein"}]})",
            [](App& a) { return a.DeleteProfile("cpu-only"); },
            {cpu, cuda}},
           {"deleting a user profile removes it",
            R"({"profiles":[{"id":"mine","name":"Meins"}]})",
            [](App& a) { return a.DeleteProfile("mine"); },
            {cpu, cuda}},
           {"deleting an unknown id changes nothing",
            R"({"profiles":[{"id":"mine","name":"Meins"}]})",
            [](App& a) { return a.DeleteProfile("nobody"); },
            {cpu, cuda, "mine=Meins"}},
           {"two user profiles of one id end as the later one",
            R"({"profiles":[{"id":"x","name":"first"},{"id":"x","name":"second"}]})",
            nothing,
            {cpu, cuda, "x=second"}},
           {"no validation: what the core refuses is listed",
            R"({"profiles":[{"id":"","backend":"CUDA"}]})",
            nothing,
            {cpu, cuda, "="}},
           {"a damaged user file is logged and ignored", "{\"profiles\":[", nothing, {cpu, cuda}, true},
           {"a save replaces a damaged user file",
            R"({"profiles":"none"})",
            [](App& a) { return a.SaveProfile(profile("mine", "Meins")); },
            {cpu, cuda, "mine=Meins"},
            true},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one App and one folder, so the file left by the case before has to go.
    fs::remove(userProfiles_);
    if (c.user) tmp_.Write("install/profiles.json", *c.user);
    testutil::LogCapture log;
    ASSERT_TRUE(c.op(app_));
    EXPECT_EQ(rows(), c.want);
    // A lower bound, since the number of warnings depends on how often the damaged file is read.
    // For quiet cases it demands nothing; the check for an empty log below covers them.
    EXPECT_GE(
        log.Count(" WARN user profiles unreadable, shipped defaults apply path=" + userProfiles_.string() + " err="),
        c.warn ? 1u : 0u);
    if (!c.warn) {
      EXPECT_TRUE(log.Lines().empty()) << base::Join(log.Lines(), "");
    }
  }
}

// The id is checked before the file is locked or read, so a refused save leaves no file behind.
TEST_F(ProfilesTest, AnEmptyIDIsRefusedAndNothingWritten) {
  auto st = app_.SaveProfile(profile("", "ohne"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Profile-ID darf nicht leer sein");
  EXPECT_FALSE(fs::exists(userProfiles_));
}

// Deleting writes the merged list that remains, so the shipped cpu-only lands in the per-user file
// too, with empty lists and zeros written out.
TEST_F(ProfilesTest, TheUserFileHoldsTheWholeListWithEveryKey) {
  ASSERT_TRUE(app_.DeleteProfile("cuda-6gb"));
  EXPECT_EQ(read(userProfiles_), R"js({
  "profiles": [
    {
      "id": "cpu-only",
      "name": "Nur Prozessor (CPU)",
      "backend": "cpu",
      "build_flags": [
        "-DCMAKE_BUILD_TYPE=Release"
      ],
      "runtime_args": [],
      "memory": {
        "vram_gb": 0,
        "ram_gb": 16,
        "offload_to_cpu": false,
        "vae_on_cpu": false
      },
      "vae_tiling": true,
      "max_model_size_gb": 8,
      "preferred_quantization": "Q4_0",
      "threads": 0
    }
  ]
})js");
  // The shipped profile shows again, and the console programs read the
  // panel's file with the same result.
  EXPECT_THAT(rows(), ElementsAre("cpu-only=Nur Prozessor (CPU)", "cuda-6gb=NVIDIA 6 GB (CUDA)"));
  // A fractional size and an argument list, to see both survive the way through the file into the
  // core's types.
  Profile mine = profile("mine", "Meins", "vulkan");
  mine.Memory.VRAMGB = 7.5;
  mine.RuntimeArgs = {"--fa"};
  ASSERT_TRUE(app_.SaveProfile(mine));
  // Only the shipped file is named; the third profile shows that the core's loader finds the
  // per-user file by itself.
  auto core = config::LoadProfiles((install_ / "config/profiles.json").string());
  ASSERT_TRUE(core) << core.error().message();
  ASSERT_EQ(core->Profiles.size(), 3u);
  EXPECT_EQ(core->Profiles[2].Memory.VRAMGB, 7.5);
  EXPECT_EQ(core->Profiles[2].RuntimeArgs, std::vector<std::string>{"--fa"});
}

// Unlike a damaged per-user file, this one is an error: all three methods load the shipped list
// first and return before anything is written.
TEST_F(ProfilesTest, ADamagedShippedFileFailsAllThree) {
  tmp_.Write("install/config/profiles.json", "{");
  EXPECT_THAT(app_.ListProfiles().error().message(), HasSubstr("invalid JSON"));
  EXPECT_THAT(app_.SaveProfile(profile("mine", "Meins")).error().message(), HasSubstr("invalid JSON"));
  EXPECT_THAT(app_.DeleteProfile("cpu-only").error().message(), HasSubstr("invalid JSON"));
  EXPECT_FALSE(fs::exists(userProfiles_));
}

// A save reads the list, changes it and writes it whole. Without the lock held over all of that,
// two threads could start from the same list and the later write would drop the other's profile.
// Listing takes no lock, so the reader checks that it never meets a half-written file.
TEST_F(ProfilesTest, ConcurrentSavesKeepEveryProfile) {
  constexpr int kThreads = 16;
  std::atomic<bool> done = false;
  std::atomic<int> readFailures = 0;
  testutil::LogCapture log;
  std::jthread reader([&] {
    while (!done) {
      if (!app_.ListProfiles()) readFailures++;
    }
  });
  {
    // The threads join when this vector is destroyed at the end of the block, so every save is
    // finished before the reader is told to stop.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kThreads; i++) {
      writers.emplace_back([&, i] {
        ASSERT_TRUE(app_.SaveProfile(profile("p" + std::to_string(i), "P")));
        // A changed copy of a shipped profile, saved by every thread.
        ASSERT_TRUE(app_.SaveProfile(profile("cuda-6gb", "von " + std::to_string(i))));
      });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(readFailures, 0);
  // A torn per-user file would not make ListProfiles fail, only log a warning and return the
  // shipped list, so the failure count alone would miss it.
  EXPECT_EQ(log.Count("unreadable"), 0u);
  auto list = app_.ListProfiles();
  ASSERT_TRUE(list);
  // 16 new profiles and the 2 shipped ones make 18; the changed copies of cuda-6gb add none.
  ASSERT_EQ(list->size(), 2u + kThreads);
  // The copy keeps its shipped place. Which thread saved last is open, so its name is not checked.
  EXPECT_EQ((*list)[1].ID, "cuda-6gb");
  std::set<std::string> ids;
  for (const Profile& p : *list)
    ids.insert(p.ID);
  for (int i = 0; i < kThreads; i++)
    EXPECT_EQ(ids.count("p" + std::to_string(i)), 1u) << i;
}

// Calls go by method name with a JSON array of arguments, the way the page makes them.
TEST_F(ProfilesTest, ThePageSeesEveryKey) {
  bridge::Dispatch call = bridge::AppDispatch(app_);
  base::Json list = *call("ListProfiles", base::Json::array());
  // Comparing text pins the names and order of the keys, and that unset values are sent rather
  // than left out.
  EXPECT_EQ(base::WriteJSON(list[1]), R"js({"id":"cuda-6gb","name":"NVIDIA 6 GB (CUDA)","backend":"cuda",)js"
                                      R"js("build_flags":["-DSD_CUDA=ON"],"runtime_args":["--diffusion-fa"],)js"
                                      R"js("memory":{"vram_gb":5.5,"ram_gb":0,"offload_to_cpu":true,)js"
                                      R"js("vae_on_cpu":false},"vae_tiling":false,"max_model_size_gb":10,)js"
                                      R"js("preferred_quantization":"","threads":0})js");
  // The received record goes back with only id and threads changed, so the copy keeps its source's
  // name.
  base::Json sent = list[1];
  sent["id"] = "copy";
  sent["threads"] = 4;
  ASSERT_TRUE(call("SaveProfile", base::Json::array({sent})));
  ASSERT_TRUE(call("DeleteProfile", base::Json::array({"cpu-only"})));
  // cpu-only is listed again because deleting it only took it out of the per-user file.
  EXPECT_THAT(rows(),
              ElementsAre("cpu-only=Nur Prozessor (CPU)", "cuda-6gb=NVIDIA 6 GB (CUDA)", "copy=NVIDIA 6 GB (CUDA)"));
}

}  // namespace
}  // namespace gui
