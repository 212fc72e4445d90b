// Stand-in for nvidia-smi: answers the memory query of the hardware
// detection and the looping load query of the usage monitor in the tool's
// own CSV format. Knobs FAKE_NVSMI_* in README.md.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "fake_common.h"

namespace {

[[noreturn]] void badArgs() {
  fake::Out("Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\n");
  std::exit(2);
}

struct sample {
  std::string load;  // utilization.gpu
  std::string used;  // memory.used
};

// readSamples: FAKE_NVSMI_SAMPLES, one "load,used" pair per period, ";"
// apart; the last one repeats. Default: an idle GPU.
std::vector<sample> readSamples() {
  std::vector<sample> out;
  for (auto& s : base::Split(fake::Env("FAKE_NVSMI_SAMPLES").value_or("0,0"), ";")) {
    std::vector<std::string> v = base::Split(s, ",");
    if (v.size() != 2) continue;
    out.push_back({std::string(base::TrimSpace(v[0])), std::string(base::TrimSpace(v[1]))});
  }
  if (out.empty()) out.push_back({"0", "0"});
  return out;
}

// loopFlag reads the looping period: --loop-ms=N or -lms N in milliseconds,
// --loop=S or -l S in seconds; false when the argument is none of them.
template <typename Value>
bool loopFlag(Value& value, long long& ms) {
  const std::pair<const char*, long long> flags[] = {{"--loop-ms", 1}, {"-lms", 1}, {"--loop", 1000}, {"-l", 1000}};
  for (auto [name, scale] : flags) {
    if (auto v = value(name)) {
      if (!base::ParseInt64(*v, ms) || ms <= 0) badArgs();
      ms *= scale;
      return true;
    }
  }
  return false;
}

std::string unitOf(const std::string& field) {
  return field == "utilization.gpu" ? "%" : "MiB";
}

}  // namespace

int main(int argc, char** argv) {
  fake::CountRun("FAKE_NVSMI_COUNT_FILE", argc, argv);
  if (fake::Env("FAKE_NVSMI_FAIL")) {
    fake::Out(
        "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the "
        "latest NVIDIA driver is installed and running.\n\n");
    return static_cast<int>(fake::EnvInt("FAKE_NVSMI_FAIL", 9));
  }
  if (fake::EnvOn("FAKE_NVSMI_HANG")) {
    // A child that keeps standard output open: only killing the whole
    // process group ends the caller's read.
    if (::fork() == 0) {
      while (true)
        ::pause();
    }
    while (true)
      ::pause();
  }

  std::string query, format;
  long long only = -1;
  long long loopMs = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (base::StartsWith(a, name + "=")) return a.substr(name.size() + 1);
      if (a == name) {
        if (i + 1 >= argc) badArgs();
        return std::string(argv[++i]);
      }
      return std::nullopt;
    };
    if (auto v = value("--query-gpu")) {
      query = *v;
    } else if (auto v = value("--format")) {
      format = *v;
    } else if (auto v = value("--id")) {
      if (!base::ParseInt64(*v, only)) badArgs();
    } else if (auto v = value("-i")) {
      if (!base::ParseInt64(*v, only)) badArgs();
    } else if (!loopFlag(value, loopMs)) {
      badArgs();
    }
  }
  if (query.empty() || !base::StartsWith(format, "csv")) badArgs();
  bool header = true, units = true;
  for (auto& opt : base::Split(format, ",")) {
    if (opt == "noheader") header = false;
    if (opt == "nounits") units = false;
  }
  std::vector<std::string> fields = base::Split(query, ",");
  for (auto& f : fields) {
    if (f != "memory.total" && f != "memory.used" && f != "utilization.gpu") {
      fake::Err("fake nvidia-smi: the field \"" + f + "\" is not simulated\n");
      return 2;
    }
  }
  std::vector<std::string> gpus;
  for (auto& g : base::Split(fake::Env("FAKE_NVSMI_MEMORY").value_or("24576"), ";")) {
    if (!base::TrimSpace(g).empty()) gpus.emplace_back(base::TrimSpace(g));
  }
  if (gpus.empty() || only >= static_cast<long long>(gpus.size())) {
    fake::Out("No devices were found\n");
    return 6;
  }
  std::vector<sample> samples = readSamples();
  std::optional<std::string> sampleLog = fake::Env("FAKE_NVSMI_SAMPLE_LOG");
  std::string out;
  if (header) {
    std::vector<std::string> names;
    for (auto& f : fields)
      names.push_back(units ? f + " [" + unitOf(f) + "]" : f);
    out += base::Join(names, ", ") + "\n";
  }
  // Looping, the tool prints one block of lines per period until it is
  // ended by a signal.
  for (size_t round = 0;; round++) {
    const sample& now = samples[std::min(round, samples.size() - 1)];
    for (size_t g = 0; g < gpus.size(); g++) {
      if (only >= 0 && static_cast<size_t>(only) != g) continue;
      std::vector<std::string> values;
      for (auto& f : fields) {
        std::string v = f == "memory.total" ? gpus[g] : f == "memory.used" ? now.used : now.load;
        // Unavailable values ("[N/A]") carry no unit.
        if (units && base::IsAllDigits(v)) v += " " + unitOf(f);
        values.push_back(v);
      }
      out += base::Join(values, ", ") + "\n";
    }
    fake::Out(out);
    out.clear();
    if (sampleLog) fake::AppendLine(*sampleLog, std::to_string(round + 1) + "\n");
    if (loopMs == 0) return 0;
    fake::SleepMs(loopMs);
  }
}
