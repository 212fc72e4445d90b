// The running model downloads of the panel: which model downloads, how far
// its file in transfer has come, and the worker threads that do the work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace gui {

// checkFileName refuses a catalogue file name that is not one plain name
// inside the models folder: "ungueltiger Dateiname in models.json: %q".
base::Status checkFileName(const std::string& fileName);

// activeDownload is one running download. The worker writes the counters,
// ListModels reads them; each is a single atomic value, so a reader may see
// bytes of a newer moment than total.
struct activeDownload {
  std::stop_source cancel;
  std::atomic<int64_t> bytes{0};    // of the file in transfer
  std::atomic<int64_t> total{0};    // its announced size, -1 when unknown
  std::atomic<int64_t> planned{0};  // bytes the whole download expects
  std::atomic<int64_t> done{0};     // bytes of the files finished so far
};

// downloadState is the table of running downloads by model id and the owner
// of their workers. A model id is in the table from Start until its worker
// calls Leave; the worker thread itself lives on until it returns, and is
// joined at the next Start or at Close.
class downloadState {
 public:
  using Work = std::function<void(const std::shared_ptr<activeDownload>&)>;

  downloadState() = default;
  ~downloadState() { Close(); }
  downloadState(const downloadState&) = delete;
  downloadState& operator=(const downloadState&) = delete;

  // Start enters the id and runs work on a thread of its own; an id already
  // there gives "Download laeuft bereits".
  base::Status Start(const std::string& id, Work work);
  // Cancel signals the id's download; false when none runs.
  bool Cancel(const std::string& id);
  // Leave removes the id; the worker calls it before it reports the end.
  void Leave(const std::string& id);
  // Progress of the id's file in transfer: {bytes, total}; none when no
  // download of the id runs.
  std::optional<std::pair<int64_t, int64_t>> Progress(const std::string& id) const;
  // Closing ends every download and waits for the workers; later starts are
  // refused. Plan probes stop as well (Closing()).
  void Close();
  std::stop_token Closing() const { return closing_.get_token(); }

 private:
  struct worker {
    std::shared_ptr<activeDownload> dl;
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  void reapLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<activeDownload>> active_ GUARDED_BY(mu_);
  std::list<worker> workers_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::stop_source closing_;
};

}  // namespace gui
