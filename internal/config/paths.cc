/*
 * Decides where the program reads and writes, and turns typed engine addresses and .env lines into
 * usable values. DataDir asks isManagedInstallDir first and probes with isWritable only when that
 * says no; UserDataDir is the fallback, and the settings and profile paths build on the outcome.
 * Folder comparisons go through cleanPath, which works on the text alone, so two names that meet
 * through a symlink count as different. Model lookup takes an ordered folder list whose front is
 * also the answer when nothing is found.
 */
#include "config/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/files.h"
#include "base/strings.h"
#include "config/settings.h"
#include "platform/folders.h"

namespace config {

// Works as a stack of parts: a ".." pops the last name. "/a/./b//../c/" gives "/a/c", and an empty
// path or "a/.." gives ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  for (const std::string& part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." can't be popped, so "../.." stays as it is; a rooted path drops a surplus ".."
      // because the root has no parent.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = (rooted ? "/" : "") + base::Join(out, "/");
  return s.empty() ? "." : s;
}

namespace {

// Folders named by the environment may be written in either separator style
// (the variables come from Windows); compare them in one style.
std::string cleanLower(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return base::ToLower(cleanPath(s));
}

}  // namespace

// Tests the path itself and then each parent, so a file deep inside a bundle counts too.
bool isInAppBundle(const std::string& path) {
  fs::path cur(cleanPath(path));
  while (true) {
    if (base::EndsWith(cur.string(), ".app")) return true;
    fs::path parent = cur.parent_path();
    // An absolute walk ends at the root, which is its own parent; a relative one runs out to an
    // empty path.
    if (parent == cur || parent.empty()) return false;
    cur = parent;
  }
}

bool isManagedInstallDir(const std::string& dir) {
  if (isInAppBundle(dir)) return true;
  std::string d = cleanLower(dir);
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    const char* v = std::getenv(name);
    // An empty value would clean to "." and then match a dir of ".".
    if (v == nullptr || *v == '\0') continue;
    std::string root = cleanLower(v);
    // The added slash keeps "c:/program files2" from matching the root "c:/program files".
    if (d == root || base::StartsWith(d, root + "/")) return true;
  }
  return false;
}

// Creates and removes a real file instead of reading permission bits, so read-only mounts are
// noticed too. A folder that doesn't exist gives false.
bool isWritable(const fs::path& dir) {
  std::random_device rd;
  for (int attempt = 0; attempt < 10; attempt++) {
    fs::path probe = dir / (".velksd-write-probe-" + std::to_string(rd()));
    // O_EXCL makes sure the probe is a new file, so the unlink below can't delete one that was
    // already there.
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(probe.c_str());
      return true;
    }
    // Only a name collision is worth another random number; with any other error a new name would
    // not help.
    if (errno != EEXIST) return false;
  }
  return false;
}

bool samePath(const std::string& a, const std::string& b) {
  return base::EqualFold(cleanPath(a), cleanPath(b));
}

fs::path UserDataDir() {
  if (auto c = platform::UserCacheDir()) return *c / "VelkSd";
  if (auto h = platform::HomeDir()) return *h / ".velksd";
  return fs::path("velksd-data");
}

fs::path DataDir(const fs::path& installDir) {
  if (isManagedInstallDir(installDir.string()) || !isWritable(installDir)) return UserDataDir();
  return installDir;
}

fs::path UserSettingsPath(const fs::path& installDir) {
  return DataDir(installDir) / "settings.json";
}
fs::path UserProfilesPath(const fs::path& installDir) {
  return DataDir(installDir) / "profiles.json";
}

// A bundle counts as not writable without a probe. Otherwise the working folder decides, as
// relative paths resolve against it; when it is unknown the settings stay as they are.
void RedirectWritablePaths(Settings& s) {
  bool redirect = false;
  auto exe = platform::ExecutablePath();
  if (exe && isInAppBundle(exe->string())) {
    redirect = true;
  } else {
    auto wd = platform::WorkingDir();
    if (!wd) return;
    redirect = !isWritable(*wd);
  }
  if (!redirect) return;
  auto move = [](std::string& dir, const char* fallback) {
    if (dir.empty() || fs::path(dir).is_absolute()) return;
    // Only the last part survives the move: "data/my-models" becomes my-models in the per-user
    // folder.
    std::string last = fs::path(cleanPath(dir)).filename().string();
    // "." or ".." would name the per-user folder itself or its parent.
    if (last.empty() || last == "." || last == "..") last = fallback;
    dir = (UserDataDir() / last).string();
  };
  move(s.ModelsDir, "models");
  move(s.OutputDir, "output");
}

std::vector<fs::path> ModelSearchDirs(const fs::path& modelsDir) {
  // modelsDir has to stay first: FindModelFileIn builds its answer for a missing file from the
  // front entry.
  std::vector<fs::path> dirs{modelsDir};
  if (auto exe = platform::ExecutablePath()) {
    // The models folder beside the program's own folder: /opt/app/bin/x gives /opt/app/models.
    fs::path installModels = exe->parent_path().parent_path() / "models";
    if (!samePath(installModels.string(), modelsDir.string())) dirs.push_back(installModels);
  }
  fs::path user = UserDataDir() / "models";
  bool seen = false;
  for (const fs::path& d : dirs)
    seen = seen || samePath(d.string(), user.string());
  if (!seen) dirs.push_back(user);
  return dirs;
}

fs::path FindModelFile(const fs::path& modelsDir, const std::string& fileName) {
  return FindModelFileIn(ModelSearchDirs(modelsDir), fileName);
}

fs::path FindModelFileIn(const std::vector<fs::path>& searchDirs, const std::string& fileName) {
  if (!base::IsSafeRelative(fileName) || searchDirs.empty()) return {};
  for (const fs::path& dir : searchDirs) {
    fs::path p = dir / fileName;
    // With the error code, a folder that can't be examined counts as a miss and the search goes
    // on; the other overload would throw.
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return searchDirs.front() / fileName;
}

fs::path LoraDir(const fs::path& modelsDir) {
  return modelsDir / "loras";
}

std::string NormalizeServerURL(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  if (base::StartsWith(t, "http://") || base::StartsWith(t, "https://")) return std::string(t);
  if (base::IsAllDigits(t)) return "http://localhost:" + std::string(t);
  return "http://" + std::string(t);
}

int ServerPortOf(std::string_view text) {
  std::string u = NormalizeServerURL(text);
  size_t colon = u.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string rest = u.substr(colon + 1);
  while (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  long long port = 0;
  if (!base::ParseInt64(rest, port) || port < 1 || port > 65535) return 0;
  return static_cast<int>(port);
}

base::Status LoadDotEnv(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Error("opening " + path.string() + ": " + base::ErrnoText(errno));
  }
  auto data = base::ReadFile(path);
  close(fd);
  if (!data) return base::Error("opening " + path.string() + ": " + data.error().message());
  constexpr size_t kMaxLine = 64 * 1024;
  size_t pos = 0;
  const std::string& text = *data;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return base::Error("reading " + path.string() + ": line too long");
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(base::TrimSpace(line.substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // Quotes are stripped from each end separately, however many there are and whether or not they
    // pair up.
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\''))
      value.remove_suffix(1);
    const char* existing = std::getenv(name.c_str());
    // A variable that already has a value wins over the file.
    if (!name.empty() && existing != nullptr && *existing != '\0') continue;
    if (name.empty() || name.find('=') != std::string::npos ||
        setenv(name.c_str(), std::string(value).c_str(), 1) != 0) {
      // Ends the load at this line; variables set from earlier lines stay set. A line without "="
      // is skipped above, but one that starts with "=" lands here.
      return base::Error("setting " + name + ": setenv: invalid argument");
    }
  }
  return base::Ok();
}

}  // namespace config
