/*
 * Wraps POSIX file calls into results whose errors name the operation, the path and the system's
 * reason. Replacing a file goes through a temporary one in the same folder, so readers see the old
 * content or the new, never a half-written mix. FileMutex keeps one process-wide mutex per
 * normalised path for code that must serialise its access; reading and writing here do not take it
 * themselves. Relative names are checked as text alone before they are joined to a folder.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>

#include "base/log.h"
#include "base/strings.h"

namespace base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::optional<FileStamp> SettledStamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // File times come from a coarse clock (a few milliseconds a step); a change
  // within the step of the last one would keep the times.
  constexpr int64_t kStep = 100'000'000;
  const int64_t changed = std::max(ns(st.st_mtim), ns(st.st_ctim));
  // A file changed under 100ms ago, or stamped in the future, gets no stamp, so a caller cannot
  // rely on one that the next change might leave the same.
  if (changed > ns(now) - kStep) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   ns(st.st_mtim), ns(st.st_ctim)};
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Error("open " + path.string() + ": " + ErrnoText(e), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
  }
  std::string out;
  struct stat st {};
  // The size only saves reallocations; the loop reads to the end whatever fstat said, so pipes
  // work too.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Error("read " + path.string() + ": " + ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    // Built by appending: g++ 12 at -O2 warns falsely (-Wrestrict) on "." + s.
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp-";
    name += std::to_string(rd());
    tmp = (dir / name).string();
    // O_EXCL refuses an existing name, so another writer's temporary file is left alone and a new
    // number is tried; other errors end the loop.
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return Error("open " + tmp + ": " + ErrnoText(errno));
  }
  auto failWith = [&](const char* op, int e) {
    close(fd);
    unlink(tmp.c_str());
    return Error(std::string(op) + " " + tmp + ": " + ErrnoText(e));
  };
  // errno is passed as an argument, so it is read before close and unlink can overwrite it.
  if (!WriteAll(fd, data)) return failWith("write", errno);
  if (fsync(fd) != 0) return failWith("sync", errno);
  // Not sent through failWith, which would close the descriptor a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Error("close " + tmp + ": " + ErrnoText(e));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Error("rename " + tmp + " " + path.string() + ": " + ErrnoText(e));
  }
  return Ok();
}

std::mutex& FileMutex(const fs::path& path) {
  static std::mutex registryMu;
  // Entries stay for the life of the process: a program locks a handful of
  // files, and a reference handed out must never dangle.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // Only the text is normalised, so the file need not exist: "sub/../f.json" and "f.json" share a
  // key.
  std::string key = (ec ? path : abs).lexically_normal().string();
  std::lock_guard<std::mutex> lock(registryMu);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

bool IsSafeRelative(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  // A drive letter ("C:") makes a name absolute on Windows; refuse it here too
  // so a catalogue behaves the same on every platform.
  if (name.size() >= 2 && name[1] == ':') return false;
  // Split on both separators, so "a\..\x" is refused as "a/../x" is, while a name like "a..b"
  // passes.
  for (const std::string& part : Split(name, "/")) {
    for (const std::string& p : Split(part, "\\")) {
      if (p == "..") return false;
    }
  }
  return true;
}

Result<fs::path> SafeJoin(const fs::path& dir, std::string_view name) {
  if (!IsSafeRelative(name)) {
    return Error("unsafe file name " + Quote(name) + ": must be a relative path without \"..\"", ErrorKind::Invalid);
  }
  return dir / fs::path(std::string(name));
}

bool Exists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

Status MkdirAll(const fs::path& dir, fs::perms mode) {
  if (dir.empty()) return Ok();
  fs::path cur;
  for (const fs::path& part : dir) {
    cur /= part;
    // EEXIST also comes back for a plain file; the stat after the loop tells the two apart for the
    // last part.
    if (mkdir(cur.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) continue;
    return Error("mkdir " + cur.string() + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Error("mkdir " + dir.string() + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + dir.string() + ": " + ErrnoText(ENOTDIR));
  return Ok();
}

}  // namespace base
