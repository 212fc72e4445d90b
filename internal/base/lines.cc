/*
 * Cuts a descriptor's bytes into lines inside one buffer. Next looks for a line feed from start_
 * on and calls fill when it needs more; fill drops the text already handed out, which invalidates
 * earlier views. Once ended_ is set, Next only hands out what is left.
 */
#include "base/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace base {

bool LineReader::fill() {
  buf_.erase(0, start_);
  start_ = 0;
  while (true) {
    if (opt_.wakeFd >= 0) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {opt_.wakeFd, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Checked before the read, so a wake-up wins even when input is waiting.
      if (n > 0 && p[1].revents != 0) return false;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool LineReader::Next(std::string_view& line) {
  if (tooLong_) return false;
  cut_ = false;
  size_t searched = start_;
  while (true) {
    if (skipping_) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        skipping_ = false;
        start_ = searched = nl + 1;
        continue;
      }
      start_ = searched = buf_.size();  // all of it belongs to the cut line
    } else {
      size_t nl = buf_.find('\n', searched);
      // With a limit of 8, a line feed 8 bytes after start_ still passes; one at 9 falls through
      // to the length check.
      if (nl != std::string::npos && nl - start_ <= maxLine_) {
        line = std::string_view(buf_).substr(start_, nl - start_);
        start_ = nl + 1;
        return true;
      }
      if (buf_.size() - start_ > maxLine_) {
        if (!opt_.cut) {
          tooLong_ = true;
          ended_ = true;
          return false;
        }
        line = std::string_view(buf_).substr(start_, maxLine_);
        start_ += maxLine_;
        skipping_ = true;
        cut_ = true;
        return true;
      }
      if (ended_) {
        if (start_ == buf_.size()) return false;
        line = std::string_view(buf_).substr(start_);
        start_ = buf_.size();
        return true;
      }
    }
    if (ended_) return false;
    size_t kept = buf_.size() - start_;
    if (!fill()) {
      ended_ = true;
      // fill moved the unread text to the front even though it failed, so the old index no longer
      // holds.
      searched = start_;
      continue;
    }
    // The kept bytes hold no line feed, so only the new ones are searched.
    searched = start_ + kept;
  }
}

}  // namespace base
