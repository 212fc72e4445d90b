// logtail follows a growing text file (the engine log sd-server.log) and
// hands each new line, cleaned of carriage-return redraws and terminal colour
// codes, to a callback.
//
// The control panel runs one Follow per server start on a thread of its own:
//
//   std::jthread tail([path, this](std::stop_token stop) {
//     auto st = logtail::Follow(path, stop, {
//         .line = [&](const std::string& l) { /* server:log "sd" l; sdlog::Parse(l) */ },
//         .partial = [&](const std::string& t) { /* sdlog::Parse(t) -> engine:progress */ },
//     });
//     if (!st) { /* warn "sd-server log not readable" */ }
//   });
//   ... tail.request_stop() when the server process has exited.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace logtail {

// How long Follow waits for the file to appear, and how often it looks for
// new text once it has read to the end.
inline constexpr std::chrono::milliseconds OpenTimeout{5000};
inline constexpr std::chrono::milliseconds PollInterval{300};
// The most text of an unfinished line that is kept; beyond it the line's
// further bytes are dropped until its line feed.
inline constexpr size_t MaxPending = 1 << 20;

struct FollowOptions {
  // line gets every complete line once its line feed is written, cleaned
  // (Clean) and only when not empty; called on the follower's thread, in file
  // order, and the next line is not read before it returns.
  std::function<void(const std::string&)> line;
  // partial gets the cleaned text after the last carriage return of the
  // unfinished line whenever it changed since the last call: the engine
  // redraws its progress bar with carriage returns and ends that line only
  // after the last step. Optional.
  std::function<void(const std::string&)> partial;
  std::chrono::milliseconds openTimeout = OpenTimeout;
  std::chrono::milliseconds pollInterval = PollInterval;
};

// Follow reads the file from its beginning and then follows it until stop
// is raised. A file that does not exist yet is tried again every 50 ms for up
// to openTimeout; when it does not open in time (or stop comes first) the
// open error is returned. Once open, Follow returns no error.
//
// The file may be truncated (its size falls below what was read: reading
// starts again at the beginning) or replaced (another file at the path: it
// is opened); the unfinished line of the old contents is dropped either way.
// When stop is raised Follow reads once more to the end, so the last lines
// written before it are delivered.
base::Status Follow(const std::filesystem::path& path, std::stop_token stop, const FollowOptions& opt);

// Clean removes trailing line breaks, keeps only what follows the last
// carriage return, removes terminal escape sequences (ESC "[" digits ";" "?"
// then a letter) and trailing blanks and tabs.
std::string Clean(std::string_view line);

}  // namespace logtail
