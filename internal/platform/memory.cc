#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void AdviseLargePages(void* data, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  auto from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto to = (reinterpret_cast<uintptr_t>(data) + n) & ~(kHuge - 1);
  if (data == nullptr || to <= from) return;
  // A refusal only means the buffer is filled in small pages.
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace platform
