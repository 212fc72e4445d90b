// JPEG through libjpeg-turbo. Like libpng it leaves on errors by longjmp, so
// the calls into it sit in functions with plain locals only.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>

#include "imageio/codecs.h"

namespace imageio {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

void errorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jump, 1);
}

// Scan data that ends early (at the end of the file or at a marker) would
// decode with the missing rows painted grey; that is a damaged image, so it
// fails like every other broken input. Other warnings (stray bytes before a
// marker and the like) are survivable.
void emitMessage(j_common_ptr c, int level) {
  if (level < 0 && (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER)) errorExit(c);
}

void initError(JpegError& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = errorExit;
  e.mgr.emit_message = emitMessage;
  e.msg[0] = 0;
}

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  bool created = false;

  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool readHeader(JpegReader& r, const unsigned char* data, size_t n) {
  initError(r.err);
  r.cinfo.err = &r.err.mgr;
  if (setjmp(r.err.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  jpeg_mem_src(&r.cinfo, data, static_cast<unsigned long>(n));
  jpeg_read_header(&r.cinfo, TRUE);
  return true;
}

bool isCMYK(const jpeg_decompress_struct& c) {
  return c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
}

// readPixels decodes into RGB rows; CMYK files go through the one-row scratch
// buffer and are converted as they come.
bool readPixels(JpegReader& r, unsigned char* out, size_t stride, unsigned char* scratch) {
  if (setjmp(r.err.jump)) return false;
  jpeg_start_decompress(&r.cinfo);
  // Files written by Adobe's tools store CMYK inverted.
  const bool inverted = r.cinfo.saw_Adobe_marker != 0;
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    unsigned char* dst = out + stride * r.cinfo.output_scanline;
    JSAMPROW row = scratch != nullptr ? scratch : dst;
    if (jpeg_read_scanlines(&r.cinfo, &row, 1) != 1) {
      std::snprintf(r.err.msg, sizeof r.err.msg, "no scanline decoded");
      return false;
    }
    if (scratch == nullptr) continue;
    for (JDIMENSION x = 0; x < r.cinfo.output_width; x++) {
      unsigned c = scratch[x * 4], m = scratch[x * 4 + 1], y = scratch[x * 4 + 2], k = scratch[x * 4 + 3];
      if (!inverted) {
        c = 255 - c;
        m = 255 - m;
        y = 255 - y;
        k = 255 - k;
      }
      dst[x * 3] = static_cast<unsigned char>(c * k / 255);
      dst[x * 3 + 1] = static_cast<unsigned char>(m * k / 255);
      dst[x * 3 + 2] = static_cast<unsigned char>(y * k / 255);
    }
  }
  return true;
}

struct JpegWriter {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  bool created = false;
  unsigned char* buf = nullptr;
  unsigned long size = 0;

  ~JpegWriter() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buf);
  }
};

bool writeImage(JpegWriter& w, const Image& img, int quality) {
  initError(w.err);
  w.cinfo.err = &w.err.mgr;
  if (setjmp(w.err.jump)) return false;
  jpeg_create_compress(&w.cinfo);
  w.created = true;
  jpeg_mem_dest(&w.cinfo, &w.buf, &w.size);
  w.cinfo.image_width = static_cast<JDIMENSION>(img.width);
  w.cinfo.image_height = static_cast<JDIMENSION>(img.height);
  w.cinfo.input_components = img.channels;
  w.cinfo.in_color_space = img.HasAlpha() ? JCS_EXT_RGBA : JCS_RGB;
  jpeg_set_defaults(&w.cinfo);
  jpeg_set_quality(&w.cinfo, quality, TRUE);
  jpeg_start_compress(&w.cinfo, TRUE);
  while (w.cinfo.next_scanline < w.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + img.Stride() * w.cinfo.next_scanline);
    jpeg_write_scanlines(&w.cinfo, &row, 1);
  }
  jpeg_finish_compress(&w.cinfo);
  return true;
}

base::Error jpegError(const char* msg) {
  return base::Error(std::string("jpeg: ") + msg, base::ErrorKind::Invalid);
}

}  // namespace

base::Result<Header> jpegHeader(std::string_view data) {
  JpegReader r;
  if (!readHeader(r, reinterpret_cast<const unsigned char*>(data.data()), data.size())) return jpegError(r.err.msg);
  return Header{Format::JPEG, static_cast<int>(r.cinfo.image_width), static_cast<int>(r.cinfo.image_height)};
}

base::Result<Image> jpegDecode(std::string_view data, long long maxPixels) {
  JpegReader r;
  if (!readHeader(r, reinterpret_cast<const unsigned char*>(data.data()), data.size())) return jpegError(r.err.msg);
  int w = static_cast<int>(r.cinfo.image_width), h = static_cast<int>(r.cinfo.image_height);
  if (auto st = checkArea(w, h, maxPixels); !st) return st.error();
  std::vector<unsigned char> scratch;
  if (isCMYK(r.cinfo)) {
    r.cinfo.out_color_space = JCS_CMYK;
    scratch.resize(static_cast<size_t>(w) * 4);
  } else {
    r.cinfo.out_color_space = JCS_RGB;
  }
  Image img = NewImage(w, h, 3);
  if (!readPixels(r, img.pixels.data(), img.Stride(), scratch.empty() ? nullptr : scratch.data())) {
    return jpegError(r.err.msg);
  }
  return img;
}

base::Result<std::string> jpegEncode(const Image& img, int quality) {
  JpegWriter w;
  if (!writeImage(w, img, quality)) return jpegError(w.err.msg);
  return std::string(reinterpret_cast<const char*>(w.buf), w.size);
}

}  // namespace imageio
