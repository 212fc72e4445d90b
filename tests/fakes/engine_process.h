// For tests that run the stand-ins: the fake sd-server started on a free
// loopback port and waited for, and the record file read back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/ports.h"
#include "platform/process.h"

namespace fake {

namespace fs = std::filesystem;

// ReadRecords gives the lines of a record file ($FAKE_SD_RECORD) of one
// event, "start" or "request"; ReadPosts only the POST requests, without
// the readiness probes.
std::vector<base::Json> ReadRecords(const fs::path& file, const std::string& event);
std::vector<base::Json> ReadPosts(const fs::path& file);

class SdServerProcess {
 public:
  using Knobs = std::vector<std::pair<std::string, std::string>>;

  // Start writes dir/model.gguf with the model's content (starting with
  // "FAKE-VIDEO" for a video model), runs the fake sd-server with its record
  // file dir/engine.jsonl and the knobs on a port reserved for it, and
  // returns once it answers HTTP.
  // Its console goes to dir/sd-server.log, which a failure quotes.
  static base::Result<std::unique_ptr<SdServerProcess>> Start(const fs::path& dir, const Knobs& knobs = {},
                                                              const std::string& model = "weights");
  ~SdServerProcess();

  const std::string& URL() const { return url_; }  // http://127.0.0.1:<port>
  const fs::path& RecordPath() const { return record_; }
  // Kill ends the fake at once, as a crash would.
  void Kill();

 private:
  SdServerProcess() = default;

  std::string url_;
  fs::path record_;
  platform::PortReservation reserved_;  // the fake's port, kept for its lifetime
  std::unique_ptr<platform::Process> proc_;
};

}  // namespace fake
