#include "source_images.h"

#include <algorithm>
#include <cmath>

#include "base/codec.h"
#include "base/strings.h"
#include "imageio/image.h"

namespace server {

namespace {

// Pieces of base64 text decoded at a time: a source image of many megabytes
// is checked and its header read without decoding it whole.
constexpr size_t kPiece = 1u << 20;  // a multiple of 4

// pieceEnd: where the piece of text from at ends, line breaks skipped over
// so that every piece but the last holds a multiple of 4 characters.
size_t pieceEnd(std::string_view text, size_t at) {
  size_t count = 0, i = at;
  for (; i < text.size() && count < kPiece; i++) {
    if (text[i] != '\n' && text[i] != '\r') count++;
  }
  return i;
}

bool validBase64(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t end = pieceEnd(text, at);
    std::string_view piece = text.substr(at, end - at);
    // Padding belongs at the very end only.
    if (end < text.size() && piece.find('=') != std::string_view::npos) return false;
    if (!base::Base64Decode(piece, true)) return false;
    at = end;
  }
  return true;
}

// headerOf reads the image header from the first piece; a header further in
// (a JPEG with large metadata) from the whole image.
base::Result<imageio::Header> headerOf(std::string_view text) {
  size_t end = pieceEnd(text, 0);
  auto first = base::Base64Decode(text.substr(0, end), true);
  if (!first) return base::Error("invalid base64");
  auto h = imageio::ReadHeader(*first);
  if (h || end == text.size()) return h;
  auto raw = base::Base64Decode(text, true);
  if (!raw) return base::Error("invalid base64");
  return imageio::ReadHeader(*raw);
}

}  // namespace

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
    if (!validBase64(text))
      return base::KindErrorf(base::ErrorKind::Invalid, "images[{}] ist kein gueltiges base64", i);
    auto header = headerOf(text);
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
