// Media type sniffing of content, as the WHATWG MIME Sniffing Standard
// defines it for HTTP answers without a usable Content-Type: the signature
// tables for markup, documents, images, audio and video, fonts and archives,
// then text versus binary.
#pragma once

#include <string_view>

namespace http {

// SniffLimit: only this many leading bytes are looked at.
inline constexpr size_t kSniffLimit = 512;

// SniffContentType gives the media type of the data, for example
// "image/png", "text/plain; charset=utf-8" or, when nothing matches and the
// data holds binary bytes, "application/octet-stream". SVG is never sniffed
// as an image (it reads as text/xml or text/plain).
std::string_view SniffContentType(std::string_view data);

}  // namespace http
