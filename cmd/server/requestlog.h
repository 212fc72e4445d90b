// requests.log (one line per image or video request and per refused request)
// and the optional request archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"
#include "base/result.h"
#include "config/settings.h"
#include "http/server.h"
#include "imagerecord/record.h"

namespace server {

struct RequestEntry {
  std::chrono::system_clock::time_point At;
  std::string Remote;  // peer address, host and port ("127.0.0.1:5000", "[::1]:5000")
  long long Width = 0, Height = 0;
  long long Steps = 0;
  long long Seed = 0;
  base::Duration Duration{};
  std::string Result;
  std::string Prompt;
};

// Refused requests of one peer written line by line within a minute; the
// rest of that minute is counted and written as one summary line, so that a
// flood of refusals cannot rotate the log away.
inline constexpr int kRefusedLinesPerMinute = 100;
// The prompt field of a refused request's line (its method and path) is cut
// to this many bytes: a path may be as long as a request head, and lines of
// that size would rotate the log away all the same.
inline constexpr size_t kRefusedPromptBytes = 200;

// RequestLog appends entries to requests.log; an empty path disables it.
class RequestLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RequestLog(std::filesystem::path path, std::function<Clock::time_point()> now = Clock::now)
      : path_(std::move(path)), now_(std::move(now)) {}
  // The summaries of refusals still counted are written at the end.
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;
  // write never fails: file errors lose the entry silently.
  void write(const RequestEntry& e) EXCLUDES(mu_);
  // writeRefused writes the line of a refused request, within the limit of
  // its peer per minute.
  void writeRefused(const RequestEntry& e) EXCLUDES(refusedMu_);
  const std::filesystem::path& path() const { return path_; }

 private:
  struct refusals {
    Clock::time_point since;
    int lines = 0;
    long long counted = 0;
    RequestEntry last;  // the newest counted one, for the summary
  };
  void flushRefusalsLocked(Clock::time_point now, bool all) REQUIRES(refusedMu_);

  base::Mutex mu_;  // one writer of the file at a time
  std::filesystem::path path_;
  std::function<Clock::time_point()> now_;
  base::Mutex refusedMu_;
  std::map<std::string, refusals> refused_ GUARDED_BY(refusedMu_);  // by peer host
};

// formatRequestEntry gives the entry's line with its line feed.
std::string formatRequestEntry(const RequestEntry& e);
// clientName: "lokal" for a loopback peer, else the host without the port.
std::string clientName(const std::string& peer);
// oneLine puts a text on one line: line breaks and every other control
// character become blanks, white space at both ends goes.
std::string oneLine(std::string_view text);
// rotatedLogPath: requests.log -> requests.1.log.
std::filesystem::path rotatedLogPath(const std::filesystem::path& path);
inline constexpr uintmax_t kRequestLogMaxBytes = 10485760;
// peerAddress: "host:port", IPv6 hosts in brackets, IPv4-mapped IPv6 shown as IPv4.
std::string peerAddress(const http::ServerRequest& req);
bool isLoopbackHost(std::string_view host);

// RequestArchive copies what the image routes return to clients other than the
// control panel into <output>/api, as the settings' save_requests says.
class RequestArchive {
 public:
  using SettingsReader = std::function<base::Result<config::Settings>()>;
  // The default reader loads config/settings.json of the working folder with
  // the per-user file over it, anew for every archived request.
  RequestArchive(std::filesystem::path outputDir, std::string profileID, SettingsReader reader = {});
  // save gives one path per image: the saved PNG in "image" mode, else empty.
  std::vector<std::string> save(const http::ServerRequest& req, const std::vector<std::string>& pngs,
                                imagerecord::GenerationRecord rec);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string profileID_;
  SettingsReader reader_;
};

}  // namespace server
