#include "config/ffmpeg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/mutex.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace config {
namespace {

base::Mutex ffmpegMu;
// Paths found usable, for the life of the process; an unusable path is not
// remembered and is probed again next time.
std::set<std::string>& ffmpegOK() REQUIRES(ffmpegMu) {
  static std::set<std::string> ok;
  return ok;
}

// subdirs lists the folders inside dir (symbolic links followed) by name.
std::vector<fs::path> subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

fs::path FFmpegDir() {
  return UserDataDir() / "ffmpeg";
}

std::vector<fs::path> ffmpegIn(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> out = {folder / name, folder / "bin" / name};
  std::vector<fs::path> level1 = subdirs(folder);
  for (const fs::path& sub : level1) {
    if (base::Exists(sub / "bin" / name)) out.push_back(sub / "bin" / name);
  }
  for (const fs::path& sub : level1) {
    for (const fs::path& sub2 : subdirs(sub)) {
      if (base::Exists(sub2 / "bin" / name)) out.push_back(sub2 / "bin" / name);
    }
  }
  return out;
}

bool ffmpegUsable(const fs::path& path, std::chrono::milliseconds probeLimit) {
  // Held for the whole probe: a concurrent discovery waits and then finds a
  // positive result in the cache instead of probing again.
  base::MutexLock lock(&ffmpegMu);
  if (ffmpegOK().count(path.string()) > 0) return true;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  platform::RunOptions opt;
  opt.argv = {path.string(), "-hide_banner", "-encoders"};
  opt.limit = probeLimit;
  auto run = platform::RunCaptured(opt);
  if (!run || !run->Success()) return false;
  const std::string& out = run->output;
  if (out.find("libopus") == std::string::npos || out.find("libvpx-vp9") == std::string::npos) return false;
  ffmpegOK().insert(path.string());
  return true;
}

std::string FindFFmpeg(std::chrono::milliseconds probeLimit) {
  std::string name = platform::ExeName("ffmpeg");
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("SD_FFMPEG_PATH")) candidates.emplace_back(env);
  for (const fs::path& p : ffmpegIn(FFmpegDir(), name))
    candidates.push_back(p.string());
  if (auto exe = platform::ExecutablePath()) candidates.push_back((exe->parent_path() / name).string());
  if (auto found = platform::LookPath(name)) candidates.push_back(found->string());
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(c, ec);
    if (ec) continue;
    abs = cleanPath(abs.string());
    if (ffmpegUsable(abs, probeLimit)) return abs.string();
  }
  return "";
}

}  // namespace config
