// Stand-in for pkexec: records each run and, as scripted, runs the command
// (as the calling user: the test has no one to ask for a password), declines
// as a user who dismissed the dialog does, or fails. Knobs FAKE_PKEXEC_* in
// README.md.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "fake_common.h"

int main(int argc, char** argv) {
  if (auto record = fake::Env("FAKE_PKEXEC_RECORD"); record && !record->empty()) {
    base::Json line = base::Json::object();
    line["argv"] = std::vector<std::string>(argv + 1, argv + argc);
    fake::AppendLine(*record, base::WriteJSON(line) + "\n");
  }
  std::string mode = fake::Env("FAKE_PKEXEC").value_or("run");
  if (mode == "decline") {
    fake::Err("Error executing command as another user: Request dismissed\n");
    return 126;
  }
  if (mode == "deny") {
    fake::Err(
        "Error executing command as another user: Not authorized\n\n"
        "This incident has been reported.\n");
    return 127;
  }
  if (mode == "ignore") return 0;  // reports success and does nothing
  if (argc < 2) {
    fake::Err("pkexec: no program given\n");
    return 127;
  }
  std::vector<char*> args(argv + 1, argv + argc);
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  fake::Err(std::string("Cannot run program ") + args[0] + ": No such file or directory\n");
  return 127;
}
