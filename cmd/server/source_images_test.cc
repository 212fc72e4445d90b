/*
 * Runs the source-image functions over tables of cases and compares their results with literal
 * expectations. The tests follow a request inside out: first the output size derived from a
 * source, then the decoder on small and on multi-megabyte input, and last the gate that refuses a
 * request before decoding. Inputs are built in memory by fixtures and base64-encoded here. Error
 * texts are compared whole, so their wording and the image index in them are part of what is
 * pinned.
 */
#include "source_images.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/strings.h"
#include "routes_fixtures.h"

namespace server {
namespace {

using base::Base64Encode;

TEST(EditSize, AboutOneMegapixelInTheSourceAspect) {
  struct Case {
    int w, h, wantW, wantH;
  };
  // 1920x1080 scales by sqrt(1048576 / 2073600) = 0.711 to 1365.3x768, and the nearest multiples
  // of 32 are 1376 and 768. Each side is rounded and clamped on its own, so 4000x100 comes to
  // 6464x160 and the short side is then raised to 256, giving up the exact aspect.
  const Case cases[] = {
      {1024, 1024, 1024, 1024},
      {512, 512, 1024, 1024},
      {1920, 1080, 1376, 768},
      {800, 600, 1184, 896},
      {4000, 100, 6464, 256},
      // Extreme aspects stop at the largest size the system takes.
      {100000, 10, 8192, 256},
      {1, 8192, 256, 8192},
  };
  for (const Case& c : cases) {
    auto [w, h] = editSize(c.w, c.h);
    EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
  }
}

TEST(DecodeImages, ChecksEveryImage) {
  std::string png = Base64Encode(fixtures::PNG(40, 30));
  struct Case {
    const char* name;
    std::vector<std::string> images;
    std::string error;  // empty: accepted
    int w = 0, h = 0;
  };
  // The index in a message is that of the first failing image. A data URL without a comma leaves
  // an empty text, which passes the base64 check and fails only at the header. Twenty bytes of a
  // PNG end right after the width, before the height. The size limit is on the area: 20000 x 20000
  // is 400 million pixels against 67,108,864.
  const Case cases[] = {
      {"png", {png}, "", 40, 30},
      {"jpeg then webp, size of the first",
       {Base64Encode(fixtures::JPEG(33, 17)), Base64Encode(fixtures::WebP(8, 9))},
       "",
       33,
       17},
      {"data URL keeps what follows the comma", {"data:image/png;base64," + png}, "", 40, 30},
      {"base64 with line breaks", {png.substr(0, 20) + "\r\n" + png.substr(20)}, "", 40, 30},
      {"data URL without comma", {"data:image/png;base64"}, "images[0] ist kein lesbares Bild (PNG, JPEG oder WebP)"},
      {"text file", {png, Base64Encode("just some notes\n")}, "images[1] ist kein lesbares Bild (PNG, JPEG oder WebP)"},
      {"not base64", {png, png, "iVBOR***"}, "images[2] ist kein gueltiges base64"},
      {"missing padding", {png.substr(0, png.size() - 1)}, "images[0] ist kein gueltiges base64"},
      {"truncated header",
       {Base64Encode(fixtures::PNG(4, 4).substr(0, 20))},
       "images[0] ist kein lesbares Bild (PNG, JPEG oder WebP)"},
      {"decompression bomb",
       {png, Base64Encode(fixtures::BombPNG(20000, 20000))},
       "images[1] ist zu gross: 20000x20000 Pixel (hoechstens 8192x8192)"},
  };
  for (const Case& c : cases) {
    auto got = decodeImages(c.images);
    if (!c.error.empty()) {
      // ASSERT leaves the whole test, so error() is not reached on a success; the later cases then
      // don't run.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->width, c.w) << c.name;
    EXPECT_EQ(got->height, c.h) << c.name;
    // Must hold before base64[0] is read below.
    ASSERT_EQ(got->base64.size(), c.images.size()) << c.name;
    EXPECT_FALSE(base::StartsWith(got->base64[0], "data:")) << c.name;
  }
}

// Images of many megabytes are checked a piece at a time; what holds for a
// small one holds at every piece boundary too.
TEST(DecodeImages, LargeImagesPieceByPiece) {
  // 3 MiB of zeros alone make 4 Mi base64 characters, so the text spans more than four pieces of 1
  // << 20.
  std::string big = fixtures::PNG(40, 30) + std::string(3 << 20, '\0');  // data after IEND
  std::string b64 = Base64Encode(big);
  // A JPEG whose size stands behind 1.5 MB of metadata segments.
  std::string jpeg = fixtures::JPEG(33, 17);
  std::string meta;
  // A segment is 4 + 65533 bytes; its length field 0xFFFF counts itself and the data. All 24 make
  // 1,572,888 bytes, while the first piece decodes to 786,432, so the header is found only by
  // decoding the whole text.
  for (int i = 0; i < 24; i++)
    meta += std::string("\xFF\xE1\xFF\xFF", 4) + std::string(65533, 'm');
  // Offset 2 is just behind the JPEG start marker, which has to stay first.
  jpeg.insert(2, meta);
  // Padding that ends the first piece, with more text behind it.
  std::string padded = Base64Encode(std::string(3 * ((1 << 20) / 4) - 1, 'p')) + b64;
  // The line break sits one character before a piece would be full and isn't counted, so the piece
  // takes one more character after it. The "*" is the first character of the third piece. In the
  // padded text, 786,431 bytes encode to exactly one piece ending in "=", valid by itself and
  // refused only because text follows.
  struct Case {
    const char* name;
    std::string image;
    bool ok;
  } cases[] = {
      {"several pieces", b64, true},
      {"line breaks across pieces", b64.substr(0, (1 << 20) - 1) + "\r\n" + b64.substr((1 << 20) - 1), true},
      {"header far in", Base64Encode(jpeg), true},
      {"bad character in a later piece", b64.substr(0, 2 << 20) + "*" + b64.substr((2 << 20) + 1), false},
      {"padding inside", padded, false},
      {"cut short", b64.substr(0, b64.size() - 2), false},
  };
  for (const Case& c : cases) {
    // The braces build a temporary vector that is gone after this statement, so the views in
    // got->base64 must not be read below; width is a plain value.
    auto got = decodeImages({c.image});
    EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().message());
    if (c.ok && got) {
      EXPECT_GT(got->width, 0) << c.name;
    } else if (!c.ok && !got) {
      EXPECT_EQ(got.error().message(), "images[0] ist kein gueltiges base64") << c.name;
    }
  }
}

TEST(EditImages, ChecksInOrder) {
  config::Model editor;
  editor.ID = "qwen-image-edit";
  editor.Edit = true;
  config::Model plain;
  plain.ID = "flux-schnell";
  std::string png = Base64Encode(fixtures::PNG(16, 16));
  struct Case {
    const char* name;
    // A reference, so editor and plain must outlive the table.
    const config::Model& model;
    std::vector<std::string> images;
    bool layout;
    std::string prompt;
    std::string error;
  };
  // Several cases break more than one rule at once, so the message shows which check ran first: an
  // empty list, the model, the layout, the prompt, then decoding. The first case would fail on
  // model, layout and prompt, yet passes because it has no images.
  const Case cases[] = {
      {"no images, any model", plain, {}, true, "", ""},
      {"model cannot edit, even valid images",
       plain,
       {png},
       false,
       "make it blue",
       "Modell \"flux-schnell\" kann keine Bilder aendern -- dafuer z. B. Ideogram 4.6 starten"},
      {"model cannot edit comes before anything else",
       plain,
       {"junk"},
       true,
       "",
       "Modell \"flux-schnell\" kann keine Bilder aendern -- dafuer z. B. Ideogram 4.6 starten"},
      {"images with a layout, whatever the prompt",
       editor,
       {png},
       true,
       "make it blue",
       "images und layout schliessen sich aus"},
      {"blank prompt",
       editor,
       {png},
       false,
       " \t\n",
       "prompt fehlt -- er beschreibt, was am Bild geaendert werden soll"},
      {"decoding last", editor, {"junk!"}, false, "make it blue", "images[0] ist kein gueltiges base64"},
      {"accepted", editor, {png}, false, "make it blue", ""},
  };
  for (const Case& c : cases) {
    auto got = editImages(c.model, c.images, c.layout, c.prompt);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->base64.size(), c.images.size()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace server
