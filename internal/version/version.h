#pragma once

namespace version {

// Version is the release of the whole suite; every program reports it.
inline constexpr const char* Version = "0.6.0";

}  // namespace version
