/*
 * Tells an image's format from its leading bytes and hands the data to the matching PNG, JPEG or
 * WebP function. Decode passes the pixel limit down and turns a failed allocation into an error
 * result, while both encoders run checkImage first, so that the format code gets a buffer of the
 * size its fields state.
 */
#include "imageio/image.h"

#include <new>

#include "imageio/codecs.h"

namespace imageio {

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::PNG:
      return "png";
    case Format::JPEG:
      return "jpeg";
    case Format::WebP:
      return "webp";
    default:
      return "unknown";
  }
}

Format Sniff(std::string_view data) {
  // substr clamps at the end of the data, so short or empty input just compares unequal.
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::PNG;
  if (data.substr(0, 2) == "\xff\xd8") return Format::JPEG;
  // Bytes 4 to 7 hold the RIFF length and are left out. Stopping at "VP8" admits the "VP8 ",
  // "VP8L" and "VP8X" chunks alike.
  if (data.size() >= 15 && data.substr(0, 4) == "RIFF" && data.substr(8, 7) == "WEBPVP8") return Format::WebP;
  return Format::Unknown;
}

base::Status checkArea(int width, int height, long long maxPixels) {
  if (width < 1 || height < 1) return base::Errorf("image size {}x{} is empty", width, height);
  // Widened before multiplying: 65536 x 65536 would overflow a 32-bit int.
  if (static_cast<long long>(width) * height > maxPixels) {
    return base::KindErrorf(base::ErrorKind::Invalid, "image {}x{} too large (at most {} pixels)", width, height,
                            maxPixels);
  }
  return base::Ok();
}

base::Status checkImage(const Image& img) {
  // The sign tests come first because Stride() would turn a negative width into a huge size_t.
  if (img.width < 1 || img.height < 1 || (img.channels != 3 && img.channels != 4) ||
      img.pixels.size() != img.Stride() * static_cast<size_t>(img.height)) {
    return base::Error("image: invalid pixel buffer", base::ErrorKind::Invalid);
  }
  return base::Ok();
}

base::Result<Header> ReadHeader(std::string_view data) {
  switch (Sniff(data)) {
    case Format::PNG:
      return pngHeader(data);
    case Format::JPEG:
      return jpegHeader(data);
    case Format::WebP:
      return webpHeader(data);
    default:
      return base::Error("image: unknown format", base::ErrorKind::Invalid);
  }
}

base::Result<Image> Decode(std::string_view data, long long maxPixels) {
  try {
    switch (Sniff(data)) {
      case Format::PNG:
        return pngDecode(data, maxPixels);
      case Format::JPEG:
        return jpegDecode(data, maxPixels);
      case Format::WebP:
        return webpDecode(data, maxPixels);
      default:
        return base::Error("image: unknown format", base::ErrorKind::Invalid);
    }
  } catch (const std::bad_alloc&) {
    return base::Error("image: out of memory");
  }
}

base::Result<std::string> EncodePNG(const Image& img) {
  if (auto st = checkImage(img); !st) return st.error();
  return pngEncode(img);
}

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (auto st = checkImage(img); !st) return st.error();
  return jpegEncode(img, quality);
}

Image NewImage(int width, int height, int channels) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.pixels = Pixels(img.Stride() * static_cast<size_t>(height));
  return img;
}

Image Flatten(const Image& src, Rgb bg) {
  if (!src.HasAlpha()) return src;
  Image out = NewImage(src.width, src.height, 3);
  size_t n = static_cast<size_t>(src.width) * static_cast<size_t>(src.height);
  const uint8_t back[3] = {bg.r, bg.g, bg.b};
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = src.pixels.data() + i * 4;
    unsigned a = p[3];
    for (int c = 0; c < 3; c++) {
      // Adding 127 rounds to the nearest value: 100 at alpha 129 over black is 12900 / 255 = 50.6
      // and gives 51. Alpha 0 yields the background exactly, alpha 255 the source.
      out.pixels[i * 3 + c] = static_cast<uint8_t>((p[c] * a + back[c] * (255 - a) + 127) / 255);
    }
  }
  return out;
}

}  // namespace imageio
