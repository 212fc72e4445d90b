/*
 * Checks the content sniffer through SniffContentType alone. One table pairs sample bytes with the
 * exact media type string wanted, covering matches, near misses and the text or binary fallback; a
 * second test pins the window of leading bytes. A failing row prints its name and its quoted
 * bytes.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace http {
namespace {

using namespace std::string_literals;

// In the second mp4 row the box length is 0x14 = 20: the brand at offset 8 is "qt", offset 12 is
// skipped as the minor version, and "mp41" at offset 16 matches. The literal is split after \x14
// because the "f" of "ftyp" would otherwise join the hex escape.
TEST(Sniff, SignatureTable) {
  struct Case {
    const char* name;
    // Data holding a NUL needs the s suffix: a plain literal converts only up to its first NUL, so
    // the icon row would arrive empty.
    std::string data;
    std::string_view want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "a prompt\nwith two lines\t", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01", "application/octet-stream"},
      {"escape is text", "colour \x1B[31m", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"png signature cut short", "\x89PNG\r\n\x1A", "application/octet-stream"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"gif lower case is text", "gif89a", "text/plain; charset=utf-8"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"riff avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"svg is no image", "<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"bare svg is text", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/plain; charset=utf-8"},
      {"html after blanks, any case", " \n\t<hTmL>", "text/html; charset=utf-8"},
      {"html tag must end", "<htmlx>", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-8 bom", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEt\0"s, "text/plain; charset=utf-16le"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {"mp4",
       "\0\0\0\x14"
       "ftypmp42\0\0\0\0isom"s,
       "video/mp4"},
      {"mp4 brand among the compatible ones",
       "\0\0\0\x14"
       "ftypqt  \0\0\0\0mp41"s,
       "video/mp4"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"mp3 with id3", "ID3\x04\0"s, "audio/mpeg"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"woff2", "wOF2\0\x01"s, "font/woff2"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffContentType(c.data), c.want) << c.name << ": " << base::Quote(c.data);
  }
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  // The control byte lands at index 512 in the first check, just outside the window, and at index
  // 511 in the second, the last byte examined.
  std::string text(kSniffLimit, 'a');
  EXPECT_EQ(SniffContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(text.substr(1) + "\x01"), "application/octet-stream");
  // A signature that does not start the data is not one.
  EXPECT_EQ(SniffContentType("x\x89PNG\r\n\x1A\n"), "application/octet-stream");
}

}  // namespace
}  // namespace http
