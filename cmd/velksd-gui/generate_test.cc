/*
 * Tests the parts of image jobs that need no running server. The slot for the current job, the
 * decoding of sources for the record and the JSON forms are checked on plain values. The
 * SourceFiles tests work on real files: its Install sets the environment and the folders, so an
 * App is built only inside a test, after them. readSource is first checked directly and then
 * through FilesDropped, which turns its errors into empty entries and log lines.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app.h"
#include "base/codec.h"
#include "imageio/image.h"
#include "jobs_testing.h"

namespace gui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string png(int w, int h) {
  return *imageio::EncodePNG(imageio::NewImage(w, h, 3));
}

// Beginning a job stops the token of the one before it. A registration that ends empties the slot
// only while it is still the current one; without that rule an old job's end would leave the newer
// job beyond the reach of cancel().
TEST(GenerateState, ANewJobSupersedesAndOnlyItsOwnEndClears) {
  generateState slot;
  EXPECT_FALSE(slot.busy());
  slot.cancel();  // nothing registered: nothing happens

  // Held in an optional so that the test can end this registration by reset() while the second is
  // still alive.
  std::optional<generateState::Registration> first = slot.begin();
  std::stop_token firstToken = first->token();
  EXPECT_TRUE(slot.busy());
  {
    generateState::Registration second = slot.begin();
    EXPECT_TRUE(firstToken.stop_requested());
    EXPECT_FALSE(second.token().stop_requested());
    first.reset();  // the superseded job ends: the newer one stays registered
    EXPECT_TRUE(slot.busy());
    EXPECT_FALSE(second.token().stop_requested());
  }
  EXPECT_FALSE(slot.busy());

  generateState::Registration third = slot.begin();
  // cancel() stops the token and empties the slot at once, although the registration still exists.
  // A job begun afterwards starts with a token of its own that is not stopped.
  slot.cancel();
  EXPECT_TRUE(third.token().stop_requested());
  EXPECT_FALSE(slot.busy());
  generateState::Registration fourth = slot.begin();
  EXPECT_FALSE(fourth.token().stop_requested());
}

TEST(RecordSources, DataNamesAndFaults) {
  GenerateRequest req;
  std::string a = png(4, 4);
  // QUJD is base64 for ABC and QUJDRA== for ABCD, so the expected data shows where decoding ended:
  // at the first exclamation mark in the second entry, at the second comma in the last.
  req.images = {"data:image/png;base64," + base::Base64Encode(a), "data:image/png;base64,QUJD!!!!", "no comma",
                "data:x;base64,QUJDRA==,more"};
  req.imageNames = {"a.png", "b.png"};  // shorter than the images; extra names would be ignored
  auto got = recordSources(req);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "a.png");
  EXPECT_EQ(got[0].Data, a);
  EXPECT_EQ(got[1].Name, "b.png");
  EXPECT_EQ(got[1].Data, "ABC");  // what decodes before the fault
  EXPECT_EQ(got[2].Name, "");
  EXPECT_EQ(got[2].Data, "");
  EXPECT_EQ(got[3].Data, "ABCD");  // after the first comma, up to the fault

  // The number of images sets the size of the result, so the fifth name is dropped.
  req.imageNames = {"1", "2", "3", "4", "5"};
  EXPECT_EQ(recordSources(req).size(), 4u);
}

// A folder for the files a test reads, inside the test's own folders.
class SourceFiles : public testing::Test {
 protected:
  // Writes only the head and lets ftruncate extend the file, which then reads as zeros up to size.
  // A large file thus needs no large write; size must not be less than the head's length, or the
  // head is cut.
  fs::path sparse(const std::string& name, int64_t size, const std::string& head) {
    fs::path p = in_.tmp / name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return p;
  }
  jobtest::Install in_;
};

TEST_F(SourceFiles, ReadSourceSniffsTheContent) {
  std::string pic = png(3, 2);
  in_.tmp.Write("shot.PNG.txt", pic);  // the name says text, the content a PNG
  in_.tmp.Write("notes.png", "just words");
  in_.tmp.Write("empty.png", "");
  fs::create_directories(in_.tmp / "folder.png");
  fs::create_symlink(in_.tmp / "shot.PNG.txt", in_.tmp / "link.png");

  auto ok = readSource((in_.tmp / "shot.PNG.txt").string());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->name, "shot.PNG.txt");
  EXPECT_EQ(ok->url, "data:image/png;base64," + base::Base64Encode(pic));
  auto linked = readSource((in_.tmp / "link.png").string());
  ASSERT_TRUE(linked);
  // The name is that of the link itself, while the content comes from the file it points to.
  EXPECT_EQ(linked->name, "link.png");
  EXPECT_EQ(linked->url, ok->url);

  // Content that is no image and an empty file get the same message. A folder shares its message
  // with a file that is too large, and a missing file gives the stat error with its full path.
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"notes.png", "notes.png: kein Bild"},
      {"empty.png", "empty.png: kein Bild"},
      {"folder.png", "folder.png: kein Bild oder zu gross"},
      {"gone.png", "stat " + (in_.tmp / "gone.png").string() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = readSource((in_.tmp / c.file).string());
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(SourceFiles, HundredMebibytesAreTheLimit) {
  // Only the PNG signature is real and zeros follow, so the type must be told from the first bytes
  // without decoding a picture.
  std::string head = "\x89PNG\r\n\x1A\n";
  auto atLimit = readSource(sparse("big.png", kMaxSourceBytes, head).string());
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_THAT(atLimit->url, StartsWith("data:image/png;base64,iVBORw0KGgo"));
  // Base64 turns each started group of 3 bytes into 4 characters: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  EXPECT_EQ(atLimit->url.size(), std::string("data:image/png;base64,").size() + (kMaxSourceBytes + 2) / 3 * 4);

  // The limit itself is still accepted; one byte more is refused.
  auto over = readSource(sparse("bigger.png", kMaxSourceBytes + 1, head).string());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "bigger.png: kein Bild oder zu gross");
}

TEST_F(SourceFiles, DroppedFilesReachThePageInOrder) {
  bridge::RecordingSink sink;
  App app(&sink, in_.root);
  app.resolveFolders();
  std::string pic = png(2, 2);
  in_.tmp.Write("b.png", pic);
  in_.tmp.Write("a.txt", "words");
  testutil::LogCapture log;
  app.FilesDropped({(in_.tmp / "b.png").string(), (in_.tmp / "a.txt").string(), (in_.tmp / "gone.png").string()});
  // A drop without files still sends an event, with an empty list.
  app.FilesDropped({});
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "images:dropped");
  // Files that cannot be used keep their place with an empty url, so the list matches the drop
  // entry by entry; the reason goes only to the log.
  EXPECT_EQ(events[0].payload->dump(),
            base::Json::array({{{"name", "b.png"}, {"url", "data:image/png;base64," + base::Base64Encode(pic)}},
                               {{"name", "a.txt"}, {"url", ""}},
                               {{"name", "gone.png"}, {"url", ""}}})
                .dump());
  EXPECT_EQ(events[1].payload->dump(), "[]");
  EXPECT_EQ(log.Count(" WARN dropped file ignored err=\"a.txt: kein Bild\""), 1u);
  EXPECT_EQ(log.Count(" WARN dropped file ignored err=\"stat "), 1u);
}

TEST_F(SourceFiles, NoPhotoLibraryHere) {
  App app(nullptr, in_.root);
  EXPECT_FALSE(app.PhotosAvailable());
  auto got = app.PickPhotos(4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "photos: not supported on this platform");
  // Install points TMPDIR at this folder, so anything the picker left behind would show here.
  EXPECT_TRUE(fs::is_empty(in_.tmp / "tmp"));  // the picker's folder is gone again
}

TEST_F(SourceFiles, RevealFileShowsTheFolder) {
  // Install puts the fakes first on PATH, so the opener that runs is a fake which writes its
  // arguments to this file.
  testutil::ScopedEnv rec("FAKE_XDG_OPEN_RECORD", (in_.tmp / "opened").string());
  App app(nullptr, in_.root);
  EXPECT_EQ(app.RevealFile("").error().message(), "kein Pfad angegeben");
  // No file manager on the bus: the folder opens instead.
  ASSERT_TRUE(app.RevealFile((in_.output() / "2025-03-14_093005_img-model_42.png").string()).has_value());
  // RevealFile can return before the opener has written its record, hence the wait.
  EXPECT_TRUE(testutil::WaitFor([&] { return fs::exists(in_.tmp / "opened"); }));
  EXPECT_EQ(base::TrimSpace(testutil::ReadAll(in_.tmp / "opened")), R"({"argv":[")" + in_.output().string() + R"("]})");
}

TEST(GenerateRecords, ResultKeysAndRequestDecoding) {
  GenerateResult r;
  r.b64 = "AAAA";
  r.elapsedMs = 12;
  r.bytes = 4;
  r.seed = 7;
  // The exact text also checks that saveError is absent while it is empty, whereas savedPath and
  // usage are written even then.
  EXPECT_EQ(ToJSON(r).dump(),
            R"({"b64":"AAAA","elapsedMs":12,"bytes":4,"cancelled":false,"seed":7,"savedPath":"","usage":""})");
  r.saveError = "disk full";
  EXPECT_EQ(ToJSON(r)["saveError"], "disk full");

  auto doc = base::ParseJSON(
      R"({"prompt":"p","steps":8,"seed":9007199254740993,"width":512,"height":768,"negativePrompt":"n",)"
      R"("layout":{"summary":{"caption":"c"},"items":[]},"images":["data:,x"],"imageNames":["x.png"],"lang":"en"})");
  ASSERT_TRUE(doc);
  GenerateRequest req;
  ASSERT_TRUE(base::DecodeRecord(*doc, req, "GenerateRequest").has_value());
  // This is 2^53 + 1, which a double cannot hold; decoding through one would give a number ending
  // in 992.
  EXPECT_EQ(req.seed, 9007199254740993LL);
  ASSERT_TRUE(req.layout.has_value());
  EXPECT_EQ(req.layout->summary.caption, "c");
  EXPECT_EQ(req.imageNames, std::vector<std::string>{"x.png"});
  GenerateRequest noLayout;
  // A null layout counts as none, the same as a missing key.
  ASSERT_TRUE(base::DecodeRecord(*base::ParseJSON(R"({"prompt":"p","layout":null})"), noLayout, "r").has_value());
  EXPECT_FALSE(noLayout.layout.has_value());
}

}  // namespace
}  // namespace gui
