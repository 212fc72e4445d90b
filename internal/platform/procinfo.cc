#include "platform/procinfo.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"

namespace platform {

namespace fs = std::filesystem;

std::string ProcessProgramName(int pid) {
  if (pid <= 0) return "";
  fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    const std::string deleted = " (deleted)";
    if (base::EndsWith(name, deleted)) name.resize(name.size() - deleted.size());
    return name;
  }
  auto cmdline = base::ReadFile(dir / "cmdline");
  if (!cmdline || cmdline->empty()) return "";
  std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  return fs::path(argv0).filename().string();
}

}  // namespace platform
