#include "source_images.h"

#include <algorithm>
#include <cmath>

#include "base/codec.h"
#include "base/strings.h"
#include "imageio/image.h"

namespace server {

base::Result<SourceImages> editImages(const config::Model& model, const std::vector<std::string>& images,
                                      bool hasLayout, std::string_view prompt) {
  if (images.empty()) return SourceImages{};
  if (!model.Edit) {
    return base::Error(
        "Modell " + base::Quote(model.ID) + " kann keine Bilder aendern -- dafuer z. B. Ideogram 4.6 starten",
        base::ErrorKind::Invalid);
  }
  if (hasLayout) return base::Error("images und layout schliessen sich aus", base::ErrorKind::Invalid);
  if (base::TrimSpace(prompt).empty()) {
    return base::Error("prompt fehlt -- er beschreibt, was am Bild geaendert werden soll", base::ErrorKind::Invalid);
  }
  return decodeImages(images);
}

base::Result<SourceImages> decodeImages(const std::vector<std::string>& images) {
  SourceImages out;
  out.base64.reserve(images.size());
  for (size_t i = 0; i < images.size(); i++) {
    std::string_view text = images[i];
    if (text.size() > 4 && base::StartsWith(text, "data:")) {
      size_t comma = text.find(',');
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    std::optional<std::string> raw = base::Base64Decode(text, true);
    if (!raw) return base::KindErrorf(base::ErrorKind::Invalid, "images[{}] ist kein gueltiges base64", i);
    auto header = imageio::ReadHeader(*raw);
    if (!header || header->width < 1 || header->height < 1) {
      return base::KindErrorf(base::ErrorKind::Invalid, "images[{}] ist kein lesbares Bild (PNG, JPEG oder WebP)", i);
    }
    // A small file may declare a huge size; neither the engine nor the
    // archive's thumbnails should be asked to unpack it.
    if (static_cast<long long>(header->width) * header->height > imageio::kMaxPixels) {
      return base::KindErrorf(base::ErrorKind::Invalid, "images[{}] ist zu gross: {}x{} Pixel (hoechstens 8192x8192)",
                              i, header->width, header->height);
    }
    if (i == 0) {
      out.width = header->width;
      out.height = header->height;
    }
    out.base64.emplace_back(text);
  }
  return out;
}

std::pair<int, int> editSize(int width, int height) {
  double f = std::sqrt(1048576.0 / (static_cast<double>(width) * static_cast<double>(height)));
  auto side = [f](int px) {
    double n = std::round(static_cast<double>(px) * f / 32.0) * 32.0;
    return static_cast<int>(std::clamp(n, 256.0, 8192.0));
  };
  return {side(width), side(height)};
}

}  // namespace server
