// Image codecs of the system: PNG, JPEG and WebP decoding, PNG and JPEG
// encoding and Catmull-Rom resampling, over 8-bit RGB or RGBA pixels.
//
// Decoding reads the header first and refuses, before any pixel memory is
// taken, an image whose area exceeds the limit, so that a small file that
// declares a huge size never exhausts memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace imageio {

enum class Format { Unknown, PNG, JPEG, WebP };

// FormatName gives "png", "jpeg", "webp" or "unknown".
std::string_view FormatName(Format f);

// Sniff tells the format from the leading bytes alone.
Format Sniff(std::string_view data);

struct Header {
  Format format = Format::Unknown;
  int width = 0;
  int height = 0;
};

// ReadHeader gives format and size without decoding the pixels.
base::Result<Header> ReadHeader(std::string_view data);

// Pixels is a byte buffer whose new bytes are left uninitialised: decoders
// write every byte, and a file that ends early then only touches the rows it
// really held instead of the whole size its header claims.
class Pixels {
 public:
  Pixels() = default;
  explicit Pixels(size_t n) : data_(new uint8_t[n]), size_(n) {}
  Pixels(const Pixels& o) : Pixels(o.size_) { std::copy_n(o.data(), o.size_, data()); }
  Pixels(Pixels&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}
  Pixels& operator=(Pixels o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  bool operator==(const Pixels& o) const { return size_ == o.size_ && std::equal(data(), data() + size_, o.data()); }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// Pixels row by row without padding: 3 bytes a pixel (RGB) or 4 (RGBA, alpha
// not premultiplied).
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  Pixels pixels;

  bool HasAlpha() const { return channels == 4; }
  size_t Stride() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
};

// NewImage gives an image of that size whose pixels are not yet written.
Image NewImage(int width, int height, int channels);

// The largest area the system generates (8192 x 8192); bigger images are
// refused by Decode.
inline constexpr long long kMaxPixels = 8192LL * 8192LL;

// Decode gives RGBA when the image has transparency, else RGB.
base::Result<Image> Decode(std::string_view data, long long maxPixels = kMaxPixels);

base::Result<std::string> EncodePNG(const Image& img);
// EncodeJPEG ignores an alpha channel.
base::Result<std::string> EncodeJPEG(const Image& img, int quality = 85);

// Resize resamples with a Catmull-Rom kernel (separable, widened when
// shrinking); colours are weighted by alpha so transparent pixels do not bleed.
base::Result<Image> Resize(const Image& src, int width, int height);

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// Flatten blends the image over an opaque colour and gives RGB.
Image Flatten(const Image& src, Rgb background);

}  // namespace imageio
