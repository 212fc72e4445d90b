#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "base/codec.h"
#include "base/strings.h"
#include "platform/memory.h"
#include "provenance/internal.h"
#include "provenance/provenance.h"

namespace provenance {
namespace internal {
namespace {

constexpr std::string_view kPNGSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kEBMLMagic{"\x1a\x45\xdf\xa3", 4};

constexpr std::string_view kTrainedURI = "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
constexpr std::string_view kCompositeURI =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";

constexpr std::string_view kXMPHeader =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
    " xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\">";
constexpr std::string_view kXMPTrailer = "\n</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"r\"?>";

// The five zero bytes after the keyword: keyword end, no compression, method
// 0, empty language tag, empty translated keyword.
constexpr std::string_view kXMPKeyword{"XML:com.adobe.xmp\0\0\0\0\0", 22};

void putBE32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t readBE32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void writeChunk(std::string& out, std::string_view type, std::string_view data) {
  putBE32(out, static_cast<uint32_t>(data.size()));
  size_t typeAt = out.size();
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + typeAt), static_cast<uInt>(out.size() - typeAt));
  putBE32(out, static_cast<uint32_t>(crc));
}

// escapeXML writes a value as XML text; what XML cannot hold becomes U+FFFD.
void escapeXML(std::string& out, std::string_view raw) {
  std::string clean;
  std::string_view s = raw;
  if (!base::ValidUTF8(raw)) {
    clean = base::SanitizeUTF8(raw);
    s = clean;
  }
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += kReplacement;
    } else if (c == 0xEF && i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')) {
      out += kReplacement;  // U+FFFE and U+FFFF lie outside the XML characters
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

void property(std::string& out, std::string_view name, std::string_view value) {
  out += "\n<";
  out += name;
  out += '>';
  escapeXML(out, value);
  out += "</";
  out += name;
  out += '>';
}

std::string xmp(const Info& info) {
  std::string out(kXMPHeader);
  property(out, "Iptc4xmpExt:DigitalSourceType", sourceType(info));
  if (!info.AISystem.empty()) property(out, "Iptc4xmpExt:AISystemUsed", info.AISystem);
  property(out, "xmp:CreatorTool", tool(info));
  out += kXMPTrailer;
  return out;
}

bool isTextChunk(std::string_view type) {
  return type == "tEXt" || type == "iTXt" || type == "zTXt";
}

}  // namespace

std::string tool(const Info& info) {
  if (info.ToolVersion.empty()) return "VELK SD";
  return "VELK SD " + info.ToolVersion;
}

std::string_view sourceType(const Info& info) {
  return info.Composite ? kCompositeURI : kTrainedURI;
}

base::Result<std::string> markPNG(std::string_view data, const Info& info) {
  std::string out;
  out.reserve(data.size() + 1024);  // the two new chunks normally fit
  platform::AdviseLargePages(out.data(), out.capacity());
  out.append(kPNGSignature);
  size_t pos = kPNGSignature.size();
  while (data.size() - pos >= 12) {
    uint64_t end = pos + 12 + static_cast<uint64_t>(readBE32(data, pos));
    if (end > data.size()) break;
    std::string_view type = data.substr(pos + 4, 4);
    std::string_view chunk = data.substr(pos, end - pos);
    pos = end;
    if (isTextChunk(type)) continue;
    out.append(chunk);
    if (type == "IHDR") {
      writeChunk(out, "tEXt", std::string("Software") + '\0' + tool(info));
      writeChunk(out, "iTXt", std::string(kXMPKeyword) + xmp(info));
    } else if (type == "IEND") {
      return out;
    }
  }
  return base::Error("provenance: PNG unvollstaendig", base::ErrorKind::Invalid);
}

}  // namespace internal

namespace {

base::Result<std::string> mark(std::string_view data, const Info& info) {
  if (data.substr(0, 8) == internal::kPNGSignature) return internal::markPNG(data, info);
  if (data.substr(0, 4) == internal::kEBMLMagic) return internal::markWebM(data, info);
  return ErrFormat;
}

}  // namespace

Marked Mark(std::string_view data, Info info) {
  base::Result<std::string> r = mark(data, info);
  if (!r) return {std::string(data), r.error()};
  return {std::move(*r), std::nullopt};
}

Marked MarkBase64(std::string_view text, Info info) {
  std::optional<std::string> raw = base::Base64Decode(text, true);
  if (!raw) return {std::string(text), base::Error("provenance: base64 unlesbar", base::ErrorKind::Invalid)};
  base::Result<std::string> r = mark(*raw, info);
  if (!r) return {std::string(text), r.error()};
  return {base::Base64Encode(*r), std::nullopt};
}

}  // namespace provenance
