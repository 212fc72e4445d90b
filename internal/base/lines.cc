#include "base/lines.h"

#include <unistd.h>

#include <cerrno>

namespace base {

bool LineReader::Next(std::string_view& line) {
  if (tooLong_) return false;
  size_t searched = start_;
  while (true) {
    size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos && nl - start_ <= maxLine_) {
      line = std::string_view(buf_).substr(start_, nl - start_);
      start_ = nl + 1;
      return true;
    }
    if (buf_.size() - start_ > maxLine_) {
      tooLong_ = true;
      ended_ = true;
      return false;
    }
    if (ended_) {
      if (start_ == buf_.size()) return false;
      line = std::string_view(buf_).substr(start_);
      start_ = buf_.size();
      return true;
    }
    buf_.erase(0, start_);
    start_ = 0;
    searched = buf_.size();
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace base
