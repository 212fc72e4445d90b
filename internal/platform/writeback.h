// Early write-back of file data.
#pragma once

#include <cstdint>

namespace platform {

// StartWriteback asks the system to begin writing the given byte range of an
// open file to disk now, without waiting, so that a later fsync of a large
// file written piece by piece has little left to do. A hint: errors are
// ignored, and platforms without such a call do nothing.
void StartWriteback(int fd, int64_t offset, int64_t length);

}  // namespace platform
