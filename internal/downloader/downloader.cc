/*
 * Fetches a model file over HTTP into a temporary neighbour, hashes it on the way and renames it
 * onto its final name once the announced length and digest, where given, match. A process-wide
 * table of held destinations makes a second caller for the same path wait. Received pieces go
 * through a ring of slots that a file thread and a digest thread read independently. The stages
 * run in the order write, drain, check, commit, finalize: the verdict needs both threads to have
 * caught up, and the data must be on disk before it takes the final name.
 */
#include "downloader/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/paths.h"
#include "platform/disk.h"
#include "platform/writeback.h"

namespace downloader {

namespace fs = std::filesystem;

// ---- the in-flight registry ----

namespace {

// signal is a one-shot event: once set it wakes every waiter and stays set.
class signal {
 public:
  void Set() EXCLUDES(mu_) {
    {
      base::MutexLock lock(&mu_);
      set_ = true;
    }
    cv_.SignalAll();
  }
  // Wait gives false when the stop token ended the wait first.
  bool Wait(std::stop_token stop) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // The predicate makes a Set that came before the Wait count, so a late waiter returns at once
    // instead of sleeping.
    return cv_.Wait(&mu_, std::move(stop), [this] {
      mu_.AssertHeld();
      return set_;
    });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

// An entry in the map is the hold itself: present means taken, and releasing erases it. The signal
// it carries only wakes those who wait for that one hold.
struct registry {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<signal>> inflight GUARDED_BY(mu);
};

registry& inflight() {
  static registry r;
  return r;
}

}  // namespace

// Spellings that differ in letter case or in redundant path parts share one key, so "/m/A.bin" and
// "/m/a.bin" exclude each other even where the file system tells them apart.
std::string inflightKey(const std::string& destination) {
  return base::ToLower(config::cleanPath(destination));
}

// The answer is a snapshot: the lock is gone on return, so the destination may be taken or
// released right after. Only Acquire reserves it.
bool Busy(const std::string& destination) {
  registry& reg = inflight();
  base::MutexLock lock(&reg.mu);
  return reg.inflight.count(inflightKey(destination)) != 0;
}

// A free key is claimed by inserting a new signal under the same lock as the lookup, so two tasks
// cannot both find it free. A taken key is waited for without the lock and then looked up again. A
// holder that acquires its own destination a second time waits for its own release.
base::Result<Release> Acquire(std::stop_token stop, const std::string& destination) {
  std::string key = inflightKey(destination);
  registry& reg = inflight();
  while (true) {
    std::shared_ptr<signal> held;
    {
      base::MutexLock lock(&reg.mu);
      auto it = reg.inflight.find(key);
      if (it == reg.inflight.end()) {
        auto sig = std::make_shared<signal>();
        reg.inflight.emplace(key, sig);
        // Copies of the Release share this flag. Without it a second call could erase the entry of
        // a task that has taken the key since.
        auto once = std::make_shared<std::once_flag>();
        return Release([key, sig, once, &reg] {
          std::call_once(*once, [&] {
            {
              // The entry goes before the signal is set. In the other order a woken waiter could
              // find the old entry again, with its signal already set, and spin until it was
              // erased.
              base::MutexLock l(&reg.mu);
              reg.inflight.erase(key);
            }
            sig->Set();
          });
        });
      }
      // The shared pointer keeps the signal alive for this waiter after the holder has erased the
      // map entry.
      held = it->second;
    }
    // Several waiters may wake together; one of them gets the key and the
    // others wait on its signal.
    if (!held->Wait(stop)) return base::Error("context canceled", base::ErrorKind::Canceled);
  }
}

// ---- files ----

bool AlreadyComplete(const std::string& destination) {
  struct stat st {};
  return stat(destination.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

void RemoveLegacyStaging(const std::string& destination) {
  (void)unlink((destination + ".tmp").c_str());
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) close(fd_);
}

base::Status File::Write(std::string_view data) {
  if (fd_ < 0) return base::Error("write " + path_ + ": file already closed");
  if (!base::WriteAll(fd_, data)) return base::Error("write " + path_ + ": " + base::ErrnoText(errno));
  return base::Ok();
}

// The range starts where the previous call ended, so each call must follow a Write of the same n
// bytes. With pieces of 1 MiB the third call covers the bytes from 2 MiB to 3 MiB.
void File::StartWriteback(size_t n) {
  if (fd_ < 0) return;
  platform::StartWriteback(fd_, written_, static_cast<int64_t>(n));
  written_ += static_cast<int64_t>(n);
}

base::Status File::Sync() {
  if (fd_ < 0) return base::Error("sync " + path_ + ": file already closed");
  if (fsync(fd_) != 0) return base::Error("sync " + path_ + ": " + base::ErrnoText(errno));
  return base::Ok();
}

base::Status File::Close() {
  if (fd_ < 0) return base::Error("close " + path_ + ": file already closed");
  // The descriptor is given up before the result is known. After a failed close the destructor
  // must not close the number again, since another thread may have been given it meanwhile.
  int rc = close(std::exchange(fd_, -1));
  if (rc != 0) return base::Error("close " + path_ + ": " + base::ErrnoText(errno));
  return base::Ok();
}

// The file lies in the destination's own folder so that the later rename stays within one file
// system. O_EXCL makes a name clash fail with EEXIST, which draws another number; other errors,
// such as a missing folder, end the search at once.
base::Result<File> TempFile(const std::string& destination) {
  fs::path dst(destination);
  fs::path dir = dst.parent_path();
  std::string prefix = dst.filename().string() + ".";
  std::random_device rd;
  std::mt19937 gen(rd());
  int err = 0;
  for (int attempt = 0; attempt < 10000; attempt++) {
    fs::path p = dir / (prefix + std::to_string(gen()) + ".tmp");
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, p.string());
    err = errno;
    if (err != EEXIST) {
      return base::Error("open " + (dir / (prefix + "*.tmp")).string() + ": " + base::ErrnoText(err));
    }
  }
  return base::Error("open " + (dir / (prefix + "*.tmp")).string() + ": " + base::ErrnoText(err));
}

// Windows reports a destination that another program holds open as a sharing
// or lock violation or as access denied; the nearest causes here are a busy
// file and a refused permission.
bool isSharingViolation(int err) {
  return err == EBUSY || err == ETXTBSY || err == EACCES || err == EPERM;
}
bool isAlreadyExists(int err) {
  return err == EEXIST || err == ENOTEMPTY;
}

// Widens the permission from the 0600 of TempFile to 0644, ignoring a failure, and then tries the
// rename up to six times.
base::Status finalizeWith(const std::string& tmp, const std::string& destination,
                          const std::function<int(const std::string&, const std::string&)>& renameFn,
                          const std::function<bool(std::chrono::milliseconds)>& pauseFn) {
  (void)chmod(tmp.c_str(), 0644);
  int err = 0;
  for (int attempt = 1; attempt <= 6; attempt++) {
    err = renameFn(tmp, destination);
    if (err == 0) return base::Ok();
    if (!isAlreadyExists(err) && !isSharingViolation(err)) break;
    // The pause grows with the attempt: 200 ms after the first failure, 400 ms after the second,
    // up to 1200 ms after the sixth.
    if (!pauseFn(std::chrono::milliseconds(200 * attempt))) {
      return base::Error("context canceled", base::ErrorKind::Canceled);
    }
  }
  return base::Errorf(
      "{} laesst sich nicht an seinen Platz legen: rename {} {}: {}\n\nDie Datei ist noch von einem anderen Programm "
      "geoeffnet. Meist ist es der laufende Bildserver, der dieses Modell gerade benutzt: im Server-Reiter stoppen und "
      "den Download erneut starten.",
      fs::path(destination).filename().string(), tmp, destination, base::ErrnoText(err));
}

base::Status Finalize(const std::string& tmp, const std::string& destination, std::stop_token stop) {
  return finalizeWith(
      tmp, destination,
      [](const std::string& from, const std::string& to) {
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [&stop](std::chrono::milliseconds d) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(mu);
        // Nobody signals this local condition variable and the predicate stays false, so the wait
        // ends only when d has passed or a stop is requested.
        cv.wait_for(lock, stop, d, [] { return false; });
        return !stop.stop_requested();
      });
}

// ---- free space

namespace {

// dirOf is the parent of a clean path: "." for a bare relative name, the
// root for the root.
std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/models" the cut would leave an empty string. The root also has to be its own parent,
  // because existingParent ends its walk when the parent equals the path.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool isFolder(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// If only "/data" exists, "/data/models/new" is tried first, then "/data/models", then "/data" is
// returned. A plain file on the way is passed over like a missing folder.
std::string existingParent(const std::string& folder) {
  std::string p = config::cleanPath(folder);
  while (!isFolder(p)) {
    std::string parent = dirOf(p);
    if (parent == p) break;
    p = parent;
  }
  return p;
}

base::Result<int64_t> FreeBytes(const std::string& folder) {
  auto n = platform::AvailableBytes(existingParent(folder));
  if (!n) return n.error();
  return *n;
}

// ---- verification ----

namespace {

// Upper-case digits are refused; linkedEtag lowers them beforehand, and Verifier::Check compares
// the text exactly.
bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// linkedEtag normalises X-Linked-Etag: quotes and a weak prefix W/ dropped,
// lower case.
std::string linkedEtag(const http::Response& r) {
  std::string s = r.Header.Get("X-Linked-Etag");
  // None of these characters is a hex digit, so trimming them from both ends cannot shorten a
  // digest: W/"AB12" becomes ab12.
  auto strip = [](char c) { return c == '"' || c == 'W' || c == '/'; };
  size_t b = 0, e = s.size();
  while (b < e && strip(s[b]))
    b++;
  while (e > b && strip(s[e - 1]))
    e--;
  return base::ToLower(std::string_view(s).substr(b, e - b));
}

}  // namespace

// The final answer is asked first, then the earlier ones from the back. An etag that is no SHA-256
// does not end the search, it is merely passed over.
std::string ExpectedSHA256(const http::Response& resp) {
  if (std::string v = linkedEtag(resp); isSha256Hex(v)) return v;
  for (auto it = resp.Previous.rbegin(); it != resp.Previous.rend(); ++it) {
    if (std::string v = linkedEtag(*it); isSha256Hex(v)) return v;
  }
  return "";
}

Verifier NewVerifier(const http::Response& resp) {
  return Verifier(ExpectedSHA256(resp), resp.ContentLength());
}

// Length comes first, so a transfer cut off at 900 of 1000 bytes is reported as incomplete and not
// as damaged. A length below 0 skips that test, and an empty digest accepts the file on its length
// alone. The computed digest is kept for repeated calls.
base::Status Verifier::Check() {
  if (length_ >= 0 && n_ != length_) return base::Errorf("Download unvollstaendig: {} von {} Bytes", n_, length_);
  if (want_.empty()) return base::Ok();
  if (!sum_) sum_ = h_.Hex();
  if (*sum_ == want_) return base::Ok();
  return base::Errorf("Download beschaedigt: SHA-256 {} statt {}", sum_->substr(0, 12), want_.substr(0, 12));
}

// The first piece reports at once. With pieces at 0, 100 and 260 ms the Reporter hears of the
// first and third, while the second is only added to the count.
void progressReader::Read(size_t n) {
  written += static_cast<int64_t>(n);
  auto t = now();
  if (!lastReport || t - *lastReport >= std::chrono::milliseconds(250)) {
    reporter->Update(written);
    lastReport = t;
  }
}

// ---- writing behind the transfer ----

pipeline::pipeline(std::vector<Consumer> consumers, size_t slotSize, size_t slots)
    : consumers_(std::move(consumers)), slotSize_(slotSize), ring_(std::max<size_t>(slots, 2)) {
  for (auto& b : ring_)
    b.reserve(slotSize);
  // The counters must have their full size before the first thread starts, because run indexes
  // pos_ straight away.
  pos_.assign(consumers_.size(), 0);
  for (size_t i = 0; i < consumers_.size(); i++) {
    threads_.emplace_back([this, i](std::stop_token stop) { run(i, stop); });
  }
}

// All threads are asked to stop before the first join, which happens when threads_ is destroyed.
// This is no flush: whoever needs the data complete calls Finish first.
pipeline::~pipeline() {
  for (auto& t : threads_)
    t.request_stop();
  cv_.SignalAll();
}

// The slot being filled is ring_[filled_ % size]; consumers only read slots
// below filled_, and it is filled only once all of them are past its last use.
void pipeline::queueLocked() {
  filled_++;
  cv_.SignalAll();
}

// Must be called by one thread at a time. Only Write and Finish advance filled_, so the slot being
// filled can be appended to without the lock.
base::Status pipeline::Write(std::string_view piece) {
  while (!piece.empty()) {
    uint64_t filling;
    {
      base::MutexLock lock(&mu_);
      // With 8 slots, filled_ at 8 and freed_ at 0, the next slot would be slot 0 again, which is
      // still being read. Waiting here is what bounds the memory and slows the transfer to the
      // pace of the slowest consumer.
      while (filled_ - freed_ >= ring_.size())
        cv_.Wait(&mu_);
      if (err_) return *err_;
      filling = filled_;
    }
    std::string& cur = ring_[filling % ring_.size()];
    // A piece may span slots. With slots of 1024 KiB and two pieces of 600 KiB, the second puts
    // 424 KiB into the first slot, which is queued, and 176 KiB into the next.
    size_t take = std::min(piece.size(), slotSize_ - cur.size());
    cur.append(piece.data(), take);
    piece.remove_prefix(take);
    if (cur.size() == slotSize_) {
      base::MutexLock lock(&mu_);
      queueLocked();
    }
  }
  base::MutexLock lock(&mu_);
  if (err_) return *err_;
  return base::Ok();
}

base::Status pipeline::Finish() {
  base::MutexLock lock(&mu_);
  // While the ring is full, the index below points at the oldest queued slot, not at one being
  // filled. Without this wait its content would be queued a second time.
  while (filled_ - freed_ >= ring_.size())
    cv_.Wait(&mu_);
  // The last slot is usually only partly full, and Write queues full ones only. An empty slot is
  // not queued.
  if (!ring_[filled_ % ring_.size()].empty()) queueLocked();
  while (freed_ != filled_)
    cv_.Wait(&mu_);
  if (err_) return *err_;
  return base::Ok();
}

void pipeline::run(size_t consumer, std::stop_token stop) {
  base::MutexLock lock(&mu_);
  while (true) {
    if (!cv_.Wait(&mu_, stop, [&] {
          mu_.AssertHeld();
          return pos_[consumer] < filled_;
        }))
      return;
    std::string& slot = ring_[pos_[consumer] % ring_.size()];
    bool failed = err_.has_value();
    // The consumer works without the lock, so the others and the writer go on. The slot stays
    // untouched meanwhile, because freed_ cannot pass it until this consumer's position moves.
    lock.Unlock();
    // After a failure the rest is passed over, so the slots keep going round
    // and a waiting Write sees the error.
    base::Status st = failed ? base::Ok() : consumers_[consumer](slot);
    lock.Lock();
    // The first error is kept; later ones from other consumers are dropped.
    if (!st && !err_) err_ = st.error();
    pos_[consumer]++;
    // The slowest consumer decides what is reusable. With positions 5 and 3 and freed_ at 2, slot
    // 2 is cleared and freed_ becomes 3, while slots 3 and 4 wait.
    uint64_t done = *std::min_element(pos_.begin(), pos_.end());
    for (; freed_ < done; freed_++)
      ring_[freed_ % ring_.size()].clear();
    cv_.SignalAll();
  }
}

// ---- staging a transfer ----

Staging::Staging(std::string destination, File file, Verifier v)
    : destination_(std::move(destination)), file_(std::move(file)), v_(std::move(v)) {
  // Both functions hold this object's address, so a Staging must stay where it was built.
  auto toFile = [this](std::string_view piece) -> base::Status {
    if (auto st = file_.Write(piece); !st) return st;
    // Disk write-back keeps pace with the download, so the final fsync of a
    // file of many gigabytes does not start from nothing.
    file_.StartWriteback(piece.size());
    return base::Ok();
  };
  auto toDigest = [this](std::string_view piece) -> base::Status {
    v_.Write(piece);
    return base::Ok();
  };
  // The threads start here, so the file and the verifier have to be ready before.
  pipe_ = std::make_unique<pipeline>(std::vector<pipeline::Consumer>{toFile, toDigest});
}

Staging::~Staging() {
  pipe_.reset();  // its threads use the file and the verifier
  if (!finalized_) (void)unlink(file_.Path().c_str());
}

base::Result<std::unique_ptr<Staging>> Staging::Open(const std::string& destination, const http::Response& resp) {
  auto f = TempFile(destination);
  if (!f) return f.error();
  return std::unique_ptr<Staging>(new Staging(destination, std::move(*f), NewVerifier(resp)));
}

base::Status Staging::Write(std::string_view piece) {
  return pipe_->Write(piece);
}

// Once this succeeds both threads are idle, and Check and Commit can use the verifier and the file
// without a lock.
base::Status Staging::Drain() {
  return pipe_->Finish();
}

base::Status Staging::Commit() {
  if (auto st = file_.Sync(); !st) return st;
  return file_.Close();
}

base::Status Staging::Finalize(std::stop_token stop) {
  auto st = downloader::Finalize(file_.Path(), destination_, std::move(stop));
  // A failed rename leaves this false, and the destructor then deletes the temporary file.
  finalized_ = st.has_value();
  return st;
}

// ---- the download ----

namespace {

// onExit runs its function when the scope ends.
class onExit {
 public:
  explicit onExit(std::function<void()> f) : f_(std::move(f)) {}
  ~onExit() {
    if (f_) f_();
  }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

// Tells three cases of 401 apart: the token was eligible for the answering host and still refused,
// the answer came over plain http, or access needs a token. Other codes get a general message with
// the number and the original address.
std::string statusError(int status, const std::string& url, const std::string& answeredBy, bool withToken) {
  if (status == 401) {
    auto answered = http::parseURL(answeredBy);
    // The token goes only to the first host and its subdomains, over https.
    if (withToken && http::ForwardAuthorization(url, answeredBy, true)) {
      return "HTTP 401 (Unauthorized): Der angegebene HF_TOKEN ist ungültig oder hat keine Berechtigung für dieses "
             "Modell";
    }
    if (answered && answered->scheme == "http") {
      return "HTTP 401 (Unauthorized): " + answeredBy +
             " verlangt einen Zugangs-Token, doch Tokens werden nur über https gesendet";
    }
    return "HTTP 401 (Unauthorized): Dieses Modell erfordert Zugriffsberechtigungen. Bitte trage deinen "
           "HuggingFace-Token in der .env-Datei ein (HF_TOKEN=hf_...)";
  }
  return fmt::format("unerwarteter HTTP-Status {} für {}", status, url);
}

base::Status EnsureModelWithProgress(const std::string& modelsDir, const std::string& fileName, const std::string& url,
                                     const std::string& hfToken, progress::Reporter& reporter, const Options& opts) {
  auto joined = base::SafeJoin(modelsDir, fileName);
  if (!joined) return joined.error();
  const std::string dst = joined->string();

  // Waits as long as another task of the process downloads the same file.
  auto release = Acquire(std::stop_token(), dst);
  if (!release) return release.error();
  onExit releaseLast(*release);  // declared first, so it runs after every other clean-up

  // Tested only after Acquire, so a caller that waited for a successful download of the same file
  // finds it here and returns without fetching.
  if (AlreadyComplete(dst)) {
    base::Logf("already present: {}", dst);
    return base::Ok();
  }
  RemoveLegacyStaging(dst);
  if (url.empty()) return base::Errorf("model file {} not found and no download URL configured", base::Quote(fileName));

  std::error_code ec;
  fs::create_directories(modelsDir, ec);
  if (ec) return base::Errorf("creating models dir: {}", ec.message());

  if (auto parsed = http::parseURL(url); !parsed) return base::Wrap(parsed.error(), "building request");
  http::Request req;
  req.URL = url;
  if (!hfToken.empty()) req.Header.Add("Authorization", "Bearer " + hfToken);
  req.AuthorizationHTTPSOnly = true;
  req.ConnectTimeout = opts.ConnectTimeout;
  req.LowSpeedLimit = opts.LowSpeedLimit;
  req.LowSpeedTime = opts.LowSpeedTime;
  req.Resolve = opts.Resolve;

  bool gotHead = false;
  int status = 0;
  std::string answeredBy;
  std::optional<base::Error> tempErr;
  std::unique_ptr<Staging> staged;
  progressReader pr;
  pr.reporter = &reporter;

  http::BodySink sink;
  sink.OnResponse = [&](const http::Response& resp) -> base::Status {
    gotHead = true;
    status = resp.Status;
    answeredBy = resp.URL;
    // Refusing before Staging::Open means that an error page creates no temporary file and the
    // Reporter is not started.
    if (status != 200) return base::Error("refused");  // ends the transfer; the status decides the message
    reporter.Start(fileName, resp.ContentLength());
    auto s = Staging::Open(dst, resp);
    if (!s) {
      tempErr = s.error();
      return s.error();
    }
    staged = std::move(*s);
    return base::Ok();
  };
  sink.OnData = [&](std::string_view piece) -> base::Status {
    pr.Read(piece.size());
    return staged->Write(piece);
  };

  // The callbacks leave their findings in the variables above, and the tests run from the earliest
  // cause to the latest. An error returned by OnResponse ends the transfer too, so testing resp
  // first would hide the status or the temporary file's error behind a general one.
  auto resp = http::Stream(req, sink);
  if (!gotHead) return base::Wrap(resp.error(), "HTTP GET {}", url);
  if (status != 200) return base::Error(statusError(status, url, answeredBy, !hfToken.empty()));
  if (tempErr) return base::Wrap(*tempErr, "creating temp file");
  if (!resp) return base::Wrap(resp.error(), "writing download");
  // Write may have left a partly filled slot behind, which only Drain queues. A Check before it
  // would count too few bytes.
  if (auto st = staged->Drain(); !st) return base::Wrap(st.error(), "writing download");
  if (auto st = staged->Check(); !st) return base::Wrap(st.error(), "{}", fileName);
  if (auto st = staged->Commit(); !st) return base::Wrap(st.error(), "writing download");
  reporter.Done(staged->verifier().N());
  return staged->Finalize();
}

}  // namespace downloader
