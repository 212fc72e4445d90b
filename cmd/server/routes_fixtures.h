// Fixtures of the image and video route tests: an in-process engine object,
// image files, multipart bodies and readers for what the routes leave behind
// (requests.log, log lines). The fake sd-server program is
// fake::SdServerProcess of tests/fakes.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "engine/engine.h"
#include "http/server.h"

namespace server::fixtures {

namespace fs = std::filesystem;

// TestEngine hands out a fixed address and counts its uses.
class TestEngine : public engine::EngineLike {
 public:
  explicit TestEngine(std::string url = "http://127.0.0.1:1") : url_(std::move(url)) {}

  base::Result<engine::Acquired> Acquire(std::stop_token) override;
  void Release(base::Duration keep, bool keepGiven) override;
  base::Status Unload() override { return base::Ok(); }
  engine::EngineStatus Status() override { return {}; }

  void SetURL(std::string url);
  void FailAcquire(std::string message);
  void SetLoadTime(base::Duration d);
  int Acquires() const { return acquires_.load(); }
  int Releases() const { return releases_.load(); }
  // LastKeep: the keep time of the last Release, nullopt when not given.
  std::optional<base::Duration> LastKeep();

 private:
  std::mutex mu_;
  std::string url_;
  std::optional<std::string> fail_;
  base::Duration load_{};
  std::optional<base::Duration> lastKeep_;
  std::atomic<int> acquires_{0};
  std::atomic<int> releases_{0};
};

// Images: real files of each format, and a PNG whose header claims a size
// its few bytes could never hold.
std::string PNG(int w, int h);
std::string JPEG(int w, int h);
std::string WebP(int w, int h);
std::string BombPNG(int w, int h);
// Txt2ImgAnswer: the engine's answer with n PNGs of w x h.
std::string Txt2ImgAnswer(int n, int w = 64, int h = 64);

// Request: a request as the front hands it over, from 127.0.0.1:50000.
http::ServerRequest Request(std::string method, std::string path, std::string body = {},
                            std::string contentType = "application/json");

// Serve runs a handler on a request of its own.
void Serve(const http::Handler& h, http::ServerRequest req, http::ResponseWriter& w);
// BodyLimit: server options with one body limit for every path.
http::ServerOptions BodyLimit(size_t limit);

// Mutate damages a text at random places: bytes changed, runs cut, pieces
// inserted and, with truncate, the rest cut off; 1 to maxEdits edits.
std::string Mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& pieces, int maxEdits,
                   bool truncate);

struct Field {
  Field(std::string n, std::string d, std::string file = {}, std::string type = {})
      : name(std::move(n)), data(std::move(d)), filename(std::move(file)), contentType(std::move(type)) {}
  std::string name;
  std::string data;
  std::string filename;  // non-empty: a file part
  std::string contentType;
};
inline constexpr const char* kBoundary = "----velkTestBoundary7MA4YWxk";
std::string Multipart(const std::vector<Field>& fields, const std::string& boundary = kBoundary);
std::string MultipartType(const std::string& boundary = kBoundary);

// LogLines gives the entry lines of a requests.log (header lines left out).
std::vector<std::string> LogLines(const fs::path& path);
// Field of a requests.log line by index (0 time, 1 client, 2 size, 3 steps,
// 4 seed, 5 seconds, 6 result, 7 prompt).
std::string LogField(const std::string& line, size_t index);

// CaptureLog collects the standard log lines (without their time prefix)
// while it lives.
class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  std::vector<std::string> Lines();
  // Find gives the first line that begins with prefix, or "".
  std::string Find(std::string_view prefix);

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// Exiftool runs exiftool -j on the data and gives its record of the file.
base::Json Exiftool(const fs::path& dir, const std::string& data);

}  // namespace server::fixtures
