// Reading a stream line by line with a bound on the line length, for pipes
// of child processes and log files written by others.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// LineReader reads lines from a descriptor it does not own. A line ends at a
// line feed, which is not part of it (a carriage return before it is kept);
// the last line may lack its line feed. A line longer than maxLine ends the
// reading, as do the end of the input and a read error.
class LineReader {
 public:
  LineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine) {}

  // Next gives the next line; false when the reading has ended. The view
  // holds until the next call.
  bool Next(std::string_view& line);
  // TooLong tells whether the reading ended at a line over maxLine.
  bool TooLong() const { return tooLong_; }

 private:
  int fd_;
  size_t maxLine_;
  std::string buf_;
  size_t start_ = 0;  // where the unread text begins in buf_
  bool ended_ = false;
  bool tooLong_ = false;
};

}  // namespace base
