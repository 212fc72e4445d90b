/*
 * Finds the install folder, derives the places for models, output, settings, logs and the PID
 * file, and hands folders, legal texts and web addresses to the desktop. The search builds an
 * ordered candidate list, takes the first folder holding config/models.json and otherwise falls
 * back without checking the disk. The App methods build on installDir_ and dataDir_, so the
 * folders must be resolved first: with dataDir_ empty, the models path would be the relative
 * "models".
 */
#include <fmt/format.h>

#include <algorithm>

#include "app.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/ffmpeg.h"
#include "config/paths.h"
#include "config/tuning.h"
#include "platform/desktop.h"
#include "platform/folders.h"
#include "version/version.h"

namespace gui {
namespace {

constexpr int kAncestors = 5;  // a start folder and four of its ancestors

// The start folder counts as the first of the five, so /a/b gives /a/b, /a and / and then ends
// early.
void addWithAncestors(std::vector<fs::path>& out, fs::path dir) {
  for (int i = 0; i < kAncestors; i++) {
    out.push_back(dir);
    fs::path parent = dir.parent_path();
    // The root is its own parent and would be pushed again until the count ran out; a relative
    // name such as "w" has an empty parent.
    if (parent == dir || parent.empty()) return;
    dir = parent;
  }
}

bool holdsMarker(const fs::path& dir) {
  return base::Exists(dir / "config" / "models.json");
}

base::Status openInFileManager(const fs::path& path) {
  return platform::OpenInFileManager(path);
}

}  // namespace

// The program's candidates precede those of the working folder, so an install around the program
// wins over one the user happens to stand in. Duplicates stay in the list, as the first match
// decides.
std::vector<fs::path> installCandidates(const std::optional<fs::path>& exe, const std::optional<fs::path>& wd) {
  std::vector<fs::path> out;
  if (exe) {
    fs::path dir = exe->parent_path();
    // Both folder names must match; the ordinary walk follows in either case.
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
      out.push_back(dir.parent_path() / "Resources");
    }
    addWithAncestors(out, dir);
  }
  if (wd) addWithAncestors(out, *wd);
  return out;
}

// Prefers the working folder, the reverse of the search order, and returns it even if it does not
// exist.
fs::path installFallback(const std::optional<fs::path>& exe, const std::optional<fs::path>& wd) {
  if (wd) return *wd;
  // A program in bin of the install folder still finds its way home.
  if (exe) return exe->parent_path().parent_path();
  return ".";
}

fs::path resolveInstallDir(const std::optional<fs::path>& exe, const std::optional<fs::path>& wd) {
  for (const fs::path& c : installCandidates(exe, wd)) {
    if (holdsMarker(c)) return c;
  }
  return installFallback(exe, wd);
}

fs::path resolveInstallDir() {
  return resolveInstallDir(platform::ExecutablePath(), platform::WorkingDir());
}

base::Json ToJSON(const Paths& p) {
  base::Json j = base::Json::object();
  j["install"] = p.install;
  j["models"] = p.models;
  j["output"] = p.output;
  j["requests"] = p.requests;
  j["settings"] = p.settings;
  j["logs"] = p.logs;
  j["ffmpegDir"] = p.ffmpegDir;
  j["ffmpeg"] = p.ffmpeg;
  j["os"] = p.os;
  return j;
}

fs::path App::modelsDir() const {
  return dataDir_ / "models";
}
fs::path App::outputDir() const {
  return dataDir_ / "output";
}
fs::path App::requestsDir() const {
  return outputDir() / "api";
}
// While dataDir_ is empty, the config library derives the path from the install folder.
fs::path App::userSettingsPath() const {
  return dataDir_.empty() ? config::UserSettingsPath(installDir_) : dataDir_ / "settings.json";
}
fs::path App::userProfilesPath() const {
  return dataDir_.empty() ? config::UserProfilesPath(installDir_) : dataDir_ / "profiles.json";
}
fs::path App::tuningPath() const {
  return dataDir_.empty() ? config::TuningPath(installDir_) : dataDir_ / "tuning.json";
}
// Where velksd-server writes its logs and PID file; its own fallback without
// a per-user cache folder is its working folder, which the panel makes the
// install folder.
fs::path App::logsDir() const {
  if (auto cache = platform::UserCacheDir()) return *cache / "VelkSd" / "logs";
  return dataDir_ / "logs";
}
fs::path App::serverPIDPath() const {
  if (auto cache = platform::UserCacheDir()) return *cache / "VelkSd" / ".velksd-server.pid";
  return installDir_ / ".velksd-server.pid";
}

std::string App::Version() {
  return version::Version;
}

Paths App::GetPaths() {
  Paths p;
  p.install = installDir_.string();
  p.models = modelsDir().string();
  p.output = outputDir().string();
  p.requests = requestsDir().string();
  p.settings = userSettingsPath().string();
  p.logs = logsDir().string();
  p.ffmpegDir = config::FFmpegDir().string();
  p.ffmpeg = config::FindFFmpeg();
  p.os = "linux";
  return p;
}

// Creates the folder first, so that one nothing has been written to yet can be opened.
base::Status App::OpenPath(const std::string& path) {
  if (path.empty()) return base::Error("kein Pfad angegeben", base::ErrorKind::Invalid);
  if (auto st = base::MkdirAll(path, fs::perms(0755)); !st) return base::Wrap(st.error(), "{}", path);
  return openInFileManager(path);
}

// The kind is only compared with the entries of kLegalFiles and never becomes part of a path. The
// copy in the install folder wins over the one in doc/legal.
base::Status App::OpenLegal(const std::string& kind) {
  auto it = std::find_if(kLegalFiles.begin(), kLegalFiles.end(), [&](const LegalFile& f) { return f.kind == kind; });
  if (it == kLegalFiles.end()) return base::Errorf("unbekannter Text: {}", base::Quote(kind));
  for (const fs::path& candidate :
       {installDir_ / it->inInstall, installDir_ / "doc" / "legal" / fs::path(it->inDocLegal)}) {
    if (base::Exists(candidate)) return openInFileManager(candidate);
  }
  return base::Errorf("{} fehlt in {}", it->inInstall, installDir_.string());
}

base::Status App::OpenURL(const std::string& address) {
  // Eight is the length of the prefix, so the bare prefix passes. The comparison is case-sensitive
  // and trims nothing.
  if (address.size() < 8 || !base::StartsWith(address, "https://")) {
    return base::Errorf("nur https erlaubt: {}", base::Quote(address));
  }
  // Handed over and forgotten: what the browser makes of it is not ours to
  // report.
  if (auto st = platform::OpenInBrowser(address); !st) {
    base::LogWarn("browser not started", {{"err", st.error().message()}});
  }
  return base::Ok();
}

// Uses an App of its own with only the folders resolved, without ServiceStartup.
std::string PathLines() {
  App app;
  app.resolveFolders();
  Paths p = app.GetPaths();
  auto exe = platform::ExecutablePath();
  auto line = [](std::string_view label, const std::string& value, std::string_view note = {}) {
    // Labels are padded to 13 columns to line the values up: "models:" has 7 characters and gets 6
    // spaces.
    return fmt::format("{:<13}{}{}\n", label, value, note);
  };
  return line("executable:", exe ? exe->string() : "") +
         line("install:", p.install, "   (Konfiguration und Programme, schreibgeschuetzt)") +
         line("models:", p.models) + line("output:", p.output) +
         line("settings:", p.settings, "   (Nutzerfassung; die ausgelieferte liegt unter install/config)");
}

}  // namespace gui
