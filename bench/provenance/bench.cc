// Times provenance marking of the files named on the command line beside a
// plain in-memory copy of each, the floor that marking is measured against.
//
//   velk_bench_provenance [--benchmark_...] FILE...
//
// For each FILE: mark/NAME marks the bytes held in memory, as the system
// marks what it hands out, and copy/NAME copies them once. compare.sh runs it
// beside exiftool and mkvpropedit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "provenance/provenance.h"
#include "version/version.h"

namespace {

namespace fs = std::filesystem;

const provenance::Info kInfo{"flux-schnell", version::Version, false};

std::string readFile(const fs::path& p) {
  return base::ReadFile(p).value_or("");
}

void markMemory(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    provenance::Marked m = provenance::Mark(data, kInfo);
    if (m.error) state.SkipWithError(m.error->message().c_str());
    benchmark::DoNotOptimize(m.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void copyMemory(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    std::string copy(data);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> flags = {argv[0]};
  std::vector<fs::path> files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--benchmark", 0) == 0 || a.rfind("--v", 0) == 0 || a == "--help") {
      flags.push_back(argv[i]);
    } else {
      files.emplace_back(a);
    }
  }
  int n = static_cast<int>(flags.size());
  benchmark::Initialize(&n, flags.data());
  if (files.empty()) {
    std::fprintf(stderr, "usage: velk_bench_provenance [--benchmark_...] FILE...\n");
    return 2;
  }
  // The data stay alive until the benchmarks have run.
  std::vector<std::string> contents;
  contents.reserve(files.size());
  for (const fs::path& f : files) {
    contents.push_back(readFile(f));
    if (contents.back().empty()) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    const std::string& data = contents.back();
    std::string name = f.filename().string();
    benchmark::RegisterBenchmark(("mark/" + name).c_str(), markMemory, data)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("copy/" + name).c_str(), copyMemory, data)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
