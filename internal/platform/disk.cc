/*
 * Asks statvfs for the free space of a path's volume and turns it into bytes, capped at the
 * int64_t maximum.
 */
#include "platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "base/files.h"

namespace platform {

base::Result<int64_t> AvailableBytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return base::Error("statfs " + path.string() + ": " + base::ErrnoText(errno));
  // f_bavail counts in fragment units; a huge volume must not overflow.
  unsigned long long avail = static_cast<unsigned long long>(st.f_bavail);
  unsigned long long unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  // Dividing before multiplying finds the overflow first: with 4096-byte units, a count above
  // 2251799813685247 gives the maximum.
  if (unit != 0 && avail > kMax / unit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(avail * unit);
}

}  // namespace platform
