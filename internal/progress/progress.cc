/*
 * Reports a download as text through a Writer, either as one terminal line redrawn after a
 * carriage return or as a new line for each report. Start stores the name, total and start time
 * that Update and Done rely on, so it comes first. Update can be called for every piece of data,
 * because both forms drop calls that come too soon. ForOutput picks the form from the kind of
 * descriptor.
 */
#include "progress/progress.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/duration.h"
#include "base/log.h"

namespace progress {
namespace {

constexpr auto kRedrawGap = std::chrono::milliseconds(250);
// Until this much time has passed, the rate and the ETA are left out of the line.
constexpr auto kRateAfter = std::chrono::milliseconds(500);
constexpr size_t kLineWidth = 80;

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// bytesPerSecond: 0 when no time has passed, so a zero-length interval never
// divides by zero.
double bytesPerSecond(int64_t bytes, std::chrono::nanoseconds elapsed) {
  double secs = seconds(elapsed);
  return secs > 0 ? static_cast<double>(bytes) / secs : 0;
}

std::string roundedSeconds(std::chrono::nanoseconds d) {
  return base::FormatDuration(base::RoundDuration(d, std::chrono::seconds(1)));
}

}  // namespace

// A failed write is ignored, so reporting gives its caller no error to handle.
Writer FdWriter(int fd) {
  return [fd](std::string_view s) { (void)base::WriteAll(fd, s); };
}

std::string formatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int exp = 0;
  double div = 1024;
  // For 5242880 bytes, q starts at 5120, one turn makes div 1048576 and q 5, and the result is
  // "5.0 MB". The limit of 5 keeps exp at the last unit letter.
  for (int64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    exp++;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / div, kUnits[exp]);
}

// ---- terminal form ----

CLIReporter::CLIReporter(Writer out, NowFunc now) : out_(std::move(out)), now_(std::move(now)) {}

void CLIReporter::Start(const std::string& fileName, int64_t totalBytes) {
  fileName_ = fileName;
  totalBytes_ = totalBytes;
  startTime_ = now_();
  // Forgets the last redraw, so Update(0) draws at once even right after another file.
  lastPrint_.reset();
  Update(0);
}

void CLIReporter::Update(int64_t bytes) {
  TimePoint now = now_();
  if (lastPrint_ && now - *lastPrint_ < kRedrawGap) return;
  lastPrint_ = now;
  std::string line = format(bytes, now);
  lastLength_ = line.size();
  out_("\r" + line);
}

std::string CLIReporter::format(int64_t bytes, TimePoint now) const {
  std::string line = "\xE2\x86\x93 " + fileName_ + "   ";
  if (totalBytes_ <= 0) {
    line += formatBytes(bytes);
  } else {
    double pct = static_cast<double>(bytes) / static_cast<double>(totalBytes_) * 100;
    line += fmt::format("{:3.0f}%   {} / {}", pct, formatBytes(bytes), formatBytes(totalBytes_));
  }
  auto elapsed = now - startTime_;
  // bytes > 0 also keeps the rate above zero for the ETA division. With 100 of 300 MB done in 10
  // s, the rate is 10 MB/s and the ETA 20 s.
  if (elapsed > kRateAfter && bytes > 0) {
    double rate = bytesPerSecond(bytes, elapsed);
    line += "   " + formatBytes(static_cast<int64_t>(rate)) + "/s";
    if (totalBytes_ > 0) {
      auto eta = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(totalBytes_ - bytes) / rate));
      line += "   ETA " + base::FormatDuration(eta);
    }
  }
  // Padding to a fixed width lets a shorter line cover the end of a longer one before it. The size
  // counts bytes, and the arrow alone takes three.
  if (line.size() < kLineWidth) line.append(kLineWidth - line.size(), ' ');
  return line;
}

void CLIReporter::Done(int64_t bytes) {
  auto elapsed = now_() - startTime_;
  auto rate = static_cast<int64_t>(bytesPerSecond(bytes, elapsed));
  std::string line = fmt::format("\xE2\x9C\x93 {}   {}   {}/s   {}", fileName_, formatBytes(bytes), formatBytes(rate),
                                 roundedSeconds(elapsed));
  // Blanks over what is left of a longer progress line.
  if (line.size() < lastLength_) line.append(lastLength_ - line.size(), ' ');
  out_("\r" + line + "\n");
}

// ---- line form ----

LineReporter::LineReporter(Writer out, int step, std::chrono::nanoseconds minGap, std::chrono::nanoseconds unknown,
                           NowFunc now)
    : out_(std::move(out)), step_(step), minGap_(minGap), unknown_(unknown), now_(std::move(now)) {}

void LineReporter::Start(const std::string& fileName, int64_t totalBytes) {
  fileName_ = fileName;
  totalBytes_ = totalBytes;
  startTime_ = now_();
  // Counts the opening line as a report, so the first progress line also waits for the gap.
  lastPrint_ = startTime_;
  lastPct_ = 0;
  std::string size = totalBytes > 0 ? formatBytes(totalBytes) : "unknown size";
  out_(fmt::format("downloading {} ({})\n", fileName_, size));
}

int64_t LineReporter::rate(int64_t bytes, TimePoint now) const {
  return static_cast<int64_t>(bytesPerSecond(bytes, now - startTime_));
}

void LineReporter::Update(int64_t bytes) {
  TimePoint now = now_();
  auto since = now - lastPrint_;
  if (since < minGap_) return;
  if (totalBytes_ <= 0) {
    // Without a total there is no percentage to step by, so time alone decides when a line is due.
    if (since < unknown_) return;
    out_(fmt::format("downloading {}: {}  {}/s\n", fileName_, formatBytes(bytes), formatBytes(rate(bytes, now))));
    lastPrint_ = now;
    return;
  }
  int64_t pct = bytes * 100 / totalBytes_;
  // 100% is never printed here; the end is left to Done.
  if (pct < lastPct_ + step_ || pct > 99) return;
  // Rounded down to a whole step: with step 10, 37% is shown as 30% and the next line is due at
  // 40%, not 47%.
  lastPct_ = static_cast<int>(pct - pct % step_);
  out_(fmt::format("downloading {}: {}%  {} / {}  {}/s\n", fileName_, lastPct_, formatBytes(bytes),
                   formatBytes(totalBytes_), formatBytes(rate(bytes, now))));
  lastPrint_ = now;
}

void LineReporter::Done(int64_t bytes) {
  TimePoint now = now_();
  out_(fmt::format("downloaded {}: {} in {} ({}/s)\n", fileName_, formatBytes(bytes), roundedSeconds(now - startTime_),
                   formatBytes(rate(bytes, now))));
}

// ---- choosing a form ----

std::unique_ptr<CLIReporter> NewCLIReporter(Writer out, NowFunc now) {
  return std::make_unique<CLIReporter>(std::move(out), std::move(now));
}

std::unique_ptr<LineReporter> NewLineReporter(Writer out, NowFunc now) {
  // Steps of 10 percent at least one second apart, or a line every ten seconds or more when the
  // size is unknown.
  return std::make_unique<LineReporter>(std::move(out), 10, std::chrono::seconds(1), std::chrono::seconds(10),
                                        std::move(now));
}

std::unique_ptr<Reporter> ForOutput(int fd) {
  struct stat st {};
  // A character device gets the redrawn line; a pipe, a regular file or a failed fstat gets whole
  // lines.
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return NewCLIReporter(FdWriter(fd));
  return NewLineReporter(FdWriter(fd));
}

}  // namespace progress
