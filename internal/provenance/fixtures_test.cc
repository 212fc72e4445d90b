/*
 * Builds PNG and EBML bytes in memory, splits PNGs back into chunks and runs outside programs for
 * the tests. The EBML builders return plain strings, so a tree grows from the inside out: the
 * result of one El, or several joined, is the data of the next. MakePNG and Chunks report problems
 * as gtest failures, so they belong inside a running test.
 */
#include "provenance/fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <sstream>

#include "testutil/testutil.h"

extern char** environ;

namespace provenance::fixtures {

namespace {

void appendPNG(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

void putBE(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--)
    out += static_cast<char>(v >> (8 * i));
}

// An EBML ID carries its own length mark, so its width follows from the value: 0xEC takes one
// byte, 0x4DBB two and 0x1A45DFA3 four.
void putID(std::string& out, uint64_t id) {
  putBE(out, id, id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1);
}

}  // namespace

std::string MakePNG(int w, int h, const std::vector<std::pair<std::string, std::string>>& texts, size_t idatSize) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return "";
  }
  png_set_write_fn(png, &out, appendPNG, nullptr);
  png_set_compression_buffer_size(png, idatSize);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_text> text(texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    text[i].compression = PNG_TEXT_COMPRESSION_NONE;
    text[i].key = const_cast<char*>(texts[i].first.c_str());
    text[i].text = const_cast<char*>(texts[i].second.c_str());
  }
  // The texts must be set before png_write_info to land ahead of the IDAT chunks; png_write_end
  // gets no info and adds none.
  if (!text.empty()) png_set_text(png, info, text.data(), static_cast<int>(text.size()));
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(w) * 3);
  // The fixed seed gives the same pixels for the same size on every run.
  uint32_t seed = 12345;
  for (int y = 0; y < h; y++) {
    for (auto& b : row) {
      seed = seed * 1103515245 + 12345;  // noise, so that the image needs several IDAT chunks
      b = static_cast<png_byte>(seed >> 16);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<Chunk> Chunks(std::string_view png) {
  std::vector<Chunk> out;
  size_t pos = 8;
  // A chunk takes 12 bytes besides its data: length, type and CRC of 4 each. A shorter rest ends
  // the loop and, unless it is empty, fails the check of pos below.
  while (pos + 12 <= png.size()) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
    uint32_t len = b(pos) << 24 | b(pos + 1) << 16 | b(pos + 2) << 8 | b(pos + 3);
    if (pos + 12 + len > png.size()) {
      ADD_FAILURE() << "chunk at " << pos << " runs past the end";
      break;
    }
    size_t at = pos + 8 + len;
    uint32_t crc = b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
    // The CRC covers the type and the data but not the length field, hence the start at pos + 4
    // and the len + 4 bytes.
    uLong want = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + pos + 4), len + 4);
    EXPECT_EQ(crc, want) << "CRC of chunk at " << pos;
    out.push_back({std::string(png.substr(pos + 4, 4)), std::string(png.substr(pos + 8, len))});
    pos += 12 + len;
  }
  EXPECT_EQ(pos, png.size()) << "bytes after the last chunk";
  return out;
}

std::vector<std::string> ChunkTypes(std::string_view png) {
  std::vector<std::string> types;
  for (const Chunk& c : Chunks(png))
    types.push_back(c.type);
  return types;
}

std::string El(uint64_t id, std::string_view data, int sizeWidth) {
  // 127 in one byte would set all seven value bits, which EBML reserves for an unknown size.
  if (sizeWidth == 0) sizeWidth = data.size() < 127 ? 1 : 8;
  std::string out;
  putID(out, id);
  // The mark bit sits just above the 7 value bits per byte: 3 bytes of data give 0x83 at width 1,
  // and at width 8 the first byte is 0x01. A width given by the caller must be large enough for
  // the data.
  putBE(out, data.size() | (uint64_t{1} << (7 * sizeWidth)), sizeWidth);
  out += data;
  return out;
}

std::string Open(uint64_t id) {
  std::string out;
  putID(out, id);
  out += '\x01';
  out += std::string(7, '\xFF');
  return out;
}

std::string Seek(uint64_t id, uint64_t pos, int posWidth) {
  std::string idBytes, posBytes;
  putID(idBytes, id);
  putBE(posBytes, pos, posWidth);
  return El(0x4DBB, El(0x53AB, idBytes) + El(0x53AC, posBytes));
}

std::string VoidOf(size_t n) {
  // The header takes 2 bytes here and 9 below, so 101 bytes in all hold 92 zeros. n must be at
  // least 2, or the subtraction wraps.
  if (n <= 100) return El(0xEC, std::string(n - 2, '\0'), 1);
  return El(0xEC, std::string(n - 9, '\0'), 8);
}

RunResult Run(const std::vector<std::string>& argv) {
  RunResult r;
  testutil::TempDir dir;
  std::string outPath = (dir / "out").string(), errPath = (dir / "err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files instead of pipes let the child write any amount to both outputs without anyone reading
  // along.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A program that could not be started leaves status at -1 and both texts empty.
  if (rc != 0) return r;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = testutil::ReadAll(outPath);
  r.err = testutil::ReadAll(errPath);
  return r;
}

bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && access((std::filesystem::path(d) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace provenance::fixtures
