// File helpers: whole-file reads, atomic writes and safe joins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base {

namespace fs = std::filesystem;

// ReadFile gives the whole content; a missing file is ErrorKind::NotFound.
// The message is the system's text for the cause ("no such file or
// directory"), for the caller to wrap with context.
Result<std::string> ReadFile(const fs::path& path);

// WriteFileAtomic writes to a temporary file in the same folder, flushes it to
// disk and renames it over path, so a crash never leaves half a file.
Status WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644));

// FileMutex gives this process's one mutex for a file, by its absolute,
// lexically normal path: whoever reads, changes and rewrites the file holds
// it, so two such sequences cannot interleave and lose an update. Readers
// need no lock when writers replace the file with WriteFileAtomic.
std::mutex& FileMutex(const fs::path& path);

// FileLock holds FileMutex(path) for its scope. A function that expects a
// file's lock held takes the FileLock and writes to its path, so it cannot
// be handed a file whose lock nobody holds.
class FileLock {
 public:
  explicit FileLock(fs::path path) : path_(std::move(path)), lock_(FileMutex(path_)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::lock_guard<std::mutex> lock_;
};

// SafeJoin joins a name that comes from outside (a catalogue entry, a request)
// onto a folder; an absolute name, an empty name or one with a ".." part is
// refused, so the result always lies inside dir.
Result<fs::path> SafeJoin(const fs::path& dir, std::string_view name);
bool IsSafeRelative(std::string_view name);

// FileStamp is one state of a file as the file system describes it. Any
// change by write or rename gives another stamp, unless it lands within the
// file system's clock step of the stamp's own change.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// SettledStamp gives the file's stamp when its last change lies far enough
// in the past that a later change cannot carry the same times; nullopt for a
// missing file or one changed just now (or dated in the future). A cache
// keyed by a settled stamp never serves an old content.
std::optional<FileStamp> SettledStamp(const fs::path& path);

// ErrnoText gives the system's message for an errno value, lower case as the
// messages of the system are written ("permission denied").
std::string ErrnoText(int err);

// Exists reports whether a file-system lookup of the path succeeds.
bool Exists(const fs::path& path);

// MkdirAll creates dir and its missing parents with the mode (less the
// umask); an existing folder is no error, an existing file in its place is.
// The error reads "mkdir <path>: <cause>".
Status MkdirAll(const fs::path& dir, fs::perms mode = fs::perms(0755));

}  // namespace base
