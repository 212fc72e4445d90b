#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include "base/codec.h"
#include "base/files.h"
#include "provenance/fixtures.h"
#include "provenance/provenance.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace provenance {
namespace {

using fixtures::Chunks;
using fixtures::ChunkTypes;
using fixtures::MakePNG;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kTrained = "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
constexpr std::string_view kComposite =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";
constexpr std::string_view kXMPKeyword{"XML:com.adobe.xmp\0\0\0\0\0", 22};

const Info kInfo{"flux-schnell", version::Version, false};

std::string enginePNG() {
  return MakePNG(64, 48, {{"parameters", "a cat, steps 20"}}, 2048);
}

// packet gives the XMP text of a marked PNG.
std::string packet(std::string_view png) {
  for (const auto& c : Chunks(png)) {
    if (c.type == "iTXt") {
      EXPECT_EQ(c.data.substr(0, kXMPKeyword.size()), kXMPKeyword);
      return c.data.substr(kXMPKeyword.size());
    }
  }
  ADD_FAILURE() << "no iTXt chunk";
  return "";
}

std::string software(std::string_view png) {
  for (const auto& c : Chunks(png)) {
    if (c.type == "tEXt" && c.data.rfind(std::string("Software") + '\0', 0) == 0) return c.data.substr(9);
  }
  ADD_FAILURE() << "no Software chunk";
  return "";
}

std::string marked(std::string_view data, const Info& info) {
  Marked m = Mark(data, info);
  EXPECT_FALSE(m.error) << m.error->message();
  return m.data;
}

TEST(MarkPNG, PutsTextAndXMPAfterHeaderAndDropsOldText) {
  std::string in = enginePNG();
  ASSERT_GT(Chunks(in).size(), 5u);  // several IDAT chunks
  std::string out = marked(in, kInfo);

  auto inChunks = Chunks(in);
  auto outChunks = Chunks(out);
  std::vector<std::string> want = {"IHDR", "tEXt", "iTXt"};
  std::vector<fixtures::Chunk> idat;
  for (const auto& c : inChunks) {
    if (c.type == "IDAT") {
      want.push_back("IDAT");
      idat.push_back(c);
    }
  }
  want.push_back("IEND");
  EXPECT_EQ(ChunkTypes(out), want);
  EXPECT_EQ(software(out), "VELK SD 0.6.0");
  EXPECT_EQ(outChunks[0].data, inChunks[0].data);
  for (size_t i = 0; i < idat.size(); i++)
    EXPECT_EQ(outChunks[3 + i].data, idat[i].data) << "IDAT " << i;
  EXPECT_THAT(out, Not(HasSubstr("a cat, steps 20")));
}

TEST(MarkPNG, WritesTheXMPPacket) {
  std::string got = packet(marked(enginePNG(), kInfo));
  std::string want =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\">\n"
      "<Iptc4xmpExt:DigitalSourceType>http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia"
      "</Iptc4xmpExt:DigitalSourceType>\n"
      "<Iptc4xmpExt:AISystemUsed>flux-schnell</Iptc4xmpExt:AISystemUsed>\n"
      "<xmp:CreatorTool>VELK SD 0.6.0</xmp:CreatorTool>\n"
      "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"r\"?>";
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.find("\n<Iptc4xmpExt:DigitalSourceType>"), 290u);  // header length
  EXPECT_EQ(got.size() - got.rfind("\n</rdf:Description>"), 61u);  // trailer length
}

TEST(MarkPNG, InfoValues) {
  struct Case {
    const char* name;
    Info info;
    std::string software;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"no model id", {"", "0.6.0", false}, "VELK SD 0.6.0", {}, {"AISystemUsed"}},
      {"no version", {"m", "", false}, "VELK SD", {"<xmp:CreatorTool>VELK SD</xmp:CreatorTool>"}, {}},
      {"composite",
       {"m", "0.6.0", true},
       "VELK SD 0.6.0",
       {"<Iptc4xmpExt:DigitalSourceType>" + std::string(kComposite) + "</"},
       {std::string(kTrained)}},
      {"escaped",
       {"a&b<c>\"d'e\tf\ng\rh", "0.6.0", false},
       "VELK SD 0.6.0",
       {"<Iptc4xmpExt:AISystemUsed>a&amp;b&lt;c&gt;&#34;d&#39;e&#x9;f&#xA;g&#xD;h</"},
       {}},
      {"not XML characters",
       {"x\xFFy\x01z\xEF\xBF\xBEw", "0.6.0", false},
       "VELK SD 0.6.0",
       {"<Iptc4xmpExt:AISystemUsed>x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBDw</"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = marked(enginePNG(), c.info);
    EXPECT_EQ(software(out), c.software);
    std::string xmp = packet(out);
    for (const auto& s : c.present)
      EXPECT_THAT(xmp, HasSubstr(s));
    for (const auto& s : c.absent)
      EXPECT_THAT(xmp, Not(HasSubstr(s)));
  }
}

TEST(MarkPNG, MarkingAgainKeepsOnlyTheLastMarks) {
  std::string in = enginePNG();
  std::string once = marked(in, kInfo);
  EXPECT_EQ(marked(once, kInfo), once);

  Info other{"sdxl", "", true};
  std::string again = marked(once, other);
  EXPECT_EQ(again, marked(in, other));
  EXPECT_EQ(ChunkTypes(again), ChunkTypes(once));
  EXPECT_THAT(packet(again), Not(HasSubstr("flux-schnell")));
}

TEST(MarkPNG, DropsBytesAfterEnd) {
  std::string in = enginePNG();
  EXPECT_EQ(marked(in + "trailing garbage", kInfo), marked(in, kInfo));
}

TEST(MarkPNG, WithoutHeaderCopiesChunksWithoutText) {
  std::string in = enginePNG();
  auto chunks = Chunks(in);
  // Keep the signature and every chunk but IHDR.
  std::string noHeader = in.substr(0, 8) + in.substr(8 + 12 + chunks[0].data.size());
  std::string out = marked(noHeader, kInfo);
  auto types = ChunkTypes(out);
  EXPECT_EQ(types.front(), "IDAT");
  EXPECT_EQ(types.back(), "IEND");
  EXPECT_THAT(types, Not(::testing::Contains("tEXt")));
  EXPECT_THAT(types, Not(::testing::Contains("iTXt")));
}

TEST(Mark, RefusesBrokenInputUnchanged) {
  std::string png = enginePNG();
  std::string firstIDAT = png.substr(0, png.find("IDAT") + 4);
  std::string lying = png;
  lying.replace(png.find("IDAT") - 4, 4, "\xFF\xFF\xFF\xFF");
  std::string noEnd = png.substr(0, png.size() - 12);
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  const std::string incomplete = "provenance: PNG unvollstaendig";
  const Case cases[] = {
      {"empty", "", ErrFormat.message()},
      {"7 bytes of the PNG signature", png.substr(0, 7), ErrFormat.message()},
      {"3 bytes of the EBML magic", "\x1a\x45\xdf", ErrFormat.message()},
      {"another format", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13), ErrFormat.message()},
      {"base64 of a PNG", base::Base64Encode(png), ErrFormat.message()},
      {"signature only", png.substr(0, 8), incomplete},
      {"cut inside IDAT", png.substr(0, firstIDAT.size() + 100), incomplete},
      {"length running past the end", lying, incomplete},
      {"no IEND", noEnd, incomplete},
      {"IEND cut short", png.substr(0, png.size() - 1), incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marked m = Mark(c.data, kInfo);
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m.error->message(), c.error);
    EXPECT_EQ(m.data, c.data);
  }
}

// Reading back with libpng, with CRC errors fatal even for ancillary chunks.
struct decoded {
  std::vector<std::vector<png_byte>> rows;
  std::vector<std::pair<std::string, std::string>> texts;
};

void readPNG(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<std::string_view*>(png_get_io_ptr(png));
  if (n > in->size()) png_error(png, "short read");
  std::copy(in->begin(), in->begin() + static_cast<ptrdiff_t>(n), out);
  in->remove_prefix(n);
}

bool decode(std::string_view data, decoded& d) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &data, readPNG);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);
  png_uint_32 h = png_get_image_height(png, info);
  d.rows.assign(h, std::vector<png_byte>(png_get_rowbytes(png, info)));
  for (auto& r : d.rows)
    png_read_row(png, r.data(), nullptr);
  png_read_end(png, info);
  png_textp text = nullptr;
  int n = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < n; i++) {
    d.texts.emplace_back(text[i].key,
                         std::string(text[i].text, text[i].itxt_length ? text[i].itxt_length : text[i].text_length));
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

TEST(MarkPNG, LibpngReadsTheMarkedImage) {
  std::string in = enginePNG();
  decoded before, after;
  ASSERT_TRUE(decode(in, before));
  ASSERT_TRUE(decode(marked(in, kInfo), after));
  EXPECT_EQ(after.rows, before.rows);
  ASSERT_EQ(after.texts.size(), 2u);
  EXPECT_EQ(after.texts[0], (std::pair<std::string, std::string>{"Software", "VELK SD 0.6.0"}));
  EXPECT_EQ(after.texts[1].first, "XML:com.adobe.xmp");
  EXPECT_THAT(after.texts[1].second, HasSubstr("<Iptc4xmpExt:AISystemUsed>flux-schnell<"));
}

TEST(MarkPNG, ExiftoolReadsTheMarks) {
  if (!fixtures::HaveTool("exiftool")) GTEST_SKIP() << "exiftool is not installed (scripts/ installs it)";
  testutil::TempDir dir;
  for (bool composite : {false, true}) {
    SCOPED_TRACE(composite ? "composite" : "generated");
    auto path = dir / "marked.png";
    ASSERT_TRUE(base::WriteFileAtomic(path, marked(enginePNG(), {"flux-schnell", "0.6.0", composite})));
    auto r = fixtures::Run({"exiftool", "-n", "-s", "-XMP-iptcExt:DigitalSourceType", "-XMP-xmp:CreatorTool",
                            "-PNG:Software", "-XMP:AISystemUsed", path.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(
        r.out, HasSubstr("DigitalSourceType               : " + std::string(composite ? kComposite : kTrained) + "\n"));
    EXPECT_THAT(r.out, HasSubstr("CreatorTool                     : VELK SD 0.6.0\n"));
    EXPECT_THAT(r.out, HasSubstr("Software                        : VELK SD 0.6.0\n"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(MarkBase64, MarksAndEncodes) {
  std::string png = enginePNG();
  std::string want = base::Base64Encode(marked(png, kInfo));
  std::string text = base::Base64Encode(png);
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76)
    wrapped += text.substr(i, 76) + "\r\n";
  for (const std::string& in : {text, wrapped}) {
    Marked m = MarkBase64(in, kInfo);
    ASSERT_FALSE(m.error) << m.error->message();
    EXPECT_EQ(m.data, want);
  }
}

TEST(MarkBase64, FailuresGiveTheTextBack) {
  std::string text = base::Base64Encode(enginePNG());
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string bad = "provenance: base64 unlesbar";
  const Case cases[] = {
      {"character outside the alphabet", text.substr(0, 40) + "-_" + text.substr(42), bad},
      {"missing padding", text.substr(0, text.size() - 1), bad},
      {"blank inside", text.substr(0, 40) + " " + text.substr(40), bad},
      {"data URL", "data:image/png;base64," + text, bad},
      {"not a picture", base::Base64Encode("hello world"), ErrFormat.message()},
      {"truncated PNG", base::Base64Encode(enginePNG().substr(0, 300)), "provenance: PNG unvollstaendig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marked m = MarkBase64(c.text, kInfo);
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m.error->message(), c.error);
    EXPECT_EQ(m.data, c.text);
  }
}

}  // namespace
}  // namespace provenance
