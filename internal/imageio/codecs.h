// Per-format halves of the codec wrapper; image.cc dispatches to them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "imageio/image.h"

namespace imageio {

// checkArea refuses sizes below 1 pixel and areas above maxPixels.
base::Status checkArea(int width, int height, long long maxPixels);
// checkImage refuses an Image whose buffer does not match its size.
base::Status checkImage(const Image& img);

base::Result<Header> pngHeader(std::string_view data);
base::Result<Image> pngDecode(std::string_view data, long long maxPixels);
base::Result<std::string> pngEncode(const Image& img);

base::Result<Header> jpegHeader(std::string_view data);
base::Result<Image> jpegDecode(std::string_view data, long long maxPixels);
base::Result<std::string> jpegEncode(const Image& img, int quality);

base::Result<Header> webpHeader(std::string_view data);
base::Result<Image> webpDecode(std::string_view data, long long maxPixels);

}  // namespace imageio
