/*
 * Builds what the route tests feed in and reads back what the routes leave behind. A mutex-guarded
 * engine double hands out a configurable URL, load time or error, while free functions produce
 * images, engine answers, requests, multipart bodies and mutated inputs. Image bytes come from a
 * fixed pattern, so equal sizes give equal pixels. On the reading side are log file parsing, an
 * in-memory log capture and metadata read through exiftool.
 */
#include "routes_fixtures.h"

#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zlib.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/strings.h"
#include "imageio/image.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace server::fixtures {

// A configured failure returns before the counter moves, so acquires_ counts successes only. The
// stop token is ignored.
base::Result<engine::Acquired> TestEngine::Acquire(std::stop_token) {
  std::lock_guard lock(mu_);
  if (fail_) return base::Error(*fail_);
  acquires_++;
  return engine::Acquired{url_, load_};
}

void TestEngine::Release(base::Duration keep, bool keepGiven) {
  {
    std::lock_guard lock(mu_);
    // An omitted keep time is stored as nullopt, which keeps it distinct from an explicit zero.
    lastKeep_ = keepGiven ? std::optional<base::Duration>(keep) : std::nullopt;
  }
  releases_++;
}

void TestEngine::SetURL(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

void TestEngine::FailAcquire(std::string message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}

void TestEngine::SetLoadTime(base::Duration d) {
  std::lock_guard lock(mu_);
  load_ = d;
}

std::optional<base::Duration> TestEngine::LastKeep() {
  std::lock_guard lock(mu_);
  return lastKeep_;
}

namespace {

imageio::Image gradient(int w, int h) {
  imageio::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels = imageio::Pixels(img.Stride() * static_cast<size_t>(h));
  // Bytes stay within 0 to 250 and repeat after 251: i=35 gives 245, i=36 gives 252 % 251 = 1.
  for (size_t i = 0; i < img.pixels.size(); i++)
    img.pixels[i] = static_cast<uint8_t>(i * 7 % 251);
  return img;
}

// Appends one PNG chunk: big-endian length, type, data, CRC. The length counts the data alone
// while the CRC covers type and data, so an empty IEND still takes 12 bytes.
void chunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&out](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      out += static_cast<char>((v >> s) & 0xff);
  };
  be32(static_cast<uint32_t>(data.size()));
  std::string td = std::string(type, 4) + data;
  out += td;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
}

}  // namespace

std::string PNG(int w, int h) {
  return imageio::EncodePNG(gradient(w, h)).value();
}
std::string JPEG(int w, int h) {
  return imageio::EncodeJPEG(gradient(w, h)).value();
}

std::string WebP(int w, int h) {
  imageio::Image img = gradient(w, h);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGB(img.pixels.data(), w, h, static_cast<int>(img.Stride()), &out);
  // Copied first, because the encoder's buffer is gone after WebPFree.
  std::string data(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return data;
}

// The header claims w by h RGB pixels, but the image data always inflates to 64 KiB. At 8192x8192
// the header promises 8192 * (1 + 3 * 8192) = 201334784 bytes.
std::string BombPNG(int w, int h) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}) {
    for (int s = 24; s >= 0; s -= 8)
      ihdr += static_cast<char>((v >> s) & 0xff);
  }
  // The explicit length keeps the zero bytes; without it the string would end after two.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  // A run of zero rows compresses to almost nothing.
  std::string zeros(64 << 10, '\0');
  uLongf len = compressBound(static_cast<uLong>(zeros.size()));
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(zeros.data()),
           static_cast<uLong>(zeros.size()));
  // compress replaced the worst-case bound in len with the real size; the unused tail is cut off
  // here.
  z.resize(len);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string Txt2ImgAnswer(int n, int w, int h) {
  base::Json images = base::Json::array();
  // Each image is one pixel wider than the last, so a test can tell them apart: w=64, n=3 gives
  // 64, 65 and 66.
  for (int i = 0; i < n; i++)
    images.push_back(base::Base64Encode(PNG(w + i, h)));
  return base::WriteJSON(base::Json{{"images", images}, {"info", "{}"}});
}

http::ServerRequest Request(std::string method, std::string path, std::string body, std::string contentType) {
  http::ServerRequest req;
  req.Method = std::move(method);
  // Copied before the next line moves path away.
  req.Target = path;
  req.Path = std::move(path);
  req.Body = std::move(body);
  req.RemoteHost = "127.0.0.1";
  req.RemotePort = 50000;
  if (!contentType.empty()) req.Header.Add("Content-Type", contentType);
  req.Header.Add("Content-Length", std::to_string(req.Body.size()));
  return req;
}

void Serve(const http::Handler& h, http::ServerRequest req, http::ResponseWriter& w) {
  h(req, w);
}

http::ServerOptions BodyLimit(size_t limit) {
  http::ServerOptions o;
  o.BodyLimit = [limit](std::string_view) { return limit; };
  return o;
}

// Applies 1 to maxEdits random edits, fewer if the text runs empty. The same rng state gives the
// same result. maxEdits must be at least 1 and pieces non-empty, since both serve as divisors.
std::string Mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& pieces, int maxEdits,
                   bool truncate) {
  int edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxEdits));
  for (int e = 0; e < edits && !s.empty(); e++) {
    size_t at = rng() % s.size();
    // Without truncate the draw stops at 2, so the default case is out of reach.
    switch (rng() % (truncate ? 4 : 3)) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        // erase clips at the end: with 10 characters and at=8, a count of 8 removes two.
        s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        s.insert(at, pieces[rng() % pieces.size()]);
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

std::string Multipart(const std::vector<Field>& fields, const std::string& boundary) {
  std::string out;
  for (const Field& f : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (!f.filename.empty()) out += "; filename=\"" + f.filename + "\"";
    out += "\r\n";
    if (!f.contentType.empty()) out += "Content-Type: " + f.contentType + "\r\n";
    // The blank line ends the part's headers; the final line break belongs to the next delimiter,
    // not to the data.
    out += "\r\n" + f.data + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

std::string MultipartType(const std::string& boundary) {
  return "multipart/form-data; boundary=" + boundary;
}

std::vector<std::string> LogLines(const fs::path& path) {
  std::vector<std::string> out;
  for (std::string& line : base::Split(testutil::ReadAll(path), "\n")) {
    if (!line.empty() && line[0] != '#') out.push_back(std::move(line));
  }
  return out;
}

std::string LogField(const std::string& line, size_t index) {
  std::vector<std::string> parts = base::Split(line, " | ");
  if (index >= parts.size()) return "<no field>";
  // The prompt is the rest of the line, " | " included.
  if (index == 7) {
    // A prompt "a | b" was split into parts 7 and 8 and is joined again here.
    std::vector<std::string> rest(parts.begin() + 7, parts.end());
    return base::Join(rest, " | ");
  }
  return parts[index];
}

CaptureLog::CaptureLog() {
  // The sink captures the two pointers rather than this object.
  base::SetLogSink([mu = mu_, lines = lines_](std::string_view line) {
    // "YYYY/MM/DD HH:MM:SS " and the line break are not the message.
    std::string_view msg = line.size() > 20 ? line.substr(20) : line;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    std::lock_guard lock(*mu);
    lines->emplace_back(msg);
  });
}

CaptureLog::~CaptureLog() {
  base::SetLogSink({});
}

std::vector<std::string> CaptureLog::Lines() {
  std::lock_guard lock(*mu_);
  return *lines_;
}

// Searches a snapshot from Lines(), so the lock is not held while comparing. The first match wins;
// no match gives an empty string.
std::string CaptureLog::Find(std::string_view prefix) {
  for (const std::string& l : Lines()) {
    if (base::StartsWith(l, prefix)) return l;
  }
  return {};
}

base::Json Exiftool(const fs::path& dir, const std::string& data) {
  static int counter = 0;
  // The counter gives every call in the process its own file name, so several images can share one
  // dir.
  fs::path file = dir / ("exif_" + std::to_string(counter++) + ".png");
  EXPECT_TRUE(base::WriteFileAtomic(file, data));
  base::Json tags = testutil::ExiftoolProvenance(file);
  EXPECT_FALSE(tags.is_null()) << "exiftool is needed (scripts/install-deps installs it)";
  return tags;
}

}  // namespace server::fixtures
