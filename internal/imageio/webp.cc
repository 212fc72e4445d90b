// WebP decoding through libwebp (still images; animations are refused).
#include <webp/decode.h>

#include "imageio/codecs.h"

namespace imageio {
namespace {

// Returns views of string literals, so the result stays valid for the whole run.
std::string_view statusText(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "unexpected end of file";
    default:
      return "decoding failed";
  }
}

base::Error webpError(std::string_view msg) {
  return base::Error("webp: " + std::string(msg), base::ErrorKind::Invalid);
}

// Parses only the start of the file, without decoding pixels. Both webpHeader and webpDecode go
// through here, so an animation is refused even when just its size is asked for.
base::Result<WebPBitstreamFeatures> features(std::string_view data) {
  WebPBitstreamFeatures f{};
  VP8StatusCode s = WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &f);
  if (s != VP8_STATUS_OK) return webpError(statusText(s));
  if (f.has_animation) return webpError("animated images are not supported");
  return f;
}

}  // namespace

base::Result<Header> webpHeader(std::string_view data) {
  auto f = features(data);
  if (!f) return f.error();
  return Header{Format::WebP, f->width, f->height};
}

base::Result<Image> webpDecode(std::string_view data, long long maxPixels) {
  auto f = features(data);
  if (!f) return f.error();
  // The dimensions are still only a claim at this point, so the limit is applied before memory is
  // taken for them.
  if (auto st = checkArea(f->width, f->height, maxPixels); !st) return st.error();
  // The channel count chosen here also selects the decode call below, so the stride and buffer
  // size always match the layout libwebp writes.
  Image img = NewImage(f->width, f->height, f->has_alpha ? 4 : 3);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  int stride = static_cast<int>(img.Stride());
  uint8_t* done = img.HasAlpha() ? WebPDecodeRGBAInto(in, data.size(), img.pixels.data(), img.pixels.size(), stride)
                                 : WebPDecodeRGBInto(in, data.size(), img.pixels.data(), img.pixels.size(), stride);
  // The Into functions return the output buffer or null and give no status code, so one message
  // has to cover both corrupt and truncated data.
  if (done == nullptr) return webpError("invalid or truncated image data");
  return img;
}

}  // namespace imageio
