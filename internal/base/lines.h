// Reading a stream line by line with a bound on the line length, for pipes
// of child processes and log files written by others.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct LineReaderOptions {
  // cut: a line longer than maxLine is given as its first maxLine bytes and
  // the rest of it is read and dropped, so the reading goes on (a pipe whose
  // reader stops would block or kill its writer). Otherwise such a line ends
  // the reading.
  bool cut = false;
  // wakeFd, when not -1: once it is readable the reading ends as at the end
  // of the input, also while the writer keeps the stream open.
  int wakeFd = -1;
};

// LineReader reads lines from a descriptor it does not own. A line ends at a
// line feed, which is not part of it (a carriage return before it is kept);
// the last line may lack its line feed. A line longer than maxLine ends the
// reading (unless options.cut), as do the end of the input and a read error.
class LineReader {
 public:
  LineReader(int fd, size_t maxLine, LineReaderOptions options = {}) : fd_(fd), maxLine_(maxLine), opt_(options) {}

  // Next gives the next line; false when the reading has ended. The view
  // holds until the next call.
  bool Next(std::string_view& line);
  // TooLong tells whether the reading ended at a line over maxLine.
  bool TooLong() const { return tooLong_; }
  // Cut tells whether the line Next gave last was cut short.
  bool Cut() const { return cut_; }

 private:
  // fill reads more input into buf_; false when the input has ended.
  bool fill();

  int fd_;
  size_t maxLine_;
  LineReaderOptions opt_;
  std::string buf_;
  size_t start_ = 0;  // where the unread text begins in buf_
  bool ended_ = false;
  bool tooLong_ = false;
  bool cut_ = false;
  bool skipping_ = false;  // dropping the rest of a cut line
};

}  // namespace base
