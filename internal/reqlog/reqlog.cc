/*
 * Goes through the log line by line, keeps the lines whose first field is a recent enough local
 * time, and collects their second field without repeats. A line of another form is skipped and the
 * reading goes on.
 */
#include "reqlog/reqlog.h"

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "base/lines.h"
#include "base/strings.h"
#include "platform/process.h"

namespace reqlog {
namespace {

constexpr size_t kMaxLine = 1 << 20;

// The caller has to make sure that at + 1 lies inside s; localTime does so by checking the length
// first.
bool twoDigits(std::string_view s, size_t at, int& out) {
  if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// month must be 1 to 12, as it indexes the table; localTime tests that before the call. 2000 is a
// leap year, 1900 is not.
int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// localTime reads "2025-03-01 14:05:09" as a local time; nullopt when the
// text has another form or names no real date.
std::optional<std::chrono::system_clock::time_point> localTime(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!base::IsAllDigits(s.substr(0, 4))) return std::nullopt;
  int year = std::stoi(std::string(s.substr(0, 4)));
  int month, day, hour, minute, second;
  if (!twoDigits(s, 5, month) || !twoDigits(s, 8, day) || !twoDigits(s, 11, hour) || !twoDigits(s, 14, minute) ||
      !twoDigits(s, 17, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether summer time applied on that date; a fixed 0 would shift summer
  // stamps by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::vector<std::string> RecentRemoteClients(const std::filesystem::path& path, std::chrono::seconds maxAge,
                                             std::chrono::system_clock::time_point now) {
  std::vector<std::string> clients;
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return clients;
  auto cutoff = now - maxAge;
  base::LineReader lines(fd.get(), kMaxLine);
  for (std::string_view line; lines.Next(line);) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::StartsWith(line, "#")) continue;
    size_t first = line.find(" | ");
    if (first == std::string_view::npos) continue;
    auto at = localTime(line.substr(0, first));
    if (!at || *at < cutoff) continue;
    std::string_view rest = line.substr(first + 3);
    // Without a second separator find gives npos and substr takes the whole rest, so a line may
    // end after the client.
    std::string client(base::TrimSpace(rest.substr(0, rest.find(" | "))));
    if (client.empty() || client == "lokal") continue;
    // Searching the list itself keeps the order of first appearance.
    if (std::find(clients.begin(), clients.end(), client) == clients.end()) clients.push_back(std::move(client));
  }
  return clients;
}

}  // namespace reqlog
