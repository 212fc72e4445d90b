/*
 * Runs the saves and the thumbnail steps on real temporary folders and reads back what they leave
 * there. Small helpers build solid-coloured images in memory, and a shared record with fixed time,
 * model and seed makes each expected file name start with kBase. The fixture gives each test its
 * own folder and collects the log lines, which is how skipped sources are observed. The tests
 * cover file contents and modes, the choice of a free stem, thumbnail sizes, unusable input and
 * many saves at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "imageio/image.h"
#include "imagerecord/internal.h"
#include "testutil/testutil.h"

namespace imagerecord {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Fills the image pixel by pixel in steps of channels. At least three bytes are written per step,
// so channels must be 3 or 4; the alpha value counts only with 4.
imageio::Image solid(int w, int h, int channels, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  imageio::Image img = imageio::NewImage(w, h, channels);
  for (size_t i = 0; i < img.pixels.size(); i += static_cast<size_t>(channels)) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    if (channels == 4) img.pixels[i + 3] = a;
  }
  return img;
}

// Dereferences the result unchecked, as do jpeg and webp's callers with their data: the sizes
// passed in must be ones that can be encoded.
std::string png(int w, int h) {
  return *imageio::EncodePNG(solid(w, h, 3, 30, 60, 90));
}
std::string jpeg(int w, int h) {
  return *imageio::EncodeJPEG(solid(w, h, 3, 30, 60, 90));
}

// The WebP library allocates the output itself, so the bytes are copied into the string before
// WebPFree gives them back. Quality 80 is lossy, which does not matter where only the thumbnail's
// size is compared.
std::string webp(int w, int h) {
  imageio::Image img = solid(w, h, 3, 30, 60, 90);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeRGB(img.pixels.data(), w, h, static_cast<int>(img.Stride()), 80, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// The offset is 0, so the UTC time is also the time shown. StepCount stays 0, which the record
// shows as the model's default.
GenerationRecord record() {
  using namespace std::chrono;
  GenerationRecord r;
  r.PromptText = "Make the sky purple";
  r.UsedModel = "flux/dev:q8";
  r.UsedProfile = "cuda-12gb";
  r.PixelWidth = 1024;
  r.PixelHeight = 768;
  r.UsedSeed = 42;
  r.ComputeTime = 12340ms;
  r.CreatedTime = LocalTime{sys_days(year(2025) / 3 / 14) + 9h + 30min + 5s, 0s};
  r.AppVersion = "0.6.0";
  return r;
}

// What baseName gives for record(), with "flux/dev:q8" turned into "flux-dev-q8". It has to change
// together with the time, model or seed set there.
const char* kBase = "2025-03-14_093005_flux-dev-q8_42";

// Gives each test a folder and catches the log in a string. The mutex is needed because a test may
// save from several threads, whose log lines could arrive at the same time.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line;
    });
  }
  // The sink holds a pointer to this fixture, so it must be replaced before the fixture is
  // destroyed; a later log line would otherwise write to a dead object.
  void TearDown() override { base::SetLogSink({}); }

  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  testutil::TempDir dir_;
  std::mutex mu_;
  std::string log_;
};

// The first source has a file of its name beside the record, so its preview links there; the
// thumbnail itself comes from Data, which is why that file need not be an image. The second has no
// name: it gets a preview without a link and is missing from the table row. The image bytes are
// stored as given, so any text will do.
TEST_F(SaveTest, EnglishEditRecordWithThumbnails) {
  dir_.Write("photo 1.png", "the original");
  GenerationRecord r = record();
  r.SourceImages = {Source{"photo 1.png", png(4000, 1000), "", ""}, Source{"", jpeg(64, 64), "", ""}};
  Saved s = Save(dir_.path(), "PNGDATA", "en", r);
  ASSERT_TRUE(s.ok()) << s.status.error().message();
  EXPECT_EQ(s.path, dir_.path() / (std::string(kBase) + ".png"));
  EXPECT_EQ(testutil::ReadAll(s.path), "PNGDATA");
  EXPECT_EQ(testutil::ReadAll(dir_.path() / (std::string(kBase) + ".md")),
            R"(# Make the sky purple

![2025-03-14_093005_flux-dev-q8_42.png](2025-03-14_093005_flux-dev-q8_42.png)

## Prompt

> Make the sky purple

## Source image(s)

[![Source image(s) 1](sources/2025-03-14_093005_flux-dev-q8_42_1.jpg)](photo%201.png) ![Source image(s) 2](sources/2025-03-14_093005_flux-dev-q8_42_2.jpg)

| Details | |
|---|---|
| Model | flux/dev:q8 |
| Source image(s) | photo 1.png |
| Size | 1024 × 768 |
| Steps | model default |
| Seed | 42 |
| Compute time | 12.3 s |
| Created | 2025-03-14 09:30:05 |
| Hardware profile | cuda-12gb |
| VELK SD | 0.6.0 |

The same source image, instruction, model, size and seed produce this image again.
)");
  EXPECT_TRUE(base::Exists(dir_.path() / "sources" / (std::string(kBase) + "_1.jpg")));
  EXPECT_TRUE(base::Exists(dir_.path() / "sources" / (std::string(kBase) + "_2.jpg")));
  EXPECT_EQ(r.SourceImages[0].thumb, "");  // the caller's record is left alone
}

TEST_F(SaveTest, FilesAndFoldersGetTheirModes) {
  // The umask affects the modes of new files and folders, so it is fixed for the expected values.
  // It belongs to the whole process and is put back before the first assertion, which could leave
  // the test early.
  mode_t old = umask(022);
  GenerationRecord r = record();
  r.SourceImages = {Source{"", png(8, 8), "", ""}};
  Saved s = Save(dir_.path() / "out" / "nested", "x", "de", r);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.status.error().message();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    // Keeps the permission bits and drops those for the file type, so folders and files can be
    // compared with plain octal modes.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir_.path() / "out"), 0755u);
  EXPECT_EQ(mode(dir_.path() / "out" / "nested"), 0755u);
  EXPECT_EQ(mode(dir_.path() / "out" / "nested" / "sources"), 0755u);
  EXPECT_EQ(mode(s.path), 0644u);
  EXPECT_EQ(mode(dir_.path() / "out" / "nested" / (std::string(kBase) + ".md")), 0644u);
  EXPECT_EQ(mode(dir_.path() / "out" / "nested" / "sources" / (std::string(kBase) + "_1.jpg")), 0644u);
}

// The first stem has no number, and counting starts at 2. The third record must link to the image
// with its own number, not to the base name.
TEST_F(SaveTest, RepeatedSavesCountUp) {
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    Saved s = Save(dir_.path(), "p" + std::to_string(i), "de", record());
    ASSERT_TRUE(s.ok()) << s.status.error().message();
    got.push_back(s.path.filename().string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{std::string(kBase) + ".png", std::string(kBase) + "_2.png",
                                           std::string(kBase) + "_3.png"}));
  EXPECT_THAT(testutil::ReadAll(dir_.path() / (std::string(kBase) + "_3.md")),
              HasSubstr("![" + std::string(kBase) + "_3.png](" + std::string(kBase) + "_3.png)"));
}

// want is the suffix expected after kBase. In the last case the record blocks the first stem and
// the image blocks "_2", so "_3" is the first one free. A ".jpg" or ".txt" beside it does not
// block a stem.
TEST_F(SaveTest, AnyOfPngMdOrWebmMakesAStemTaken) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {"nothing there", {}, ""},
      {"record without image", {".md"}, "_2"},
      {"image without record", {".png"}, "_2"},
      {"video", {".webm"}, "_2"},
      {"other extensions do not count", {".jpg", ".txt"}, ""},
      {"first two taken", {".md", "_2.png"}, "_3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir d;
    for (const std::string& e : c.existing)
      d.Write(std::string(kBase) + e, "taken");
    auto stem = freeStem(d.path(), record());
    ASSERT_TRUE(stem.has_value()) << stem.error().message();
    EXPECT_EQ(*stem, d.path() / (std::string(kBase) + c.want));
    // The reservation is an empty record under the chosen stem; the files that were there before
    // must keep their content.
    EXPECT_EQ(testutil::ReadAll(d.path() / (std::string(kBase) + c.want + ".md")), "");  // reserved
    for (const std::string& e : c.existing)
      EXPECT_EQ(testutil::ReadAll(d.path() / (std::string(kBase) + e)), "taken");
  }
}

TEST_F(SaveTest, VideoGetsItsExtensionAPlayLinkAndAFreeStem) {
  GenerationRecord r = record();
  r.FrameCount = 33;
  r.FrameRate = 16;
  r.SourceImages = {Source{"start.png", png(64, 48), "", ""}};
  // A stem whose only file is an earlier video of the same container (an
  // AVI here, which the image stem test alone would not see) is taken.
  dir_.Write(std::string(kBase) + ".avi", "older video");
  Saved s = SaveVideo(dir_.path(), "AVIDATA", "avi", "de", r);
  ASSERT_TRUE(s.ok()) << s.status.error().message();
  EXPECT_EQ(s.path, dir_.path() / (std::string(kBase) + "_2.avi"));
  EXPECT_EQ(testutil::ReadAll(dir_.path() / (std::string(kBase) + ".avi")), "older video");
  EXPECT_EQ(testutil::ReadAll(s.path), "AVIDATA");
  std::string md = testutil::ReadAll(dir_.path() / (std::string(kBase) + "_2.md"));
  EXPECT_THAT(md, HasSubstr("\n\n[▶ " + std::string(kBase) + "_2.avi](" + std::string(kBase) + "_2.avi)\n\n"));
  EXPECT_THAT(md, HasSubstr("| Länge | 2,1 s (33 × 1/16 s) |"));
  // The two numbers have different origins: "_2" belongs to the stem, "_1" is the number of the
  // source.
  EXPECT_THAT(md, HasSubstr("![Vorlage(n) 1](sources/" + std::string(kBase) + "_2_1.jpg)"));
  EXPECT_TRUE(base::Exists(dir_.path() / "sources" / (std::string(kBase) + "_2_1.jpg")));

  // Only the extension being saved counts beside .png and .md: the AVI does
  // not hold the base name back from a WebM.
  Saved w = SaveVideo(dir_.path(), "WEBM", "webm", "en", r);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.path, dir_.path() / (std::string(kBase) + ".webm"));
}

TEST_F(SaveTest, VideoExtensionMustBeAPlainName) {
  for (const std::string& bad :
       std::vector<std::string>{"", "../../x", "we/bm", "webm.sh", "md", "PNG", ".webm", std::string(17, 'a')}) {
    SCOPED_TRACE(bad);
    Saved s = SaveVideo(dir_.path() / "out", "DATA", bad, "de", record());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status.error().message(), "unbrauchbares Videoformat " + base::Quote(bad));
    EXPECT_TRUE(s.path.empty());
  }
  EXPECT_FALSE(base::Exists(dir_.path() / "out"));  // refused before anything was written
}

// Although "a.png" lies beside the record, there is no preview and no link, because no thumbnails
// are made here. The sources still show in the table row, by the one known name, and in the
// closing sentence.
TEST_F(SaveTest, SaveTextWritesTheRecordAlone) {
  GenerationRecord r = record();
  r.SourceImages = {Source{"a.png", png(8, 8), "", ""}, Source{"", png(8, 8), "", ""}};
  dir_.Write("a.png", "x");
  Saved s = SaveText(dir_.path(), "de", r);
  ASSERT_TRUE(s.ok()) << s.status.error().message();
  EXPECT_EQ(s.path, dir_.path() / (std::string(kBase) + ".md"));
  std::string md = testutil::ReadAll(s.path);
  EXPECT_THAT(md, Not(HasSubstr("![")));
  EXPECT_THAT(md, Not(HasSubstr("## Vorlage(n)")));
  EXPECT_THAT(md, HasSubstr("\n| Vorlage(n) | a.png |\n"));
  EXPECT_THAT(md, HasSubstr("\nGleiche Vorlage, gleiche Anweisung,"));
  EXPECT_FALSE(base::Exists(dir_.path() / "sources"));
  EXPECT_FALSE(base::Exists(dir_.path() / (std::string(kBase) + ".png")));
  // A second record alone still gets a stem of its own.
  EXPECT_EQ(SaveText(dir_.path(), "de", r).path, dir_.path() / (std::string(kBase) + "_2.md"));
}

// The longer side ends at 320 at most, and the other follows: 480 x 640 is halved to 240 x 320,
// and 640 x 400 to 320 x 200. The 1000 x 1 image would round down to no height at all and is held
// at one pixel.
TEST_F(SaveTest, ThumbnailsHaveTheScaledSize) {
  struct Case {
    const char* name;
    std::string data;
    int w, h;
  } cases[] = {
      {"wide png", png(4000, 1000), 320, 80},
      {"small png keeps its size", png(100, 50), 100, 50},
      {"thin png keeps one pixel", png(1000, 1), 320, 1},
      {"tall jpeg", jpeg(480, 640), 240, 320},
      {"webp", webp(640, 400), 320, 200},
      {"square exactly 320", png(320, 320), 320, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder "t" does not exist yet; writeThumb has to create it.
    fs::path p = dir_.path() / "t" / (std::string(c.name) + ".jpg");
    auto st = writeThumb(p, c.data);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::string out = testutil::ReadAll(p);
    // Reads format and size from the bytes on disk, so the encoding and the writing are checked
    // along with the scaling.
    auto h = imageio::ReadHeader(out);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->format, imageio::Format::JPEG);
    EXPECT_EQ(h->width, c.w);
    EXPECT_EQ(h->height, c.h);
  }
}

TEST_F(SaveTest, TransparentSourceGetsAWhiteGround) {
  // Black with alpha 0: if the alpha were simply dropped, the thumbnail would be black. The limit
  // of 250 instead of 255 leaves room for JPEG losses.
  std::string clear = *imageio::EncodePNG(solid(64, 64, 4, 0, 0, 0, 0));
  fs::path p = dir_.path() / "clear.jpg";
  ASSERT_TRUE(writeThumb(p, clear).has_value());
  auto img = imageio::Decode(testutil::ReadAll(p));
  ASSERT_TRUE(img.has_value());
  for (size_t i = 0; i < img->pixels.size(); i++)
    ASSERT_GE(img->pixels[i], 250) << "byte " << i;
}

TEST_F(SaveTest, FullImageLinkOnlyForABareNameBesideTheRecord) {
  dir_.Write("photo 1.png", "x");
  dir_.Write("sub/photo.png", "x");
  GenerationRecord r = record();
  r.SourceImages = {
      Source{"photo 1.png", png(8, 8), "", ""},
      Source{"sub/photo.png", png(8, 8), "", ""},
      Source{"missing.png", png(8, 8), "", ""},
      Source{"", png(8, 8), "", ""},
  };
  // Only the last part of the stem path goes into the thumbnail names, so a stem that nobody
  // reserved is enough here. Each source gets its thumbnail, whether or not a full image is found.
  // "sub/photo.png" exists but is not a bare name, and "missing.png" is bare but does not exist.
  auto got = saveThumbs(dir_.path(), dir_.path() / "stem", r.SourceImages);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].full, "photo 1.png");
  EXPECT_EQ(got[1].full, "");
  EXPECT_EQ(got[2].full, "");
  EXPECT_EQ(got[3].full, "");
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_EQ(got[i].thumb, "sources/stem_" + std::to_string(i + 1) + ".jpg");
}

// A source that is not a usable image costs its thumbnail and a warning,
// never the save, a crash or the memory its header claims.
TEST_F(SaveTest, BadSourcesAreLoggedAndSkipped) {
  std::string bomb = png(16, 16);
  // Same file with the header claiming 20000 x 20000 (CRC mended).
  auto putBE32 = [](std::string& s, size_t at, uint32_t v) {
    // Writes the highest byte first, as PNG stores its numbers: 20000 is 0x4E20 and becomes 00 00
    // 4E 20.
    for (int i = 0; i < 4; i++)
      s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  // In a PNG the 8-byte signature is followed by the header chunk's length (4) and type (4), so
  // the width is at 16 and the height at 20. The checksum at 29 covers type and data, 4 + 13 = 17
  // bytes from 12. It must match, so that the claimed size and not the checksum is what gets the
  // image refused.
  putBE32(bomb, 16, 20000);
  putBE32(bomb, 20, 20000);
  putBE32(bomb, 29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bomb.data() + 12), 17)));
  std::string good = png(400, 200);
  GenerationRecord r = record();
  // Three ways to fail and one good image: text that is no image format, a PNG cut off after 60
  // bytes, the huge header, and a complete PNG.
  r.SourceImages = {
      Source{"text.png", "just text", "", ""},
      Source{"", good.substr(0, 60), "", ""},
      Source{"", bomb, "", ""},
      Source{"", good, "", ""},
  };
  Saved s = Save(dir_.path(), "PNG", "de", r);
  ASSERT_TRUE(s.ok()) << s.status.error().message();
  std::string md = testutil::ReadAll(dir_.path() / (std::string(kBase) + ".md"));
  // The good image is the fourth source and keeps that number, although it is the only preview. A
  // failed source with a name still shows in the table row.
  EXPECT_THAT(md, HasSubstr("## Vorlage(n)\n\n![Vorlage(n) 4](sources/" + std::string(kBase) + "_4.jpg)\n\n"));
  EXPECT_THAT(md, HasSubstr("| Vorlage(n) | text.png |"));
  EXPECT_FALSE(base::Exists(dir_.path() / "sources" / (std::string(kBase) + "_1.jpg")));
  std::string lines = log();
  // One line per refused source, so a single source may not warn twice and the good one must not
  // warn at all.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  EXPECT_THAT(lines, HasSubstr(" WARN source preview not saved err=\"image: unknown format\"\n"));
  EXPECT_THAT(
      lines,
      HasSubstr(" WARN source preview not saved err=\"image 20000x20000 too large (at most 67108864 pixels)\"\n"));
  EXPECT_THAT(lines, HasSubstr(" WARN source preview not saved err=\"png: "));
}

// The folder cannot be created, so the save ends before a stem is chosen. The empty path sets this
// apart from a save whose image was written and only the record failed.
TEST_F(SaveTest, UnusableFolderFailsWithoutPath) {
  dir_.Write("file", "in the way");
  struct Case {
    const char* name;
    fs::path folder;
  } cases[] = {
      {"folder is a file", dir_.path() / "file"},
      {"parent is a file", dir_.path() / "file" / "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saved s = Save(c.folder, "PNG", "de", record());
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.path.empty());
    EXPECT_THAT(s.status.error().message(), HasSubstr("mkdir "));
    Saved t = SaveText(c.folder, "de", record());
    EXPECT_FALSE(t.ok());
    EXPECT_TRUE(t.path.empty());
  }
}

// Sixteen saves of the same model in the same second, all started at once,
// end with sixteen complete sets: each image, its own record naming it and
// its thumbnail.
TEST_F(SaveTest, ConcurrentSavesNeverShareAStem) {
  constexpr int kSaves = 16;
  std::string source = png(64, 32);
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  std::vector<Saved> results(kSaves);
  // Each thread waits here until all sixteen have arrived, so that they look for a free stem at
  // nearly the same time.
  std::latch start(kSaves);
  {
    // The threads join when this vector is destroyed at the end of the block, so the results are
    // complete before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSaves; i++) {
      threads.emplace_back([&, i] {
        GenerationRecord r = record();
        r.SourceImages = {Source{"", source, "", ""}};
        start.arrive_and_wait();
        results[static_cast<size_t>(i)] = Save(dir_.path(), "image " + std::to_string(i), "de", r);
      });
    }
  }
  std::set<fs::path> paths;
  for (int i = 0; i < kSaves; i++) {
    const Saved& s = results[static_cast<size_t>(i)];
    ASSERT_TRUE(s.ok()) << s.status.error().message();
    paths.insert(s.path);
    // The text of the image carries the number of its thread, so an image overwritten by another
    // save would show here.
    EXPECT_EQ(testutil::ReadAll(s.path), "image " + std::to_string(i));
    std::string stem = s.path.stem().string();
    std::string md = testutil::ReadAll(dir_.path() / (stem + ".md"));
    EXPECT_THAT(md, HasSubstr("![" + stem + ".png](" + stem + ".png)"));
    EXPECT_THAT(md, HasSubstr("](sources/" + stem + "_1.jpg)"));
    EXPECT_TRUE(base::Exists(dir_.path() / "sources" / (stem + "_1.jpg")));
  }
  EXPECT_EQ(paths.size(), static_cast<size_t>(kSaves));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    files += e.is_regular_file() ? 1 : 0;
  // Sixteen images and sixteen records make 32; the sources folder is not a regular file and does
  // not count.
  EXPECT_EQ(files, 2u * kSaves);  // no temporary files left behind
  // A save moves on only from a stem that is taken, so sixteen saves use the plain name and "_2"
  // to "_16" without a gap.
  EXPECT_TRUE(base::Exists(dir_.path() / (std::string(kBase) + "_16.png")));
}

}  // namespace
}  // namespace imagerecord
