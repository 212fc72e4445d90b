// Source images of image requests: the checks of the `images` list, their
// decoding and the default output size derived from the first one.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/models.h"

namespace server {

struct SourceImages {
  // Views into the caller's texts, data-URL prefixes removed.
  std::vector<std::string_view> base64;
  int width = 0;  // of the first image
  int height = 0;
};

// editImages checks `images` against the model's edit capability, a layout
// and the prompt, then decodes them. No images: nothing to do.
base::Result<SourceImages> editImages(const config::Model& model, const std::vector<std::string>& images,
                                      bool hasLayout, std::string_view prompt);

// decodeImages checks that every text is base64 of a PNG, JPEG or WebP image
// of at most 8192 x 8192 pixels in area.
base::Result<SourceImages> decodeImages(const std::vector<std::string>& images);

// editSize: about one megapixel in the first image's aspect, each side a
// multiple of 32 from 256 to 8192.
std::pair<int, int> editSize(int width, int height);

}  // namespace server
