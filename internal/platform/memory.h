// Memory hints for large buffers.
#pragma once

#include <cstddef>

namespace platform {

// AdviseLargePages tells the system that a large buffer about to be filled is
// better served with huge pages: filling 100 MB page by page costs more in
// page faults than the copy itself. Only whole huge pages inside the range
// are advised; small ranges, and systems that refuse the hint, are left as
// they are. The contents are not changed.
void AdviseLargePages(void* data, size_t n);

}  // namespace platform
