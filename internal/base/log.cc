/*
 * Builds log lines and hands each to the sink if one is set, otherwise to standard error. LogLevel
 * formats its attributes and passes the result to LogLine, which adds the time prefix and the line
 * break. sinkMu guards the sink.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/strings.h"

namespace base {
namespace {

std::mutex sinkMu;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

std::string LogPrefix() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  {
    // The lock stays held while the sink runs, so a sink that calls LogLine or SetLogSink would
    // deadlock.
    std::lock_guard<std::mutex> lock(sinkMu);
    if (sink()) {
      sink()(line);
      return;
    }
  }
  WriteAll(STDERR_FILENO, line);
}

std::string LogAttrValue(std::string_view v) {
  // An empty value is quoted as well, as are those with a blank, a control character, a quote or
  // an equals sign: a=b is quoted, a-b is not.
  bool plain = !v.empty() && ValidUTF8(v);
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '"' || c == '=' || u == 0x7f) plain = false;
  }
  return plain ? std::string(v) : Quote(v);
}

void LogLevel(std::string_view level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  std::string line(level);
  line += ' ';
  line += message;
  for (const LogAttr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += LogAttrValue(a.value);
  }
  LogLine(line);
}

void SetLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(sinkMu);
  sink() = std::move(s);
}

}  // namespace base
