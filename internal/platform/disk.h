// Disk space of a volume.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace platform {

// AvailableBytes gives the bytes that the calling user may still write on
// the volume that holds path (space reserved for the superuser and quotas
// left out). The error reads "statfs <path>: <cause>".
base::Result<int64_t> AvailableBytes(const std::filesystem::path& path);

}  // namespace platform
