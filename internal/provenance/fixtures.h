// Fixtures for the package's tests only: PNG and EBML builders and a way to
// run the tools that check marked files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace provenance::fixtures {

// MakePNG encodes a w x h RGB image with libpng; texts become tEXt chunks and
// idatSize caps the size of each IDAT chunk.
std::string MakePNG(int w, int h, const std::vector<std::pair<std::string, std::string>>& texts = {},
                    size_t idatSize = 8192);

struct Chunk {
  std::string type;
  std::string data;
};
// Chunks splits a PNG after its signature; a wrong CRC fails the test.
std::vector<Chunk> Chunks(std::string_view png);
std::vector<std::string> ChunkTypes(std::string_view png);

// El builds one EBML element; sizeWidth 0 picks 1 byte below 127, else 8.
std::string El(uint64_t id, std::string_view data, int sizeWidth = 0);
// Open is the header of an element of unknown size.
std::string Open(uint64_t id);
// Seek is a SeekHead entry; posWidth is the width of the position data.
std::string Seek(uint64_t id, uint64_t pos, int posWidth = 8);
// VoidOf is a zero-filled Void element of n bytes in all, with a 1-byte size
// up to 100 bytes and an 8-byte one from 101 on, as the marking writes them.
std::string VoidOf(size_t n);

struct RunResult {
  int status = -1;  // exit status, -1 when it could not run or was killed
  std::string out;
  std::string err;
};
// Run starts a program (found on PATH) and waits for it.
RunResult Run(const std::vector<std::string>& argv);
bool HaveTool(const std::string& name);

}  // namespace provenance::fixtures
