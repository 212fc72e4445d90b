// PNG through libpng. libpng reports errors by longjmp, so every call into it
// sits in a small function whose own locals are plain values; the objects
// that own memory live in the caller, outside the jump.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "imageio/codecs.h"

namespace imageio {
namespace {

// onError receives only a bare pointer to the message buffer and cannot use sizeof on it, so the
// msg arrays of both the reader and the writer must have this size.
constexpr size_t kMsgSize = 256;

// Owns the libpng structures but only borrows the input bytes, which must outlive it. libpng keeps
// pointers to this object and to its msg, so it must stay at the same address once readInfo has
// run.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char msg[kMsgSize] = "";

  ~PngReader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

// libpng does not allow an error handler to return. The text is saved first, cut to fit if needed,
// and the jump then lands in whichever function last called setjmp on this png.
void onError(png_structp png, png_const_charp msg) {
  auto* out = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(out, kMsgSize, "%s", msg);
  png_longjmp(png, 1);
}

// Without a handler of its own, libpng would print warnings to stderr.
void onWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  // pos never exceeds size, so the subtraction cannot wrap, whereas pos + n might. png_error does
  // not return, so the copy below runs only when enough bytes are left.
  if (n > r->size - r->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// readInfo reads the chunks up to the image data; with expand it also sets
// the conversions to 8-bit RGB or RGBA.
bool readInfo(PngReader& r, bool expand) {
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r.msg, onError, onWarning);
  if (r.png == nullptr) {
    std::snprintf(r.msg, sizeof r.msg, "out of memory");
    return false;
  }
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) {
    std::snprintf(r.msg, sizeof r.msg, "out of memory");
    return false;
  }
  // The jump buffer lives inside r.png, so it can be set only once that exists. Whatever has been
  // created by then stays in r, and its destructor releases it on the false return.
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, readBytes);
  png_read_info(r.png, r.info);
  if (expand) {
    // Palettes, low-depth grey and tRNS become full 8-bit channels, 16-bit samples lose their low
    // byte, and grey becomes RGB, which leaves 3 or 4 channels. png_read_update_info must come
    // last, since it makes the channel count and row size reported later reflect these
    // conversions.
    png_set_expand(r.png);
    png_set_strip_16(r.png);
    png_set_gray_to_rgb(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
  }
  return true;
}

bool readRows(PngReader& r, png_bytepp rows) {
  // The jump target set in readInfo became invalid when that function returned, so it must be set
  // again before libpng is called.
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  return true;
}

base::Error pngError(const char* msg) {
  return base::Error(std::string("png: ") + msg, base::ErrorKind::Invalid);
}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string out;
  char msg[kMsgSize] = "";

  ~PngWriter() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

void writeBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  try {
    w->out.append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

// Passing null instead would make libpng fall back to its own flush, which treats the io pointer
// as a FILE.
void flushNothing(png_structp) {}

bool writeImage(PngWriter& w, const Image& img, png_bytepp rows) {
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w.msg, onError, onWarning);
  if (w.png == nullptr) return false;
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) return false;
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &w, writeBytes, flushNothing);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
               img.HasAlpha() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  png_write_image(w.png, rows);
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

base::Result<Header> pngHeader(std::string_view data) {
  PngReader r;
  r.data = reinterpret_cast<const unsigned char*>(data.data());
  r.size = data.size();
  if (!readInfo(r, false)) return pngError(r.msg);
  return Header{Format::PNG, static_cast<int>(png_get_image_width(r.png, r.info)),
                static_cast<int>(png_get_image_height(r.png, r.info))};
}

base::Result<Image> pngDecode(std::string_view data, long long maxPixels) {
  PngReader r;
  r.data = reinterpret_cast<const unsigned char*>(data.data());
  r.size = data.size();
  if (!readInfo(r, true)) return pngError(r.msg);
  png_uint_32 w = png_get_image_width(r.png, r.info);
  png_uint_32 h = png_get_image_height(r.png, r.info);
  // libpng allows up to 2^31-1 a side; anything near that fails the area test.
  if (w > 0x7fffffffu || h > 0x7fffffffu) return pngError("image size out of range");
  // Runs before NewImage, so a header claiming a huge size is refused without its pixel buffer
  // being allocated.
  if (auto st = checkArea(static_cast<int>(w), static_cast<int>(h), maxPixels); !st) return st.error();
  int channels = png_get_channels(r.png, r.info);
  // libpng writes rowbytes bytes through each row pointer, so this equality is what keeps a row
  // within its part of the image: 37 RGB pixels must be exactly 111 bytes.
  if ((channels != 3 && channels != 4) || png_get_rowbytes(r.png, r.info) != size_t(w) * size_t(channels)) {
    return pngError("unexpected pixel layout");
  }
  Image img = NewImage(static_cast<int>(w), static_cast<int>(h), channels);
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; y++)
    rows[y] = img.pixels.data() + img.Stride() * y;
  if (!readRows(r, rows.data())) return pngError(r.msg);
  return img;
}

base::Result<std::string> pngEncode(const Image& img) {
  std::vector<png_bytep> rows(static_cast<size_t>(img.height));
  for (int y = 0; y < img.height; y++) {
    // libpng's row type is not const, hence the cast; writing only reads the rows.
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(img.pixels.data() + img.Stride() * static_cast<size_t>(y));
  }
  PngWriter w;
  // The message is empty when a create call returned null without reporting an error, and the
  // fallback text covers that.
  if (!writeImage(w, img, rows.data())) return pngError(w.msg[0] != 0 ? w.msg : "out of memory");
  return std::move(w.out);
}

}  // namespace imageio
