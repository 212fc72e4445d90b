// Duration texts: "5m", "90s", "1h30m", "250ms" or a bare number of seconds
// on input; 1h2m3s, 4m0s, 59s, 0s, 250ms on output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// ParseDuration reads a sequence of decimal numbers with units (ns, us, µs,
// ms, s, m, h), optionally signed, or a bare decimal number of seconds.
Result<Duration> ParseDuration(std::string_view text);

// FormatDuration writes hours, minutes and seconds with unit letters, leading
// zero units left out and the seconds always present; below one second the
// largest fitting unit of ms, µs, ns.
std::string FormatDuration(Duration d);

// RoundDuration rounds to a multiple of m, halves away from zero.
Duration RoundDuration(Duration d, Duration m);

}  // namespace base
