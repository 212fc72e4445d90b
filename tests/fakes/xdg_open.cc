// Stand-in for xdg-open: checks its command line the way the real script does
// and records each run, so tests see exactly what would have been opened.
// Knobs FAKE_XDG_OPEN_* in README.md.
#include <string>
#include <vector>

#include "base/json.h"
#include "fake_common.h"

namespace {

int usageError(const std::string& message) {
  fake::Err("xdg-open: " + message + "\nTry 'xdg-open --help' for more information.\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto record = fake::Env("FAKE_XDG_OPEN_RECORD"); record && !record->empty()) {
    base::Json line = base::Json::object();
    line["argv"] = std::vector<std::string>(argv + 1, argv + argc);
    fake::AppendLine(*record, base::WriteJSON(line) + "\n");
  }
  std::string target;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "--manual" || a == "--version") {
      fake::Out("xdg-open 1.1.3\n");
      return 0;
    }
    if (!a.empty() && a[0] == '-') return usageError("unexpected option '" + a + "'");
    if (!target.empty()) return usageError("unexpected argument '" + a + "'");
    target = a;
  }
  if (target.empty()) return usageError("file or URL argument missing");
  return static_cast<int>(fake::EnvInt("FAKE_XDG_OPEN_FAIL", 0));
}
