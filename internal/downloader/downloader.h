// Model file downloads: a file takes its final name only after it arrived
// whole and with the announced SHA-256; two downloads of one destination
// never run at once inside the process; a present file is not fetched again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/client.h"
#include "progress/progress.h"

namespace downloader {

// Options of the transfer. The defaults make sure a download never hangs:
// a connection must come up within ConnectTimeout, and a transfer slower than
// LowSpeedLimit bytes a second over LowSpeedTime is given up.
struct Options {
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(30);
  int64_t LowSpeedLimit = 1024;
  std::chrono::milliseconds LowSpeedTime = std::chrono::seconds(60);
  std::vector<std::string> Resolve;  // host pins, for tests
};

// EnsureModelWithProgress makes sure modelsDir/fileName is present and
// downloads it from url when it is not. The token goes only over https, to
// the address's host and its subdomains.
base::Status EnsureModelWithProgress(const std::string& modelsDir, const std::string& fileName, const std::string& url,
                                     const std::string& hfToken, progress::Reporter& reporter,
                                     const Options& opts = Options());

// Release ends a hold of Acquire; calls after the first do nothing.
using Release = std::function<void()>;
// Acquire waits until no other task of the process holds the destination,
// then holds it until the release is called. A stop request while waiting
// gives the error "context canceled".
base::Result<Release> Acquire(std::stop_token stop, const std::string& destination);

// AlreadyComplete: the path exists, is no folder and holds more than 0 bytes.
bool AlreadyComplete(const std::string& destination);
// RemoveLegacyStaging deletes "<destination>.tmp", a name older versions
// wrote; errors are ignored.
void RemoveLegacyStaging(const std::string& destination);

// File is an open temporary file; it is closed when dropped.
class File {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& Path() const { return path_; }
  base::Status Write(std::string_view data);
  // StartWriteback begins putting the next n bytes written on disk early.
  void StartWriteback(size_t n);
  base::Status Sync();   // flushes the data to disk
  base::Status Close();  // the error of closing is reported

 private:
  int fd_ = -1;
  std::string path_;
  int64_t written_ = 0;  // bytes handed to StartWriteback so far
};

// TempFile creates "<base>.<random digits>.tmp" beside the destination,
// exclusively and with permission 0600.
base::Result<File> TempFile(const std::string& destination);
// Finalize renames the finished temporary file onto the destination, retrying
// while another program still holds the destination. The temporary file is
// left for the caller to delete when it fails. A stop request ends the pauses
// between attempts with "context canceled".
base::Status Finalize(const std::string& tmp, const std::string& destination, std::stop_token stop = {});

// Verifier checks a download while it is written: byte count against the
// announced length, SHA-256 against the digest the host announced.
class Verifier {
 public:
  Verifier(std::string want, int64_t length) : want_(std::move(want)), length_(length) {}
  void Write(std::string_view data) {
    n_ += static_cast<int64_t>(data.size());
    h_.Update(data);
  }
  base::Status Check();
  const std::string& Want() const { return want_; }
  int64_t Length() const { return length_; }
  int64_t N() const { return n_; }

 private:
  std::string want_;  // 64 lower-case hex digits, or empty when none was announced
  int64_t length_;    // -1 when unknown
  int64_t n_ = 0;
  base::Sha256 h_;
  std::optional<std::string> sum_;
};

Verifier NewVerifier(const http::Response& resp);
// ExpectedSHA256 gives the digest announced in X-Linked-Etag by the answer
// nearest the end of the redirect chain that carries a valid one, or "".
std::string ExpectedSHA256(const http::Response& resp);

class pipeline;

// Staging takes the body of one answer into a temporary file beside the
// destination (TempFile) and checks it (NewVerifier) on the way: the file and
// the digest each take every piece on a thread of their own, so the file is
// hashed as it is written and never read a second time, in a bounded amount
// of memory. The temporary file is deleted when the Staging goes, unless
// Finalize moved it into place.
//
//   auto st = Staging::Open(dst, resp);       // in BodySink::OnResponse
//   st->Write(piece);                          // in BodySink::OnData
//   st->Drain(); st->Check(); st->Commit(); st->Finalize();
class Staging {
 public:
  static base::Result<std::unique_ptr<Staging>> Open(const std::string& destination, const http::Response& resp);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Write hands a piece on; the failed write of an earlier piece comes back.
  base::Status Write(std::string_view piece);
  // Drain waits until every piece is in the file and the digest.
  base::Status Drain();
  // Check gives the verifier's verdict (after Drain).
  base::Status Check() { return v_.Check(); }
  // Commit puts the file on disk and closes it, so a crash after the rename
  // never leaves a short file under the final name.
  base::Status Commit();
  base::Status Finalize(std::stop_token stop = {});

  const Verifier& verifier() const { return v_; }
  const std::string& Path() const { return file_.Path(); }

 private:
  Staging(std::string destination, File file, Verifier v);

  std::string destination_;
  File file_;
  Verifier v_;
  bool finalized_ = false;
  std::unique_ptr<pipeline> pipe_;  // last: it stops before the file and the verifier go
};

// ---- free-space and busy tests of the control panel

// FreeBytes gives the bytes free to the user on the volume that holds folder
// or, while it does not exist yet, its nearest existing parent; on failure 0
// and the error.
base::Result<int64_t> FreeBytes(const std::string& folder);
// Busy tells whether a task of this process holds the destination (Acquire).
bool Busy(const std::string& destination);

// Internal, exposed for tests.
std::string inflightKey(const std::string& destination);
// existingParent cleans folder lexically and walks up to the first existing
// folder; the root (or "." for a relative path) ends the walk even when it
// does not exist.
std::string existingParent(const std::string& folder);
// statusError gives the message of a refused download of url that the
// address answeredBy (the end of the redirect chain) answered with status.
std::string statusError(int status, const std::string& url, const std::string& answeredBy, bool withToken);
bool isSharingViolation(int err);
bool isAlreadyExists(int err);
// finalizeWith is Finalize with the rename and the pause replaceable.
// pauseFn gives false when a stop request cut the pause short.
base::Status finalizeWith(const std::string& tmp, const std::string& destination,
                          const std::function<int(const std::string&, const std::string&)>& renameFn,
                          const std::function<bool(std::chrono::milliseconds)>& pauseFn);

// pipeline hands a stream of pieces to consumers that each run on a thread
// of their own and see every piece in order (the file writer and the digest),
// so that receiving, writing and hashing overlap. It holds at most
// slots x slotSize bytes. A consumer's error comes back from the next Write
// or from Finish; the other consumers go on.
class pipeline {
 public:
  using Consumer = std::function<base::Status(std::string_view)>;
  pipeline(std::vector<Consumer> consumers, size_t slotSize = 1 << 20, size_t slots = 8);
  ~pipeline();
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  // Write copies the piece; it waits while every slot is taken.
  base::Status Write(std::string_view piece);
  // Finish waits until every consumer has seen everything.
  base::Status Finish();

 private:
  void run(size_t consumer, std::stop_token stop);
  void queueLocked() REQUIRES(mu_);

  std::vector<Consumer> consumers_;
  size_t slotSize_;
  std::vector<std::string> ring_;
  base::Mutex mu_;
  base::CondVar cv_;
  uint64_t filled_ GUARDED_BY(mu_) = 0;        // slots queued so far
  uint64_t freed_ GUARDED_BY(mu_) = 0;         // slots every consumer is done with
  std::vector<uint64_t> pos_ GUARDED_BY(mu_);  // slots each consumer is done with
  std::optional<base::Error> err_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_;  // last: they stop and join first
};

// progressReader counts the body bytes read and reports at most every 250 ms.
struct progressReader {
  progress::Reporter* reporter = nullptr;
  int64_t written = 0;
  std::optional<progress::TimePoint> lastReport;  // empty before the first report
  progress::NowFunc now = progress::Clock::now;

  void Read(size_t n);
};

}  // namespace downloader
