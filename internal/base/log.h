// The standard log line: "YYYY/MM/DD HH:MM:SS message" on standard error,
// local time, one write per line so lines from several threads never mix.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace base {

// LogLine writes one line (a line break is added when missing).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// LogPrefix gives the date-and-time prefix for now, with its trailing blank.
std::string LogPrefix();

// SetLogSink redirects the log (tests); an empty function restores stderr.
// The sink receives whole lines including the prefix and the line break.
void SetLogSink(std::function<void(std::string_view)> sink);

// WriteAll writes the whole buffer to a descriptor, retrying short writes.
bool WriteAll(int fd, std::string_view data);

}  // namespace base
