// Model downloads in the background: one worker per model fetches the
// model's missing files one after the other into the models folder, reports
// progress to the page and can be cancelled; the files go through the
// downloader's registry, temporary file, verifier and final rename.
#include "downloads.h"

#include <system_error>

#include "app.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace gui {
namespace {

base::Error canceled() {
  return base::Error("context canceled", base::ErrorKind::Canceled);
}

}  // namespace

// ---- the table of running downloads

base::Status downloadState::Start(const std::string& id, Work work) {
  base::MutexLock lock(&mu_);
  if (closed_) return base::Error("das Programm wird beendet");
  if (active_.count(id) != 0) return base::Error("Download laeuft bereits");
  reapLocked();
  auto dl = std::make_shared<activeDownload>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  active_.emplace(id, dl);
  // The worker's own stop token is not used: the download's cancel source
  // serves both CancelDownload and Close.
  std::jthread thread([dl, ended, work = std::move(work)] {
    work(dl);
    ended->store(true);
  });
  workers_.push_back({dl, ended, std::move(thread)});
  return base::Ok();
}

bool downloadState::Cancel(const std::string& id) {
  base::MutexLock lock(&mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return false;
  it->second->cancel.request_stop();
  return true;
}

void downloadState::Leave(const std::string& id) {
  base::MutexLock lock(&mu_);
  active_.erase(id);
}

std::optional<std::pair<int64_t, int64_t>> downloadState::Progress(const std::string& id) const {
  base::MutexLock lock(&mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  return std::make_pair(it->second->bytes.load(), it->second->total.load());
}

// A worker that has ended has nothing left to run but its return, so the
// join under the lock is short.
void downloadState::reapLocked() {
  workers_.remove_if([](const worker& w) { return w.ended->load(); });
}

void downloadState::Close() {
  std::list<worker> workers;
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
    workers.swap(workers_);
  }
  closing_.request_stop();
  for (worker& w : workers)
    w.dl->cancel.request_stop();
  workers.clear();  // joins them
}

// ---- App

void App::setDownloadOptions(const DownloadOptions& o) {
  dlOptions_ = o;
}

void App::stopDownloads() {
  downloads_->Close();
}

base::Status App::StartDownload(const std::string& modelID) {
  auto entry = findModelEntry(modelID);
  if (!entry) return entry.error();
  // A bad name anywhere in the entry stops the download before any file.
  for (const dlPair& p : requiredDownloads(*entry)) {
    if (auto st = checkFileName(p.file); !st) return st;
  }
  return downloads_->Start(modelID,
                           [this, e = *entry](const std::shared_ptr<activeDownload>& dl) { downloadWorker(e, *dl); });
}

base::Status App::CancelDownload(const std::string& modelID) {
  if (!downloads_->Cancel(modelID)) return base::Errorf("kein aktiver Download fuer {}", modelID);
  return base::Ok();
}

void App::downloadWorker(const modelEntry& entry, activeDownload& dl) {
  base::Status st = fetchMissing(entry, dl);
  // Out of the table before the page hears of the end, so that its next
  // ListModels shows the model idle and a new StartDownload is taken.
  downloads_->Leave(entry.ID);
  if (!st) {
    emit("model:download:error", base::Json{{"id", entry.ID}, {"error", st.error().message()}});
    return;
  }
  emit("model:download:done", base::Json{{"id", entry.ID}});
  emit("models:changed", base::Json{{"reason", "download"}, {"id", entry.ID}});
  autoStartIfIdle(entry.ID, dl.cancel.get_token());
}

base::Status App::fetchMissing(const modelEntry& entry, activeDownload& dl) {
  std::stop_token stop = dl.cancel.get_token();
  const fs::path models = modelsDir();
  (void)base::MkdirAll(models, fs::perms(0755));  // a failure shows at the first file
  dl.planned = missingBytes(stop, std::chrono::steady_clock::now() + dlOptions_.PlanLimit, entry).bytes;
  for (const dlPair& p : requiredDownloads(entry)) {
    if (stop.stop_requested()) return canceled();
    // Only the models folder counts here: a copy that the model search finds
    // elsewhere is fetched again into it.
    fs::path dst = models / p.file;
    if (downloader::AlreadyComplete(dst.string())) continue;
    if (auto st = downloadFile(stop, p.url, dst, entry.ID, dl); !st) return st;
    std::error_code ec;
    if (auto size = fs::file_size(dst, ec); !ec) dl.done += static_cast<int64_t>(size);
  }
  return base::Ok();
}

base::Status App::downloadFile(std::stop_token stop, const std::string& address, const fs::path& destination,
                               const std::string& modelID, activeDownload& dl) {
  const std::string dst = destination.string();
  const std::string file = destination.filename().string();
  if (downloader::Busy(dst)) {
    emit("model:download:progress",
         base::Json{{"id", modelID}, {"file", file}, {"downloaded", 0}, {"total", 0}, {"waiting", true}});
  }
  auto release = downloader::Acquire(stop, dst);
  if (!release) return release.error();
  // The temporary file is gone before the destination is free again.
  base::Status st = transferHeld(stop, address, dst, modelID, dl);
  (*release)();
  return st;
}

base::Status App::transferHeld(std::stop_token stop, const std::string& address, const std::string& dst,
                               const std::string& modelID, activeDownload& dl) {
  // Another download may have brought the file while this one waited.
  if (downloader::AlreadyComplete(dst)) return base::Ok();
  downloader::RemoveLegacyStaging(dst);
  const std::string file = fs::path(dst).filename().string();

  http::Request req = modelFileRequest("GET", address, hfToken());
  req.LowSpeedLimit = dlOptions_.Transfer.LowSpeedLimit;
  req.LowSpeedTime = dlOptions_.Transfer.LowSpeedTime;

  int status = 0;
  int64_t total = -1;
  int64_t n = 0;
  std::optional<base::Error> tempErr;
  std::unique_ptr<downloader::Staging> staged;
  auto lastEvent = std::chrono::steady_clock::now();
  auto progress = [&] {
    emit("model:download:progress", base::Json{{"id", modelID},
                                               {"file", file},
                                               {"downloaded", n},
                                               {"total", total},
                                               {"overall", n + dl.done.load()},
                                               {"overallTotal", dl.planned.load()}});
  };

  http::BodySink sink;
  sink.OnResponse = [&](const http::Response& resp) -> base::Status {
    status = resp.Status;
    // Only a success answer carries the file; a 304 or a redirect without a
    // target would otherwise be renamed into place as the model.
    if (status < 200 || status > 299) return base::Error("refused");
    auto s = downloader::Staging::Open(dst, resp);
    if (!s) {
      tempErr = s.error();
      return s.error();
    }
    staged = std::move(*s);
    total = resp.ContentLength();
    dl.bytes = 0;
    dl.total = total;
    lastEvent = std::chrono::steady_clock::now();
    return base::Ok();
  };
  sink.OnData = [&](std::string_view piece) -> base::Status {
    if (stop.stop_requested()) return canceled();
    if (auto st = staged->Write(piece); !st) return st;
    n += static_cast<int64_t>(piece.size());
    dl.bytes = n;
    auto now = std::chrono::steady_clock::now();
    if (now - lastEvent > dlOptions_.ProgressEvery) {
      progress();
      lastEvent = now;
    }
    return base::Ok();
  };

  auto resp = http::Stream(req, sink, stop);
  if (status == 0) return resp.error();
  if (status < 200 || status > 299) return downloadHTTPError(status, address);
  if (tempErr) return *tempErr;
  if (!resp) return resp.error();
  if (auto st = staged->Drain(); !st) return st;
  if (auto st = staged->Check(); !st) return base::Wrap(st.error(), "{}", file);
  // An empty file never counts as present, so it is no download either.
  if (n == 0) return base::Errorf("{}: Download unvollstaendig: 0 Bytes erhalten", file);
  if (auto st = staged->Commit(); !st) return st;
  if (auto st = staged->Finalize(stop); !st) return st;
  progress();
  return base::Ok();
}

}  // namespace gui
