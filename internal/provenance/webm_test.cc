/*
 * Checks how Mark adds an AI-generation label to WebM data, first byte for byte on small
 * hand-built files, then on real ones encoded by ffmpeg. Inputs and expected results are put
 * together with the same element helpers. Mark appends a Tags element at the end of the Segment
 * and, where the bytes allow, points the SeekHead at it without moving anything in between. Input
 * that Mark refuses has to come back unchanged with an error. The RealWebM tests share two files
 * encoded once for the suite.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "provenance/fixtures.h"
#include "provenance/provenance.h"
#include "testutil/testutil.h"

namespace provenance {
namespace {

using fixtures::El;
using fixtures::Open;
using fixtures::Seek;
using fixtures::VoidOf;
using ::testing::HasSubstr;

// The IDs keep their length marker bits, so each constant has the bytes that stand in the file:
// kSegment is the 18 53 80 67 that later tests spell out.
constexpr uint64_t kEBML = 0x1A45DFA3, kSegment = 0x18538067, kSeekHead = 0x114D9B74, kInfo = 0x1549A966,
                   kTracks = 0x1654AE6B, kCluster = 0x1F43B675, kCues = 0x1C53BB6B, kTags = 0x1254C367, kTag = 0x7373,
                   kTargets = 0x63C0, kSimpleTag = 0x67C8, kTagName = 0x45A3, kTagString = 0x4487;

const Info kMark{"wan-2.1", "0.6.0", false};
const std::string kWebMError = "provenance: WebM unlesbar";

const std::string header = El(kEBML, El(0x4286, "\x01") + El(0x4282, "webm"));
const std::string info = El(kInfo, El(0x2AD7B1, "\x0F\x42\x40"));
const std::string tracks = El(kTracks, El(0xAE, El(0xD7, "\x01")));
// A zero byte needs std::string(1, '\0'): the literal "\0" would convert to an empty string and
// leave the element without a body.
const std::string cues = El(kCues, El(0xBB, El(0xB3, std::string(1, '\0'))));

// The fill byte tells Clusters apart, so a swapped or altered one shows up in a whole-file
// comparison.
std::string cluster(char fill) {
  return El(kCluster, El(0xE7, std::string(1, '\0')) + El(0xA3, std::string(50, fill)));
}

std::string simple(std::string_view name, std::string_view value) {
  return El(kSimpleTag, El(kTagName, name) + El(kTagString, value));
}

// tagsFor is the Tags element a marking appends, spelt out.
std::string tagsFor(const Info& i) {
  // Empty Targets make the tags apply to the whole file, which is why ffprobe can list them as
  // format tags further down.
  std::string t = El(kTargets, "");
  t += simple("DIGITAL_SOURCE_TYPE",
              i.Composite ? "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia"
                          : "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
  if (!i.AISystem.empty()) t += simple("AI_SYSTEM_USED", i.AISystem);
  t += simple("ENCODER", i.ToolVersion.empty() ? "VELK SD" : "VELK SD " + i.ToolVersion);
  t += simple("COMMENT", "Mit KI erzeugt / AI-generated");
  return El(kTags, El(kTag, t));
}

// The eight-byte size field lets the Segment's size grow by the appended Tags without shifting
// what follows it. With the four-byte ID, the Segment's data starts 12 bytes in.
std::string webm(const std::string& segmentBody) {
  return header + El(kSegment, segmentBody, 8);
}

// Sorts the lines, so two texts compare equal whatever order ffprobe prints them in. A final line
// feed adds no empty entry: "a\nb\n" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An error fails the test but still returns the data, so the caller's comparison runs too. The
// message is read only when the check fails, that is, when there is an error to read.
std::string marked(std::string_view data, const Info& i = kMark) {
  Marked m = Mark(data, i);
  EXPECT_FALSE(m.error) << m.error->message();
  return m.data;
}

// The positions 100, 120 and 300 are arbitrary and have to come back untouched. The Void pays for
// the new entry's 21 bytes and shrinks from 60 to 39, so the elements behind it stay where they
// were.
TEST(MarkWebM, AppendsTagsAndPointsSeekHeadAtThem) {
  std::string seeks = Seek(kInfo, 100) + Seek(kTracks, 120) + Seek(kCues, 300);
  std::string rest = info + tracks + cluster('a') + cluster('b') + cues;
  std::string in = webm(El(kSeekHead, seeks) + VoidOf(60) + rest);

  // Seek positions count from the start of the Segment's data, so the appended Tags stand at the
  // length of the old body.
  size_t tagsPos = El(kSeekHead, seeks).size() + 60 + rest.size();
  std::string head = El(kSeekHead, seeks + Seek(kTags, tagsPos));
  std::string want = webm(head + VoidOf(60 - (head.size() - El(kSeekHead, seeks).size())) + rest + tagsFor(kMark));
  EXPECT_EQ(marked(in), want);
  EXPECT_EQ(want.size(), in.size() + tagsFor(kMark).size());
}

// A Tags element at the end is replaced, not joined by a second one. Marking again with the same
// Info therefore changes nothing, and with another Info it gives what marking the unmarked file
// would give.
TEST(MarkWebM, MarkingAgainReplacesTheLastTags) {
  std::string seeks = Seek(kInfo, 100) + Seek(kTracks, 120);
  std::string in = webm(El(kSeekHead, seeks) + VoidOf(60) + info + tracks + cluster('a') + cues);
  std::string once = marked(in);
  EXPECT_EQ(marked(once), once);

  Info other{"", "", true};
  EXPECT_EQ(marked(once, other), marked(in, other));
}

// Tags in the middle cannot be cut out without moving the Cluster and Cues behind them, so a Void
// of the same length takes their place. The old SeekHead entry for position 200 gives way to one
// for the new Tags.
TEST(MarkWebM, BlanksTagsInsideTheSegment) {
  std::string old = El(kTags, El(kTag, El(kTargets, "") + simple("ENCODER", "Lavf59.27.100")));
  std::string seeksBefore = Seek(kInfo, 100) + Seek(kTags, 200);
  std::string body = info + tracks + old + cluster('a') + cues;
  std::string in = webm(El(kSeekHead, seeksBefore) + VoidOf(30) + body);

  size_t room = El(kSeekHead, seeksBefore).size() + 30;
  std::string head = El(kSeekHead, Seek(kInfo, 100) + Seek(kTags, room + body.size()));
  std::string blanked = info + tracks + VoidOf(old.size()) + cluster('a') + cues;
  EXPECT_EQ(marked(in), webm(head + VoidOf(room - head.size()) + blanked + tagsFor(kMark)));
}

// Whatever replaces the SeekHead and the Voids after it must fill exactly the same bytes. An entry
// from Seek takes 21 bytes by default and 15 with a two-byte position, and a Void needs at least
// 2, one for its ID and one for its size. These numbers decide the cases.
TEST(MarkWebM, SeekHeadRoom) {
  const std::string tail = info + cluster('a');
  const std::string oldTags = tagsFor({"old", "", false});
  // The size field has two bytes where one would do. Written afresh, the head would be one byte
  // shorter, and a single byte cannot hold a Void.
  std::string twoByteHead = El(kSeekHead, Seek(kInfo, 1) + Seek(kCues, 2), 2);
  std::string crcAndVoid = El(0xBF, "\x01\x02\x03\x04") + Seek(kInfo, 1) + VoidOf(3);
  std::string brokenChild = Seek(kInfo, 1) + "\x4D\xBB\x85\x53";
  auto head = [](const std::string& seeks) { return El(kSeekHead, seeks); };
  size_t p = 0;  // the new Tags position, set per case
  // Reads p through a reference at the time of the call, so it must not run before add has set p
  // for the case.
  auto withTags = [&](const std::string& seeks) { return head(seeks + Seek(kTags, p)); };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  std::vector<Case> cases;
  // add takes the SeekHead with what follows it up to the rest of the file,
  // whether an earlier marking's Tags ends the file, and the expected part.
  auto add = [&](const char* name, const std::string& h, bool finalTags, auto want) {
    // The new Tags start where head and tail end; an earlier marking's Tags is not counted because
    // it is replaced. This has to come before want() is called below.
    p = h.size() + tail.size();
    cases.push_back({name, webm(h + tail + (finalTags ? oldTags : "")), webm(want() + tail + tagsFor(kMark))});
  };
  // 40 bytes of Void less 21 for the entry leave 19.
  add("a Void after the head gives room; its rest stays a Void", head(Seek(kInfo, 1)) + VoidOf(40), false,
      [&] { return withTags(Seek(kInfo, 1)) + VoidOf(19); });
  add("a run of Voids counts as one room", head(Seek(kInfo, 1)) + VoidOf(10) + VoidOf(30), false,
      [&] { return withTags(Seek(kInfo, 1)) + VoidOf(19); });
  add("an earlier entry for Tags is replaced in place", head(Seek(kInfo, 1) + Seek(kTags, 7)), true,
      [&] { return withTags(Seek(kInfo, 1)); });
  add("entries fill the head: it is written again without a Tags entry", head(Seek(kInfo, 1) + Seek(kCues, 2)), false,
      [&] { return head(Seek(kInfo, 1) + Seek(kCues, 2)); });
  // The old entry frees only 15 bytes, too few for the 21 of a new one.
  add("a short Tags entry is dropped and its room blanked", head(Seek(kInfo, 1) + Seek(kTags, 7, 2)), true,
      [&] { return head(Seek(kInfo, 1)) + VoidOf(15); });
  // 22 less 21 leaves a single byte, which no Void can fill, so the SeekHead goes without the
  // entry.
  add("one byte left over: the form with the entry is passed over", head(Seek(kInfo, 1)) + VoidOf(22), false,
      [&] { return head(Seek(kInfo, 1)) + VoidOf(22); });
  add("neither form fits: the head stays", twoByteHead, false, [&] { return twoByteHead; });
  // The Void after the head has 20 bytes, one short of an entry; the bytes of the dropped children
  // make up the difference.
  add("CRC-32 and Void children are dropped", head(crcAndVoid) + VoidOf(20), false, [&] {
    std::string h = withTags(Seek(kInfo, 1));
    return h + VoidOf(head(crcAndVoid).size() + 20 - h.size());
  });
  add("an unreadable child leaves the head as it is", head(brokenChild) + VoidOf(40), false,
      [&] { return head(brokenChild) + VoidOf(40); });
  std::string late = head(Seek(kInfo, 1)) + info + VoidOf(50);
  add("a Void after another element is no room", late, false, [&] { return late; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marked(c.in), c.want);
  }
}

// Pins the two size encodings of a Void, n being its whole length. With one size byte, 100 gives
// 100 - 2 = 98, written as 0x80 | 98 = 0xE2. With eight size bytes, 101 gives 101 - 9 = 92 = 0x5C
// and 200 gives 191 = 0xBF.
TEST(MarkWebM, VoidSizeFields) {
  struct Case {
    size_t n;
    std::string size;
  };
  const Case cases[] = {
      {2, "\x80"},
      {100, "\xE2"},
      {101, std::string("\x01\x00\x00\x00\x00\x00\x00\x5C", 8)},
      {200, std::string("\x01\x00\x00\x00\x00\x00\x00\xBF", 8)},
  };
  std::string seek = Seek(kInfo, 1);
  size_t entry = Seek(kTags, 0).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // The head gains one entry, so the room's rest is n bytes.
    std::string out = marked(webm(El(kSeekHead, seek) + VoidOf(c.n + entry) + info));
    size_t at = header.size() + 12 + El(kSeekHead, seek + Seek(kTags, 0)).size();
    std::string want = "\xEC" + c.size;
    // Fills up to n with zero bytes, so the Void's body is checked along with its size field.
    want.resize(c.n, '\0');
    EXPECT_EQ(out.substr(at, c.n), want);
    EXPECT_EQ(out.substr(at + c.n, info.size()), info);
  }
}

// An unknown Segment size needs no update and there is no SeekHead to change, so marking is a pure
// append. The second marking must still find the Tags behind a Cluster that states no end.
TEST(MarkWebM, LiveRecordingWithUnknownSizes) {
  std::string liveCluster = Open(kCluster) + El(0xE7, std::string(1, '\0')) + El(0xA3, std::string(40, 'x'));
  std::string in = header + Open(kSegment) + info + tracks + liveCluster + liveCluster;
  std::string out = marked(in);
  EXPECT_EQ(out, in + tagsFor(kMark));
  EXPECT_EQ(marked(out), out);
}

TEST(MarkWebM, RefusesDamagedStructureUnchanged) {
  std::string body = info + cluster('a');
  std::string good = webm(body);
  struct Case {
    const char* name;
    std::string data;
  };
  // Some of the numbers: the Cluster's size byte 0x90 announces 16 bytes where 10 follow; an ID
  // starting with 0x08 would be five bytes long; a size starting with 0x00 has no length bit
  // within eight bytes. In the last case the body has 72 bytes, and the source-type URL alone adds
  // 70, more than the 126 a one-byte field can state.
  const Case cases[] = {
      {"only the EBML header", header},
      {"EBML header cut short", header.substr(0, header.size() - 2)},
      {"EBML header of unknown size", Open(kEBML) + El(kSegment, body)},
      {"Segment ID without a size", header + "\x18\x53\x80\x67"},
      {"Void between header and Segment", header + VoidOf(4) + El(kSegment, body, 8)},
      {"bytes after the Segment", good + "x"},
      {"Segment running past the end", good.substr(0, good.size() - 1)},
      {"another element in place of the Segment", header + El(kCues, body)},
      {"child running past the Segment", webm(info + "\x1F\x43\xB6\x75\x90" + std::string(10, 'x'))},
      {"ID wider than 4 bytes", webm(info + std::string("\x08\x01\x02\x03\x04\x81\x00", 7))},
      {"size field wider than 8 bytes", webm(info + std::string("\xEC\x00\x00", 3))},
      {"BlockGroup of unknown size", webm(info + Open(0xA0) + El(0xA1, "xy"))},
      {"Info of unknown size", header + Open(kSegment) + Open(kInfo) + El(0x2AD7B1, "\x01")},
      {"Segment size that no longer fits its field", header + El(kSegment, body, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marked m = Mark(c.data, kMark);
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m.error->message(), kWebMError);
    EXPECT_EQ(m.data, c.data);
  }
}

// A fixture of s bytes gives s cuts and 6s copies with one byte replaced. A replacement may equal
// the old byte or fall inside a payload, so success is allowed too, and then only an empty result
// counts as wrong.
TEST(Mark, DamagedCopiesNeverCrashOrComeBackChanged) {
  // Every cut and a few byte values at every offset of small fixtures; run
  // under the sanitizers this also catches reads past the end.
  std::string seeks = Seek(kInfo, 100) + Seek(kTags, 120);
  std::string old = El(kTags, El(kTag, El(kTargets, "") + simple("ENCODER", "x")));
  std::string liveCluster = Open(kCluster) + El(0xE7, std::string(1, '\0'));
  const std::string fixtures[] = {
      webm(El(kSeekHead, seeks) + VoidOf(30) + info + old + tracks + cluster('a') + cues),
      header + Open(kSegment) + info + liveCluster + El(0xA3, "xyz") + liveCluster,
      fixtures::MakePNG(4, 4, {{"parameters", "p"}}),
  };
  for (const std::string& good : fixtures) {
    std::vector<std::string> damaged;
    for (size_t n = 0; n < good.size(); n++)
      damaged.push_back(good.substr(0, n));
    for (size_t i = 0; i < good.size(); i++) {
      for (char b : {'\x00', '\x01', '\x40', '\x7F', '\x80', '\xFF'}) {
        std::string d = good;
        d[i] = b;
        damaged.push_back(d);
      }
    }
    for (const std::string& d : damaged) {
      Marked m = Mark(d, kMark);
      if (m.error) {
        ASSERT_EQ(m.data, d);
      } else {
        ASSERT_FALSE(m.data.empty());
      }
    }
  }
}

// Files made by ffmpeg, checked with the tools a user would use.
class RealWebM : public ::testing::Test {
 protected:
  // Runs once for the suite. A missing tool or a failed first encode is recorded in skip_ instead
  // of failing, and SetUp then skips each test.
  static void SetUpTestSuite() {
    for (const char* tool : {"ffmpeg", "ffprobe", "mkvinfo"}) {
      if (!fixtures::HaveTool(tool)) {
        skip_ = std::string(tool) + " is not installed (scripts/ installs ffmpeg and mkvtoolnix)";
        return;
      }
    }
    dir_ = new testutil::TempDir();
    std::vector<std::string> args = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=64x48:rate=10",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:sample_rate=48000",
                                     "-t",
                                     "1",
                                     "-c:v",
                                     "libvpx-vp9",
                                     "-deadline",
                                     "realtime",
                                     "-cpu-used",
                                     "8",
                                     "-c:a",
                                     "libopus",
                                     "-f",
                                     "webm"};
    auto file = args;
    file.push_back((*dir_ / "in.webm").string());
    auto r = fixtures::Run(file);
    if (r.status != 0) {
      skip_ = "ffmpeg could not make a WebM with libvpx-vp9 and libopus: " + r.err;
      return;
    }
    file_ = testutil::ReadAll(*dir_ / "in.webm");
    // Written to a pipe, the Segment has unknown size, as in a live recording.
    auto piped = args;
    piped.push_back("pipe:1");
    r = fixtures::Run(piped);
    // The same encode has just worked with a file as its output, so a failure here is no reason to
    // skip.
    ASSERT_EQ(r.status, 0) << r.err;
    piped_ = r.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string write(const std::string& name, const std::string& data) {
    auto p = *dir_ / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, data));
    return p.string();
  }
  // framemd5 prints a hash for each frame of the mapped streams, here all of them, so equal text
  // means equal picture and sound. With "-v error" any output on stderr is a complaint.
  static std::string frames(const std::string& path) {
    auto r = fixtures::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  static std::string formatTags(const std::string& path) {
    auto r = fixtures::Run(
        {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=noprint_wrappers=1", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  static inline std::string skip_;
  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string file_;
  static inline std::string piped_;
};

TEST_F(RealWebM, FfprobeAndMkvinfoReadTheTags) {
  struct Case {
    const char* name;
    Info info;
    std::string tags;
  };
  const Case cases[] = {
      {"generated",
       {"wan-2.1", "0.6.0", false},
       "TAG:DIGITAL_SOURCE_TYPE=http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia\n"
       "TAG:AI_SYSTEM_USED=wan-2.1\nTAG:ENCODER=VELK SD 0.6.0\nTAG:COMMENT=Mit KI erzeugt / AI-generated\n"},
      {"composite without model id",
       {"", "0.6.0", true},
       "TAG:DIGITAL_SOURCE_TYPE=http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia\n"
       "TAG:ENCODER=VELK SD 0.6.0\nTAG:COMMENT=Mit KI erzeugt / AI-generated\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("marked.webm", marked(file_, c.info));
    // The whole list has to match, so a tag left over from ffmpeg's own output would fail here.
    EXPECT_EQ(lines(formatTags(path)), lines(c.tags));
    auto r = fixtures::Run({"mkvinfo", "-v", "-v", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("+ Name: DIGITAL_SOURCE_TYPE at "));
    EXPECT_THAT(r.out, HasSubstr("+ String: VELK SD 0.6.0 at "));
    // The SeekHead's entry for Tags names where the new Tags stand.
    size_t tagsAt = r.out.find("|+ Tags at ");
    ASSERT_NE(tagsAt, std::string::npos);
    // 11 is the length of "|+ Tags at ", and stoll stops at the first character after the number.
    // The 17 and 4 below are prefix lengths in the same way.
    long long offset = std::stoll(r.out.substr(tagsAt + 11));
    size_t entry = r.out.find("(KaxTags) at ");
    ASSERT_NE(entry, std::string::npos);
    size_t pos = r.out.find("+ Seek position: ", entry);
    long long seekPos = std::stoll(r.out.substr(pos + 17));
    size_t segment = r.out.find(" at ", r.out.find("+ Segment: size "));
    ASSERT_NE(segment, std::string::npos);
    // Positions count from the Segment's data, 12 bytes after its ID.
    EXPECT_EQ(seekPos, offset - std::stoll(r.out.substr(segment + 4)) - 12);
  }
}

TEST_F(RealWebM, FramesDecodeAsBefore) {
  for (const auto& [name, data] : {std::pair{"file", file_}, std::pair{"pipe", piped_}}) {
    SCOPED_TRACE(name);
    std::string before = frames(write("before.webm", data));
    std::string out = marked(data);
    std::string path = write("after.webm", out);
    EXPECT_EQ(frames(path), before);
    EXPECT_THAT(formatTags(path), HasSubstr("TAG:AI_SYSTEM_USED=wan-2.1\n"));
    EXPECT_EQ(marked(out), out);
  }
}

TEST_F(RealWebM, PipedFileHasSegmentOfUnknownSize) {
  // Guards the live-recording case above: the Segment's size field must be
  // the unknown value for that test to mean anything.
  size_t seg = piped_.find("\x18\x53\x80\x67");
  ASSERT_NE(seg, std::string::npos);
  // Skips the four ID bytes. An eight-byte size field with all its value bits set means unknown.
  EXPECT_EQ(piped_.substr(seg + 4, 8), std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF"));
}

}  // namespace
}  // namespace provenance
