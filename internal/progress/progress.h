// Download progress: the interface the downloader reports through, a terminal
// form that redraws one line, a line form for logs and pipes, a silent form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace progress {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// NowFunc gives the current time; tests pass a fake one.
using NowFunc = std::function<TimePoint()>;
// Writer receives each piece of output; write errors are the writer's
// business, reporting never fails.
using Writer = std::function<void(std::string_view)>;

// FdWriter writes to a descriptor (one write per piece), ignoring errors.
Writer FdWriter(int fd);

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Start: once when the transfer begins; a total of 0 or less is unknown.
  virtual void Start(const std::string& fileName, int64_t totalBytes) = 0;
  // Update: repeatedly while data arrives, with the bytes so far.
  virtual void Update(int64_t bytes) = 0;
  // Done: once, after the file arrived and was verified.
  virtual void Done(int64_t bytes) = 0;
};

class Noop final : public Reporter {
 public:
  void Start(const std::string&, int64_t) override {}
  void Update(int64_t) override {}
  void Done(int64_t) override {}
};

// CLIReporter redraws one terminal line at most four times a second.
class CLIReporter final : public Reporter {
 public:
  explicit CLIReporter(Writer out, NowFunc now = Clock::now);
  void Start(const std::string& fileName, int64_t totalBytes) override;
  void Update(int64_t bytes) override;
  void Done(int64_t bytes) override;

  // format gives the progress line for the bytes so far at time now.
  std::string format(int64_t bytes, TimePoint now) const;

 private:
  Writer out_;
  NowFunc now_;
  std::string fileName_;
  int64_t totalBytes_ = 0;
  TimePoint startTime_{};
  std::optional<TimePoint> lastPrint_;  // empty before the first drawn line
  size_t lastLength_ = 0;               // bytes of the last drawn line, which Done covers
};

// LineReporter writes a new line at every step percent (at least minGap
// apart), or every `unknown` when the total is not known.
class LineReporter final : public Reporter {
 public:
  LineReporter(Writer out, int step, std::chrono::nanoseconds minGap, std::chrono::nanoseconds unknown,
               NowFunc now = Clock::now);
  void Start(const std::string& fileName, int64_t totalBytes) override;
  void Update(int64_t bytes) override;
  void Done(int64_t bytes) override;

  // rate gives whole bytes per second since Start; 0 when no time passed.
  int64_t rate(int64_t bytes, TimePoint now) const;

 private:
  Writer out_;
  int step_;
  std::chrono::nanoseconds minGap_;
  std::chrono::nanoseconds unknown_;
  NowFunc now_;
  std::string fileName_;
  int64_t totalBytes_ = 0;
  TimePoint startTime_{};
  int lastPct_ = 0;
  TimePoint lastPrint_{};
};

// ForOutput picks the terminal form for a character device (a console) and
// the line form for anything else, also when the descriptor cannot be read.
std::unique_ptr<Reporter> ForOutput(int fd);
std::unique_ptr<CLIReporter> NewCLIReporter(Writer out, NowFunc now = Clock::now);
// NewLineReporter: step 10 %, at least 1 s between lines, 10 s without a total.
std::unique_ptr<LineReporter> NewLineReporter(Writer out, NowFunc now = Clock::now);

// formatBytes gives the size text: "512 B", "1.5 KB", "5.0 GB".
std::string formatBytes(int64_t n);

}  // namespace progress
