// velk_bench_panel_downloads URL DIR NAME
//   downloads URL through the control panel's StartDownload: an install
//   folder in DIR whose catalogue names one model with the file NAME, the
//   models folder DIR/models. Prints
//   "seconds S bytes B maxrss_kb K events E max_per_second R min_gap_ms G":
//   E progress events reached the page, R is the most of them in any one
//   second, G the shortest gap between two of them before the final one
//   (which follows the verification whenever it comes).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "base/files.h"
#include "base/json.h"

namespace {

namespace fs = std::filesystem;

// countingSink counts the progress events and waits for the end.
class countingSink : public gui::bridge::EventSink {
 public:
  void Emit(std::string_view name, const std::optional<base::Json>& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (name == "model:download:progress") times_.push_back(std::chrono::steady_clock::now());
    if (name == "model:download:done") ended_ = true;
    if (name == "model:download:error") {
      ended_ = true;
      error_ = (*payload)["error"].get<std::string>();
    }
    cv_.notify_all();
  }
  // Wait gives the error text, empty on success.
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
    return error_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool ended_ = false;
  std::string error_;
};

int fetch(const std::string& url, const fs::path& dir, const std::string& name) {
  base::Json models = {
      {"models", {{{"id", "bench"}, {"name", "bench"}, {"file_name", name}, {"hf_url", url}, {"enabled", true}}}}};
  base::Status st = base::MkdirAll(dir / "config");
  if (st) st = base::WriteFileAtomic(dir / "config" / "models.json", base::WriteJSON(models));
  if (st) st = base::WriteFileAtomic(dir / "config" / "settings.json", "{}");
  if (!st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }

  countingSink sink;
  gui::App app(&sink, dir);
  app.resolveFolders();
  auto start = std::chrono::steady_clock::now();
  if (st = app.StartDownload("bench"); !st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }
  std::string err = sink.Wait();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!err.empty()) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto bytes = fs::file_size(app.modelsDir() / name);
  auto t = sink.times();
  size_t maxPerSecond = 0;
  for (size_t i = 0; i < t.size(); i++) {
    size_t j = i;
    while (j < t.size() && t[j] - t[i] < std::chrono::seconds(1))
      j++;
    maxPerSecond = std::max(maxPerSecond, j - i);
  }
  double minGap = 0;
  for (size_t i = 1; i + 1 < t.size(); i++) {
    double gap = std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count();
    if (i == 1 || gap < minGap) minGap = gap;
  }
  std::printf("seconds %.3f bytes %llu maxrss_kb %ld events %zu max_per_second %zu min_gap_ms %.1f\n", secs,
              static_cast<unsigned long long>(bytes), ru.ru_maxrss, t.size(), maxPerSecond, minGap);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) return fetch(argv[1], argv[2], argv[3]);
  std::fprintf(stderr, "usage: velk_bench_panel_downloads URL DIR NAME\n");
  return 2;
}
