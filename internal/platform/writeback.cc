/*
 * Hands the range to sync_file_range, which starts the writing without awaiting completion.
 */
#include "platform/writeback.h"

#include <fcntl.h>

namespace platform {

void StartWriteback(int fd, int64_t offset, int64_t length) {
  (void)sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform
