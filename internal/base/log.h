// The standard log line: "YYYY/MM/DD HH:MM:SS message" on standard error,
// local time, one write per line so lines from several threads never mix.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// LogLine writes one line (a line break is added when missing).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// A structured line: a level word, the message, then key=value attributes:
// "2025/01/02 03:04:05 WARN models dir not creatable path=/x err=\"...\"".
struct LogAttr {
  std::string_view key;
  std::string_view value;
};
void LogLevel(std::string_view level, std::string_view message, std::initializer_list<LogAttr> attrs = {});
inline void LogInfo(std::string_view message, std::initializer_list<LogAttr> attrs = {}) {
  LogLevel("INFO", message, attrs);
}
inline void LogWarn(std::string_view message, std::initializer_list<LogAttr> attrs = {}) {
  LogLevel("WARN", message, attrs);
}
// LogAttrValue writes an attribute value, quoted when it would not read as
// one word.
std::string LogAttrValue(std::string_view v);

// LogPrefix gives the date-and-time prefix for now, with its trailing blank.
std::string LogPrefix();

// SetLogSink redirects the log (tests); an empty function restores stderr.
// The sink receives whole lines including the prefix and the line break.
void SetLogSink(std::function<void(std::string_view)> sink);

// WriteAll writes the whole buffer to a descriptor, retrying short writes.
bool WriteAll(int fd, std::string_view data);

}  // namespace base
