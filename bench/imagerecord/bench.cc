// Times source thumbnails of large images and measures their peak memory.
//
//   velk_bench_imagerecord [--benchmark_...]
//
// Makes a 6000x4000 JPEG (a camera photo) and an 8192x8192 PNG (the largest
// image the system generates) in a temporary folder, then times the whole
// thumbnail (decode, Catmull-Rom resize, JPEG encode, write) and its decode
// and resize steps alone. Peak memory comes from a fresh child process per
// case (its peak resident set), beside a child that only reads the file:
// counters peak_MiB and file_MiB.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "imageio/image.h"
#include "imagerecord/internal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A photo-like pattern: smooth gradients, some structure and a little grain,
// so that the codecs do realistic work.
imageio::Image photo(int w, int h) {
  imageio::Image img = imageio::NewImage(w, h, 3);
  uint32_t seed = 12345;
  for (int y = 0; y < h; y++) {
    uint8_t* row = img.pixels.data() + img.Stride() * static_cast<size_t>(y);
    for (int x = 0; x < w; x++) {
      seed = seed * 1664525u + 1013904223u;
      int grain = static_cast<int>(seed >> 29) - 4;
      double wave = 40 * std::sin(x * 0.01) * std::cos(y * 0.013);
      int r = static_cast<int>(255.0 * x / w + wave) + grain;
      int g = static_cast<int>(255.0 * y / h - wave) + grain;
      int b = static_cast<int>(128 + wave) + grain;
      row[x * 3] = static_cast<uint8_t>(std::clamp(r, 0, 255));
      row[x * 3 + 1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      row[x * 3 + 2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
    }
  }
  return img;
}

struct Input {
  std::string name;
  fs::path file;
  std::string data;
  double peakMiB = 0;
  double fileMiB = 0;
};

// vmHWMKiB gives this process's peak resident set. Measured inside the child
// because the resource usage of a spawned child inherits the parent's peak.
long vmHWMKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// childPeakMiB runs this program again to make one thumbnail (or only to
// read the file) and gives the child's peak resident set.
double childPeakMiB(const fs::path& file, bool readOnly) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path report = file;
  report += ".peak";
  std::vector<std::string> args = {self, "--peak-of", file.string(), report.string()};
  if (readOnly) args.push_back("--read-only");
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto text = base::ReadFile(report);
  return text ? std::atof(text->c_str()) / 1024.0 : -1;
}

int peakChild(const fs::path& file, const fs::path& report, bool readOnly) {
  auto data = base::ReadFile(file);
  if (!data || data->empty()) return 1;
  if (!readOnly) {
    fs::path out = file;
    out += ".thumb.jpg";
    if (!imagerecord::writeThumb(out, *data)) return 1;
  }
  return base::WriteFileAtomic(report, std::to_string(vmHWMKiB())) ? 0 : 1;
}

void thumb(benchmark::State& state, const Input* in) {
  fs::path out = in->file;
  out += ".thumb.jpg";
  for (auto _ : state) {
    auto st = imagerecord::writeThumb(out, in->data);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["peak_MiB"] = in->peakMiB;
  state.counters["file_MiB"] = in->fileMiB;
}

void decode(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    auto img = imageio::Decode(in->data);
    if (!img) state.SkipWithError(img.error().message().c_str());
    benchmark::DoNotOptimize(img);
  }
}

void resize(benchmark::State& state, const Input* in) {
  auto img = imageio::Decode(in->data);
  if (!img) {
    state.SkipWithError(img.error().message().c_str());
    return;
  }
  double scale = 320.0 / std::max(img->width, img->height);
  int w = static_cast<int>(img->width * scale), h = static_cast<int>(img->height * scale);
  for (auto _ : state) {
    auto small = imageio::Resize(*img, w, h);
    benchmark::DoNotOptimize(small);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--peak-of") == 0) {
    return peakChild(argv[2], argv[3], argc >= 5 && std::strcmp(argv[4], "--read-only") == 0);
  }
  benchmark::Initialize(&argc, argv);

  char tmpl[] = "/tmp/velk-bench-thumb-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  std::vector<Input> inputs(2);
  inputs[0].name = "jpeg-6000x4000";
  inputs[0].file = dir / "photo.jpg";
  inputs[1].name = "png-8192x8192";
  inputs[1].file = dir / "large.png";
  std::fprintf(stderr, "making the inputs in %s ...\n", dir.c_str());
  {
    auto jpeg = imageio::EncodeJPEG(photo(6000, 4000), 90);
    auto png = imageio::EncodePNG(photo(8192, 8192));
    if (!jpeg || !png) {
      std::fprintf(stderr, "cannot encode the inputs\n");
      return 1;
    }
    inputs[0].data = std::move(*jpeg);
    inputs[1].data = std::move(*png);
  }
  for (Input& in : inputs) {
    if (!base::WriteFileAtomic(in.file, in.data)) return 1;
    in.peakMiB = childPeakMiB(in.file, false);
    in.fileMiB = childPeakMiB(in.file, true);
    std::fprintf(stderr, "%s: %.1f MiB file\n", in.name.c_str(), in.data.size() / 1048576.0);
  }
  for (const Input& in : inputs) {
    benchmark::RegisterBenchmark(("thumb/" + in.name).c_str(), thumb, &in)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/" + in.name).c_str(), decode, &in)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("resize/" + in.name).c_str(), resize, &in)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
