// velk_bench_downloads serve SIZE
//   serves a generated body of SIZE bytes at /file with its SHA-256 in
//   X-Linked-Etag on 127.0.0.1, prints "port N" and runs until standard input
//   closes.
// velk_bench_downloads fetch URL DIR NAME
//   downloads URL to DIR/NAME with verification and prints
//   "seconds S bytes B maxrss_kb K".
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "downloader/downloader.h"
#include "http/testserver/testserver.h"
#include "progress/progress.h"

namespace {

int serve(long long size) {
  httptest::Server srv;
  httptest::Route r;
  r.Size = size;
  r.ChunkSize = 1 << 20;
  r.Headers = {{"X-Linked-Etag", "\"" + httptest::PatternSha256(size) + "\""}};
  srv.Handle("/file", r);
  std::printf("port %d\n", srv.Port());
  std::fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

int fetch(const std::string& url, const std::string& dir, const std::string& name) {
  progress::Noop quiet;
  auto start = std::chrono::steady_clock::now();
  auto st = downloader::EnsureModelWithProgress(dir, name, url, "", quiet);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto bytes = std::filesystem::file_size(std::filesystem::path(dir) / name);
  std::printf("seconds %.3f bytes %llu maxrss_kb %ld\n", secs, static_cast<unsigned long long>(bytes), ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(std::atoll(argv[2]));
  if (mode == "fetch" && argc == 5) return fetch(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: velk_bench_downloads serve SIZE | fetch URL DIR NAME\n");
  return 2;
}
