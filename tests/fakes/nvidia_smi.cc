// Stand-in for nvidia-smi: answers the memory query of the hardware
// detection in the tool's own CSV format. Knobs FAKE_NVSMI_* in README.md.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fake_common.h"

namespace {

[[noreturn]] void badArgs() {
  fake::Out("Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\n");
  std::exit(2);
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
    } else {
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
    if (f != "memory.total") {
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
  std::string out;
  if (header) {
    std::vector<std::string> names;
    for (auto& f : fields)
      names.push_back(units ? f + " [MiB]" : f);
    out += base::Join(names, ", ") + "\n";
  }
  for (size_t g = 0; g < gpus.size(); g++) {
    if (only >= 0 && static_cast<size_t>(only) != g) continue;
    std::vector<std::string> values;
    for (size_t k = 0; k < fields.size(); k++) {
      values.push_back(gpus[g] + (units ? " MiB" : ""));
    }
    out += base::Join(values, ", ") + "\n";
  }
  fake::Out(out);
  return 0;
}
