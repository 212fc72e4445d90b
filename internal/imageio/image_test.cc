/*
 * Exercises the image library on inputs built in memory: format sniffing, header reading,
 * decoding, encoding, resizing and flattening. Painted images go through the library's own
 * encoders, or straight through libwebp, libjpeg and zlib for forms those encoders are not used
 * for here, and the bytes then go to ReadHeader or Decode. Other inputs are PNG chunks put
 * together by hand, or good files that are cut short or have their size fields rewritten to claim
 * more than they hold. The tests share no data, but the memory check reads a peak for the whole
 * process, so whatever ran earlier in the same process affects what it can notice.
 */
#include "imageio/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "base/strings.h"

namespace imageio {
namespace {

using ::testing::HasSubstr;

// Calls paint once per pixel, row by row, with a pointer to that pixel's first byte. In a 37-wide
// RGB image, pixel (2, 1) starts at (1 * 37 + 2) * 3 = 117. The callback may write at most as many
// bytes as there are channels; bytes it skips keep what NewImage put there.
Image makeImage(int w, int h, int channels, const std::function<void(int, int, uint8_t*)>& paint) {
  Image img = NewImage(w, h, channels);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++)
      paint(x, y, &img.pixels[(static_cast<size_t>(y) * w + x) * channels]);
  }
  return img;
}

// A pattern with detail in every channel, so a lossless round trip that
// swaps or drops anything shows.
Image pattern(int w, int h, int channels) {
  // The callback writes three bytes whatever the channel count, so a fourth channel would stay as
  // NewImage left it. The casts wrap on purpose-sized images: at y = 20 the green value is 260,
  // stored as 4.
  return makeImage(w, h, channels, [](int x, int y, uint8_t* p) {
    p[0] = static_cast<uint8_t>(x * 7);
    p[1] = static_cast<uint8_t>(y * 13);
    p[2] = static_cast<uint8_t>(x + y);
  });
}

Image patternRGBA(int w, int h) {
  return makeImage(w, h, 4, [](int x, int y, uint8_t* p) {
    p[0] = static_cast<uint8_t>(x * 7);
    p[1] = static_cast<uint8_t>(y * 13);
    p[2] = static_cast<uint8_t>(x + y);
    // Alpha falls by 3 per column, from 255 to 147 at the last column of a 37-wide image, so no
    // pixel there is fully transparent. That matters for the lossless WebP test, because libwebp's
    // simple lossless encoder may change the colour of pixels with zero alpha. Alpha would reach 0
    // at x = 85.
    p[3] = static_cast<uint8_t>(255 - x * 3);
  });
}

std::string mustPNG(const Image& img) {
  auto r = EncodePNG(img);
  // ASSERT_TRUE only works in functions returning void, so a failed encode is recorded here and an
  // empty string is returned for the caller's later checks to trip over.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? *r : std::string();
}

std::string mustJPEG(const Image& img) {
  auto r = EncodeJPEG(img);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? *r : std::string();
}

std::string webpLossless(const Image& img) {
  uint8_t* out = nullptr;
  size_t n =
      img.HasAlpha()
          ? WebPEncodeLosslessRGBA(img.pixels.data(), img.width, img.height, static_cast<int>(img.Stride()), &out)
          : WebPEncodeLosslessRGB(img.pixels.data(), img.width, img.height, static_cast<int>(img.Stride()), &out);
  // The buffer belongs to libwebp, so the bytes are copied out before WebPFree releases it.
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

std::string webpLossy(const Image& img) {
  uint8_t* out = nullptr;
  // This call reads three bytes per pixel, so the image must be RGB. Lossy output is also what
  // withWebPSize needs, since it looks for the VP8 start code.
  size_t n = WebPEncodeRGB(img.pixels.data(), img.width, img.height, static_cast<int>(img.Stride()), 80, &out);
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

// Appends the highest byte first, the order PNG uses for its integers: 300 (0x12c) becomes 00 00
// 01 2c.
void putBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; i--)
    s += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string c;
  putBE32(c, static_cast<uint32_t>(data.size()));
  // The length field counts the data alone, while the CRC covers the type and the data, hence the
  // joined string. With empty data, as for IEND, the chunk is still 12 bytes long.
  std::string body = type + data;
  c += body;
  putBE32(c,
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return c;
}

std::string ihdr(uint32_t w, uint32_t h, int colorType) {
  std::string d;
  putBE32(d, w);
  putBE32(d, h);
  d += static_cast<char>(8);
  d += static_cast<char>(colorType);
  // Three zero bytes select the standard compression and filter methods and no interlacing, which
  // brings the IHDR data to its fixed 13 bytes.
  d += std::string(3, '\0');
  return chunk("IHDR", d);
}

const std::string kPNGSig("\x89PNG\r\n\x1a\n", 8);

// grayZeros builds a valid greyscale PNG of zeros, compressed as one stream
// row by row: a real decompression bomb when the size is large.
std::string grayZeros(uint32_t w, uint32_t h) {
  z_stream z{};
  deflateInit(&z, 9);
  // One filter-type byte (0, none) followed by w grey samples of one byte each.
  std::string row(w + 1, '\0');
  std::string idat;
  char buf[1 << 16];
  // Runs h + 1 times: h turns feed a row each, and the extra one feeds nothing and passes Z_FINISH
  // so that zlib writes out the end of the stream.
  for (uint32_t y = 0; y <= h; y++) {
    bool last = y == h;
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means deflate may hold more output, so it is called again until it
    // leaves some room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      idat.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return kPNGSig + ihdr(w, h, 0) + chunk("IDAT", idat) + chunk("IEND", "");
}

// withJPEGSize rewrites the size in the first SOF marker of a JPEG.
std::string withJPEGSize(std::string jpeg, uint16_t w, uint16_t h) {
  // Starts after the two SOI bytes. From the 0xff of a baseline (c0) or progressive (c2) SOF
  // marker come the marker byte, two length bytes and one precision byte, so the height sits at
  // offsets 5 and 6 and the width at 7 and 8, high byte first. A width of 65000 (0xfde8) is
  // written as fd e8.
  for (size_t i = 2; i + 9 < jpeg.size(); i++) {
    auto m = static_cast<uint8_t>(jpeg[i + 1]);
    if (static_cast<uint8_t>(jpeg[i]) == 0xff && (m == 0xc0 || m == 0xc2)) {
      jpeg[i + 5] = static_cast<char>(h >> 8);
      jpeg[i + 6] = static_cast<char>(h & 0xff);
      jpeg[i + 7] = static_cast<char>(w >> 8);
      jpeg[i + 8] = static_cast<char>(w & 0xff);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF marker";
  return jpeg;
}

// withWebPSize rewrites the frame size of a lossy (VP8) WebP.
std::string withWebPSize(std::string webp, uint16_t w, uint16_t h) {
  // In a VP8 key frame the start code is followed by width and height, low byte first, 14 bits
  // each, with a scaling factor in the top two bits. The 0x3f mask clears the scaling and caps a
  // side at 16383, which is written as ff 3f; 8192 is written as 00 20.
  size_t at = webp.find("\x9d\x01\x2a");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no VP8 start code";
    return webp;
  }
  webp[at + 3] = static_cast<char>(w & 0xff);
  webp[at + 4] = static_cast<char>((w >> 8) & 0x3f);
  webp[at + 5] = static_cast<char>(h & 0xff);
  webp[at + 6] = static_cast<char>((h >> 8) & 0x3f);
  return webp;
}

// Linux reports this figure in KiB. It is the highest resident size so far and does not go down
// when memory is freed, so the difference of two readings shows only growth beyond the earlier
// peak.
long maxRSSKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The RIFF inputs are given an explicit length because their size field contains NUL bytes, which
// would end a plain literal early. The WAVE case shows that the RIFF tag alone is not enough, and
// the seven-byte signature that a partial PNG match does not count.
TEST(ImageIO, SniffTellsFormatFromLeadingBytes) {
  struct Case {
    std::string data;
    Format want;
  } cases[] = {
      {kPNGSig + "rest", Format::PNG},
      {"\xff\xd8\xff\xe0", Format::JPEG},
      {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), Format::WebP},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), Format::WebP},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), Format::Unknown},
      {"GIF89a", Format::Unknown},
      {kPNGSig.substr(0, 7), Format::Unknown},
      {"", Format::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Sniff(c.data), c.want) << base::Quote(c.data);
}

// Width and height differ, so swapping them shows, and an RGB row is 37 * 3 = 111 bytes, not a
// multiple of four, so row padding that leaks into the pixels shows too.
TEST(ImageIO, LosslessRoundTripsKeepEveryPixel) {
  struct Case {
    const char* name;
    Image img;
    std::function<std::string(const Image&)> encode;
    Format format;
  } cases[] = {
      {"png rgb", pattern(37, 21, 3), mustPNG, Format::PNG},
      {"png rgba", patternRGBA(37, 21), mustPNG, Format::PNG},
      {"webp rgb", pattern(37, 21, 3), webpLossless, Format::WebP},
      {"webp rgba", patternRGBA(37, 21), webpLossless, Format::WebP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = c.encode(c.img);
    auto h = ReadHeader(data);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->format, c.format);
    EXPECT_EQ(h->width, 37);
    EXPECT_EQ(h->height, 21);
    auto d = Decode(data);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->channels, c.img.channels);
    EXPECT_EQ(d->width, 37);
    EXPECT_EQ(d->height, 21);
    EXPECT_TRUE(d->pixels == c.img.pixels);
  }
}

// JPEG is lossy, so the image is one flat colour, which survives compression to within a few
// levels.
TEST(ImageIO, JPEGRoundTripIsCloseAndDropsAlpha) {
  for (int channels : {3, 4}) {
    Image flat = makeImage(48, 32, channels, [](int, int, uint8_t* p) {
      p[0] = 200;
      p[1] = 40;
      p[2] = 90;
    });
    if (channels == 4) {
      // Every pixel is made fully transparent. An encoder that blended or premultiplied by alpha
      // would lose the colour, whereas the checks below expect it unchanged with the alpha simply
      // dropped.
      for (size_t i = 3; i < flat.pixels.size(); i += 4)
        flat.pixels[i] = 0;
    }
    std::string data = mustJPEG(flat);
    auto h = ReadHeader(data);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->format, Format::JPEG);
    auto d = Decode(data);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_EQ(d->channels, 3);
    ASSERT_EQ(d->width, 48);
    ASSERT_EQ(d->height, 32);
    for (size_t i = 0; i < d->pixels.size(); i += 3) {
      EXPECT_NEAR(d->pixels[i], 200, 4);
      EXPECT_NEAR(d->pixels[i + 1], 40, 4);
      EXPECT_NEAR(d->pixels[i + 2], 90, 4);
    }
  }
}

TEST(ImageIO, DecodesPalettedGreyAndSixteenBitPNG) {
  // Written chunk by chunk, since EncodePNG only writes 8-bit RGB(A).
  struct Case {
    const char* name;
    int colorType;
    int depth;
    bool trns;
    int wantChannels;
  } cases[] = {
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false, 3},
      {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 4},
      {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 8, true, 4},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 4, h = 2;
    int samples = c.colorType == PNG_COLOR_TYPE_GRAY || c.colorType == PNG_COLOR_TYPE_PALETTE ? 1
                  : c.colorType == PNG_COLOR_TYPE_GRAY_ALPHA                                  ? 2
                                                                                              : 3;
    std::string raw;
    for (int y = 0; y < h; y++) {
      raw += '\0';  // filter type none
      // A row is one filter byte plus w * samples * depth / 8 bytes, so 1 + 4 * 3 * 2 = 25 for
      // 16-bit RGB. Palette images use index 1 for every pixel, and the others repeat the byte
      // 0x80.
      for (int i = 0; i < w * samples * (c.depth / 8); i++)
        raw += static_cast<char>(c.colorType == PNG_COLOR_TYPE_PALETTE ? 1 : 0x80);
    }
    std::string z(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf zn = static_cast<uLongf>(z.size());
    compress(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    // compress stores the real length in zn. Without the trim, the spare bytes of the worst-case
    // buffer would end up inside the IDAT chunk.
    z.resize(zn);
    // Built by hand because ihdr() fixes the bit depth at 8.
    std::string hdr;
    putBE32(hdr, w);
    putBE32(hdr, h);
    hdr += static_cast<char>(c.depth);
    hdr += static_cast<char>(c.colorType);
    hdr += std::string(3, '\0');
    std::string png = kPNGSig + chunk("IHDR", hdr);
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) png += chunk("PLTE", std::string("\0\0\0\x10\x20\x30", 6));
    // tRNS holds one alpha per palette entry: entry 0 is opaque and entry 1 gets 0x40. Together
    // with the second PLTE colour, index 1 must decode to 10 20 30 40 in hex. The chunk has to
    // come after PLTE and before IDAT.
    if (c.trns) png += chunk("tRNS", std::string("\xff\x40", 2));
    png += chunk("IDAT", z) + chunk("IEND", "");
    auto d = Decode(png);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->channels, c.wantChannels);
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
      EXPECT_EQ(d->pixels[0], 0x10);
      EXPECT_EQ(d->pixels[1], 0x20);
      EXPECT_EQ(d->pixels[2], 0x30);
      EXPECT_EQ(d->pixels[3], 0x40);
    } else {
      // Grey is copied into red, green and blue, and a 16-bit sample of 0x8080 keeps its high
      // byte, so each case gives 0x80.
      EXPECT_EQ(d->pixels[0], 0x80);
      EXPECT_EQ(d->pixels[1], 0x80);
    }
  }
}

TEST(ImageIO, DecodesAdobeCMYKJPEGToRGB) {
  // libjpeg writes an Adobe marker for CMYK, and then the values are stored
  // inverted: (255, 0, 0, 255) is full magenta and yellow ink, so red.
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from a null buffer makes jpeg_mem_dest allocate one with malloc.
  // jpeg_destroy_compress does not release it, so it is freed separately, after the bytes are
  // copied.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = 16;
  c.image_height = 16;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // The defaults depend on in_color_space, so this call must come after that field is set and
  // before the quality is chosen.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(16 * 4);
  for (int x = 0; x < 16; x++) {
    // With inverted storage the decoder computes each channel as ink * k / 255: red is 255 * 255 /
    // 255 = 255, and green and blue are 0 * 255 / 255 = 0.
    row[x * 4] = 255;
    row[x * 4 + 1] = 0;
    row[x * 4 + 2] = 0;
    row[x * 4 + 3] = 255;
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string data(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);

  auto d = Decode(data);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_EQ(d->channels, 3);
  EXPECT_NEAR(d->pixels[0], 255, 4);
  EXPECT_NEAR(d->pixels[1], 0, 4);
  EXPECT_NEAR(d->pixels[2], 0, 4);
}

TEST(ImageIO, AreaLimitIsCheckedOnTheHeader) {
  std::string png = mustPNG(pattern(64, 64, 3));
  std::string jpeg = mustJPEG(pattern(64, 64, 3));
  std::string webp = webpLossy(pattern(64, 64, 3));
  for (const std::string* data : {&png, &jpeg, &webp}) {
    SCOPED_TRACE(std::string(FormatName(Sniff(*data))));
    // The limit is inclusive: 4096 pixels pass at a limit of 4096 and fail at 4095.
    EXPECT_TRUE(Decode(*data, 64 * 64).has_value());
    auto r = Decode(*data, 64 * 64 - 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "image 64x64 too large (at most 4095 pixels)");
  }
}

// Broken, truncated and lying files fail with an error, and none of them
// makes the decoder take the memory its header claims.
TEST(ImageIO, BadInputFailsWithoutLargeAllocation) {
  std::string png = mustPNG(pattern(300, 200, 3));
  std::string jpeg = mustJPEG(pattern(300, 200, 3));
  std::string webp = webpLossy(pattern(300, 200, 3));
  std::string pngTiny = mustPNG(pattern(2, 2, 3));
  // The start of a valid image stream: one filtered row of zeros.
  std::string firstRows = [] {
    // One filter byte plus a full RGBA row for a width of 8192, to match the colour type 6 headers
    // below.
    std::string raw(8192 * 4 + 1, '\0');
    std::string z(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf zn = static_cast<uLongf>(z.size());
    compress(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(zn);
    return chunk("IDAT", z);
  }();
  // The expected text tells which stage refused the file. "too large" comes from the area check,
  // and a codec prefix from the header or pixel decoding. 8192x8192 (67108864 pixels) passes the
  // default area limit and fails later for lack of data, while 8193x8192 (67117056) is already
  // over it.
  struct Case {
    const char* name;
    std::string data;
    const char* want;  // part of the message
  } cases[] = {
      {"empty", "", "unknown format"},
      {"text", "hello, world", "unknown format"},
      {"png signature only", kPNGSig, "png: "},
      {"png cut in IHDR", png.substr(0, 20), "png: "},
      {"png cut in IDAT", png.substr(0, png.size() / 2), "png: "},
      {"png bad IHDR crc",
       [&] {
         std::string s = pngTiny;
         // Offset 29 is the first CRC byte: 8 for the signature, 4 for the length, 4 for the type
         // and 13 for the IHDR data.
         s[29] ^= 0x55;
         return s;
       }(),
       "png: "},
      {"png declaring 60000x60000", kPNGSig + ihdr(60000, 60000, 2) + chunk("IDAT", "x") + chunk("IEND", ""),
       "too large"},
      {"png declaring 8193x8192", kPNGSig + ihdr(8193, 8192, 6) + firstRows + chunk("IEND", ""), "too large"},
      {"png declaring 8192x8192, one row of data", kPNGSig + ihdr(8192, 8192, 6) + firstRows + chunk("IEND", ""),
       "png: "},
      {"png bomb 8200x8200 of zeros", grayZeros(8200, 8200), "too large"},
      {"jpeg SOI only", "\xff\xd8", "jpeg: "},
      {"jpeg cut in header", jpeg.substr(0, 100), "jpeg: "},
      {"jpeg cut in scan", jpeg.substr(0, jpeg.size() / 2), "jpeg: "},
      {"jpeg declaring 65000x65000", withJPEGSize(jpeg, 65000, 65000), "too large"},
      {"jpeg declaring 8192x8192, cut", withJPEGSize(jpeg, 8192, 8192), "jpeg: "},
      {"webp header only", webp.substr(0, 20), "webp: "},
      {"webp cut", webp.substr(0, webp.size() / 2), "webp: "},
      {"webp declaring 16383x16383", withWebPSize(webp, 16383, 16383), "too large"},
      {"webp declaring 8192x8192", withWebPSize(webp, 8192, 8192), "webp: "},
  };
  // Read after all inputs are built, so that their own memory, including the work of grayZeros, is
  // not counted as the decoder's.
  long before = maxRSSKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
  // The smallest lying header above would take 192 MiB if the decoder filled
  // the claimed buffer; untouched pages of a refused or cut file cost nothing.
  EXPECT_LT(maxRSSKiB() - before, 64 * 1024);
}

TEST(ImageIO, ReadHeaderReportsTheClaimedSizeWithoutDecoding) {
  // 60000 * 50000 is three billion pixels, but ReadHeader takes no area limit. It also succeeds
  // although the image data is a single meaningless byte and there is no IEND.
  auto h = ReadHeader(kPNGSig + ihdr(60000, 50000, 2) + chunk("IDAT", "x"));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->width, 60000);
  EXPECT_EQ(h->height, 50000);
  EXPECT_FALSE(ReadHeader("\xff\xd8").has_value());
  EXPECT_FALSE(ReadHeader("not an image").has_value());
}

TEST(ImageIO, ResizeGivesTheSizeAndKeepsFlatColour) {
  Image flat = makeImage(400, 300, 3, [](int, int, uint8_t* p) {
    p[0] = 10;
    p[1] = 120;
    p[2] = 240;
  });
  // Covers shrinking, collapsing to a single row or pixel, and enlarging. Filter weights add up to
  // one, so a flat colour must stay flat at each size, give or take a rounding step.
  for (auto [w, h] : {std::pair{320, 240}, {100, 1}, {1, 1}, {800, 600}}) {
    auto r = Resize(flat, w, h);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->width, w);
    EXPECT_EQ(r->height, h);
    ASSERT_EQ(r->pixels.size(), static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < r->pixels.size(); i += 3) {
      ASSERT_NEAR(r->pixels[i], 10, 1);
      ASSERT_NEAR(r->pixels[i + 1], 120, 1);
      ASSERT_NEAR(r->pixels[i + 2], 240, 1);
    }
  }
  EXPECT_FALSE(Resize(flat, 0, 10).has_value());
}

TEST(ImageIO, ResizeWeightsColourByAlpha) {
  // Opaque black on the left, fully transparent red on the right: the red of
  // invisible pixels must not tint the result, so after flattening over
  // white every pixel is a grey.
  Image img = makeImage(200, 100, 4, [](int x, int, uint8_t* p) {
    bool left = x < 100;
    p[0] = left ? 0 : 255;
    p[1] = 0;
    p[2] = 0;
    p[3] = left ? 255 : 0;
  });
  auto r = Resize(img, 32, 16);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Image flat = Flatten(*r, Rgb{255, 255, 255});
  ASSERT_EQ(flat.channels, 3);
  for (size_t i = 0; i < flat.pixels.size(); i += 3) {
    // Red leaking in from the transparent half would raise the red channel above green; the
    // tolerance of 1 leaves room for rounding only.
    ASSERT_NEAR(flat.pixels[i], flat.pixels[i + 1], 1) << "pixel " << i / 3;
    ASSERT_EQ(flat.pixels[i + 1], flat.pixels[i + 2]);
  }
  EXPECT_LE(flat.pixels[0], 1);                    // far left: black
  EXPECT_GE(flat.pixels[(16 * 32 - 1) * 3], 254);  // far right: white
}

TEST(ImageIO, FlattenBlendsOverTheBackground) {
  Image img = makeImage(3, 1, 4, [](int x, int, uint8_t* p) {
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = static_cast<uint8_t>(x == 0 ? 0 : x == 1 ? 128 : 255);
  });
  Image out = Flatten(img, Rgb{255, 255, 255});
  // The output has three channels, so indexes 0, 3 and 6 are the red bytes of the three pixels.
  // Black at alpha 128 over white gives 255 * (255 - 128) / 255 = 127.
  EXPECT_EQ(out.pixels[0], 255);
  EXPECT_EQ(out.pixels[3], 127);
  EXPECT_EQ(out.pixels[6], 0);
}

}  // namespace
}  // namespace imageio
