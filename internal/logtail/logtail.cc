#include "logtail/logtail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/files.h"
#include "platform/process.h"

namespace logtail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kOpenRetry = 50ms;
constexpr size_t kReadBuffer = 4096;
// The last bytes read are kept to notice a file that was truncated and then
// grew past the offset before the next look: appending never changes them.
constexpr size_t kTailCheck = 64;

bool isEscapeParam(char c) {
  return (c >= '0' && c <= '9') || c == ';' || c == '?';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// redrawStart gives the index after the last carriage return at or after
// from that has something other than carriage returns behind it: Clean keeps
// only what follows it, so everything before can go. npos when there is none.
size_t redrawStart(std::string_view s, size_t from) {
  size_t end = s.find_last_not_of('\r');
  if (end == std::string_view::npos) return std::string_view::npos;
  for (size_t i = end; i > from; i--) {
    if (s[i - 1] == '\r') return i;
  }
  return std::string_view::npos;
}

// sleeper waits for a time or until stop, whichever comes first.
class sleeper {
 public:
  // Wait gives true when stop was raised.
  bool Wait(std::stop_token stop, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, stop, d, [] { return false; });
    return stop.stop_requested();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

base::Result<platform::Fd> openWait(const fs::path& path, std::stop_token stop, std::chrono::milliseconds timeout,
                                    sleeper& sleep) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int err = 0;
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
      err = errno;
    } else if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      err = EISDIR;
    } else {
      return fd;
    }
    base::Error last = base::Error("open " + path.string() + ": " + base::ErrnoText(err),
                                   err == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Generic);
    if (std::chrono::steady_clock::now() > deadline) return last;
    if (sleep.Wait(stop, kOpenRetry)) return last;
  }
}

class follower {
 public:
  follower(fs::path path, const FollowOptions& opt, platform::Fd fd)
      : path_(std::move(path)), opt_(opt), fd_(std::move(fd)) {
    noteIdentity();
  }

  void Run(std::stop_token stop, sleeper& sleep) {
    while (true) {
      readToEnd(-1, stop);
      if (stop.stop_requested()) break;
      reportPartial();
      if (restarted()) continue;
      if (sleep.Wait(stop, opt_.pollInterval)) break;
    }
    // The last lines before an exit: what the file holds now, and no more,
    // so a writer that keeps going cannot hold the stop.
    restarted();
    struct stat st {};
    if (fstat(fd_.get(), &st) == 0) readToEnd(st.st_size);
  }

 private:
  void noteIdentity() {
    struct stat st {};
    if (fstat(fd_.get(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }

  // readToEnd reads until the end of the file (or up to limit, when not -1)
  // or until stop, so a writer faster than the reader cannot hold it. Read
  // errors count as the end: the next look tries again.
  void readToEnd(off_t limit, std::stop_token stop = {}) {
    char buf[kReadBuffer];
    while ((limit < 0 || offset_ < limit) && !stop.stop_requested()) {
      size_t want = sizeof buf;
      if (limit >= 0) want = std::min(want, static_cast<size_t>(limit - offset_));
      ssize_t n = ::read(fd_.get(), buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      offset_ += n;
      std::string_view chunk(buf, static_cast<size_t>(n));
      keepTail(chunk);
      feed(chunk);
    }
  }

  void keepTail(std::string_view chunk) {
    if (chunk.size() >= kTailCheck) {
      tail_.assign(chunk.substr(chunk.size() - kTailCheck));
      return;
    }
    tail_.append(chunk);
    if (tail_.size() > kTailCheck) tail_.erase(0, tail_.size() - kTailCheck);
  }

  void feed(std::string_view data) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        appendPending(data);
        return;
      }
      appendPending(data.substr(0, nl));
      std::string line = Clean(pending_);
      clearLine();
      if (!line.empty() && opt_.line) opt_.line(line);
      data.remove_prefix(nl + 1);
    }
  }

  // appendPending adds text of the unfinished line. Redrawn states are
  // dropped as they come (only the text after the last carriage return
  // counts), so a progress bar of many steps costs the size of one.
  void appendPending(std::string_view s) {
    if (s.empty()) return;
    if (overflow_) {
      size_t cut = redrawStart(s, 0);
      if (cut == std::string_view::npos) return;
      overflow_ = false;
      redrawn_ = true;
      pending_.assign(s.substr(cut));
    } else {
      // An old trailing carriage return may now have text behind it.
      size_t from = pending_.empty() ? 0 : pending_.size() - 1;
      pending_.append(s);
      size_t cut = redrawStart(pending_, from);
      if (cut != std::string_view::npos) {
        pending_.erase(0, cut);
        redrawn_ = true;
      }
    }
    if (pending_.size() > MaxPending) {
      pending_.resize(MaxPending);
      overflow_ = true;
    }
  }

  void reportPartial() {
    if (!opt_.partial) return;
    if (!redrawn_ && pending_.find('\r') == std::string::npos) return;
    std::string text = Clean(pending_);
    if (text == lastPartial_) return;
    lastPartial_ = text;
    if (!text.empty()) opt_.partial(text);
  }

  // restarted notices a replaced or truncated file and starts reading it
  // from the beginning; true when it did.
  bool restarted() {
    struct stat now {};
    if (::stat(path_.c_str(), &now) == 0 && (now.st_dev != dev_ || now.st_ino != ino_)) {
      platform::Fd fresh(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (fresh) {
        fd_ = std::move(fresh);
        noteIdentity();
        restart();
        return true;
      }
    }
    struct stat cur {};
    if (fstat(fd_.get(), &cur) != 0) return false;
    if (cur.st_size >= offset_ && tailMatches()) return false;
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
    restart();
    return true;
  }

  bool tailMatches() {
    if (tail_.empty()) return true;
    std::string now(tail_.size(), '\0');
    ssize_t n = ::pread(fd_.get(), now.data(), now.size(), offset_ - static_cast<off_t>(tail_.size()));
    // A short read means the file shrank: not a match.
    return n == static_cast<ssize_t>(now.size()) && now == tail_;
  }

  void clearLine() {
    pending_.clear();
    overflow_ = false;
    redrawn_ = false;
    lastPartial_.clear();
  }

  void restart() {
    offset_ = 0;
    tail_.clear();
    clearLine();
  }

  fs::path path_;
  const FollowOptions& opt_;
  platform::Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string tail_;
  std::string pending_;      // the unfinished line, redraws before its last one dropped
  bool overflow_ = false;    // the unfinished line went past MaxPending; the rest is dropped
  bool redrawn_ = false;     // the unfinished line held a carriage return
  std::string lastPartial_;  // the partial text last reported
};

}  // namespace

std::string Clean(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && isEscapeParam(line[j]))
        j++;
      if (j < line.size() && isLetter(line[j])) {
        i = j;
        continue;
      }
    }
    out += line[i];
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
    out.pop_back();
  return out;
}

base::Status Follow(const fs::path& path, std::stop_token stop, const FollowOptions& opt) {
  sleeper sleep;
  auto fd = openWait(path, stop, opt.openTimeout, sleep);
  if (!fd) return fd.error();
  follower f(path, opt, std::move(*fd));
  f.Run(stop, sleep);
  return base::Ok();
}

}  // namespace logtail
