// Catmull-Rom resampling through stb_image_resize; its implementation is
// compiled here and nowhere else.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <new>

#include "imageio/codecs.h"

namespace imageio {

base::Result<Image> Resize(const Image& src, int width, int height) {
  // Comes first, so a malformed image is refused even when the size is unchanged and the source
  // would simply be copied back.
  if (auto st = checkImage(src); !st) return st.error();
  if (width < 1 || height < 1) return base::Errorf("resize: target size {}x{} is empty", width, height);
  // The kernel interpolates, so at scale 1 it would give the same pixels.
  if (width == src.width && height == src.height) return src;
  Image out;
  // The target size comes from the caller and may be huge, so a failed allocation is turned into
  // an ordinary error.
  try {
    out = NewImage(width, height, src.channels);
  } catch (const std::bad_alloc&) {
    return base::Error("resize: out of memory");
  }
  // Naming channel 3 as alpha, with no flags set, makes stb weight colours by alpha while
  // filtering and divide it out afterwards, so transparent pixels do not tint their neighbours.
  // Edge pixels are repeated beyond the border, and LINEAR means the values are filtered as
  // stored, without gamma conversion.
  int ok = stbir_resize_uint8_generic(src.pixels.data(), src.width, src.height, static_cast<int>(src.Stride()),
                                      out.pixels.data(), width, height, static_cast<int>(out.Stride()), src.channels,
                                      src.HasAlpha() ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                      STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  if (ok == 0) return base::Error("resize: out of memory");
  return out;
}

}  // namespace imageio
