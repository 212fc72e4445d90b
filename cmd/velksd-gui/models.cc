// The model catalogue as the panel sees it: its own reading of models.json,
// the rows of the model list with the state of their files, the download
// plan (missing bytes, refusing repositories, free space) and the deletion of
// a model's files.
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "app.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/ffmpeg.h"
#include "config/paths.h"
#include "downloads.h"
#include "http/client.h"

namespace gui {
namespace {

// Serves both as the free-space reserve in GetDownloadPlan and as the unit that turns size_gb into
// bytes, so a size_gb of 10 is read as 10737418240 bytes.
constexpr int64_t kGiB = int64_t{1} << 30;

using member = std::string modelEntry::*;
// Pointers to members let one loop over kFileKeys read the name and the address of each component
// from any entry, as e.*k.file and e.*k.url. A new component needs a row in that table and its two
// keys in ReadFields.
struct fileKey {
  member file;
  member url;
};
// The component files in the order of the model list and of the downloads.
constexpr std::array<fileKey, 9> kFileKeys = {{
    {&modelEntry::FileName, &modelEntry::HFURL},
    {&modelEntry::VAEFile, &modelEntry::VAEURL},
    {&modelEntry::TAEFile, &modelEntry::TAEURL},
    {&modelEntry::AudioVAEFile, &modelEntry::AudioVAEURL},
    {&modelEntry::LLMFile, &modelEntry::LLMURL},
    {&modelEntry::ClipLFile, &modelEntry::ClipLURL},
    {&modelEntry::T5XXLFile, &modelEntry::T5XXLURL},
    {&modelEntry::TokenizerFile, &modelEntry::TokenizerURL},
    {&modelEntry::UpscaleFile, &modelEntry::UpscaleURL},
}};

// repositoryOf: the address before "/resolve/" (a file host's repository),
// else the whole address.
std::string repositoryOf(const std::string& address) {
  size_t i = address.find("/resolve/");
  return i != std::string::npos && i > 0 ? address.substr(0, i) : address;
}

// An empty list becomes null instead of [], so a reader of these records has to accept both null
// and an array.
base::Json listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? base::Json(nullptr) : base::Json(v);
}

base::Error notInCatalogue(const std::string& id) {
  return base::Errorf("Modell {} nicht in models.json", base::Quote(id));
}

// The pointer leads into cfg.Models and is valid only while cfg lives unchanged. IDs are compared
// exactly, case included, and of two entries with the same ID the first one wins.
const modelEntry* firstWithID(const modelsConfig& cfg, const std::string& id) {
  for (const modelEntry& e : cfg.Models) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

}  // namespace

// The file and the address of a component are read independently, so an entry can name a file
// without an address. requiredFiles still lists such a file, while requiredDownloads drops it.
void ReadFields(base::JsonReader& r, modelEntry& v) {
  r.Field("id", v.ID);
  r.Field("name", v.Name);
  r.Field("file_name", v.FileName);
  r.Field("hf_url", v.HFURL);
  r.Field("vae_file", v.VAEFile);
  r.Field("vae_url", v.VAEURL);
  r.Field("tae_file", v.TAEFile);
  r.Field("tae_url", v.TAEURL);
  r.Field("audio_vae_file", v.AudioVAEFile);
  r.Field("audio_vae_url", v.AudioVAEURL);
  r.Field("llm_file", v.LLMFile);
  r.Field("llm_url", v.LLMURL);
  r.Field("clip_l_file", v.ClipLFile);
  r.Field("clip_l_url", v.ClipLURL);
  r.Field("t5xxl_file", v.T5XXLFile);
  r.Field("t5xxl_url", v.T5XXLURL);
  r.Field("tokenizer_file", v.TokenizerFile);
  r.Field("tokenizer_url", v.TokenizerURL);
  r.Field("upscale_file", v.UpscaleFile);
  r.Field("upscale_url", v.UpscaleURL);
  r.Field("size_gb", v.SizeGB);
  r.Field("enabled", v.Enabled);
  r.Field("note", v.Note);
  r.Field("default_args", v.DefaultArgs);
  r.Field("layout", v.Layout);
  r.Field("edit", v.Edit);
  r.Field("max_pixels", v.MaxPixels);
  r.Field("video", v.Video);
  r.Field("license", v.License);
  r.Field("requires_token", v.RequiresToken);
}

void ReadFields(base::JsonReader& r, modelsConfig& v) {
  r.Field("models", v.Models);
}

// The order is that of kFileKeys and nothing is deduplicated: a name used by two components of the
// entry appears twice.
std::vector<std::string> requiredFiles(const modelEntry& e) {
  std::vector<std::string> out;
  for (const fileKey& k : kFileKeys) {
    if (!(e.*k.file).empty()) out.push_back(e.*k.file);
  }
  return out;
}

// The number of pairs returned here is also the divisor of the size estimate in missingBytes, so
// leaving out files without an address changes that estimate too.
std::vector<dlPair> requiredDownloads(const modelEntry& e) {
  std::vector<dlPair> out;
  for (const fileKey& k : kFileKeys) {
    if (!(e.*k.file).empty() && !(e.*k.url).empty()) out.push_back({e.*k.file, e.*k.url});
  }
  return out;
}

// Works out the search folders on each call. A loop over many files should fetch them once and use
// haveModelFileIn, as ListModels does.
bool haveModelFile(const fs::path& modelsDir, const std::string& fileName) {
  return haveModelFileIn(config::ModelSearchDirs(modelsDir), fileName);
}

// The file may lie in any of the search folders, not just the models folder. An empty file counts
// as missing.
bool haveModelFileIn(const std::vector<fs::path>& searchDirs, const std::string& fileName) {
  return downloader::AlreadyComplete(config::FindModelFileIn(searchDirs, fileName).string());
}

// Entries are skipped by ID, so a second entry with the same ID does not protect a file. Disabled
// entries do protect theirs, because Enabled is not looked at. Pass a non-empty name: an empty one
// would match any unset component.
bool fileShared(const std::vector<modelEntry>& entries, const std::string& ownID, const std::string& fileName) {
  for (const modelEntry& e : entries) {
    if (e.ID == ownID) continue;
    for (const fileKey& k : kFileKeys) {
      if (e.*k.file == fileName) return true;
    }
  }
  return false;
}

// Both kinds of slash are refused on every platform, so "sub/x.gguf" and "sub\x.gguf" fail alike.
// Callers must run this before they join the name to a folder.
base::Status checkFileName(const std::string& fileName) {
  // One plain name inside the models folder: a catalogue must not make the
  // panel write or delete anywhere else.
  if (!base::IsSafeRelative(fileName) || fileName.find_first_of("/\\") != std::string::npos || fileName == ".") {
    return base::KindErrorf(base::ErrorKind::Invalid, "ungueltiger Dateiname in models.json: {}",
                            base::Quote(fileName));
  }
  return base::Ok();
}

// 401 and 403 share one text, which points the user to the repository page through repositoryOf,
// not to the file. 404 shows the full file address, since the catalogue entry is what has to be
// corrected. Other codes, 304 included, end in the short last message.
base::Error downloadHTTPError(int status, const std::string& address) {
  if (status == 401 || status == 403) {
    return base::Errorf(
        "Zugriff verweigert (HTTP {}). Dieses Repo verlangt eine Zustimmung zu seinen Lizenzbedingungen und einen "
        "Zugangstoken.\n\n1. {} im Browser oeffnen und die Bedingungen annehmen\n2. Unter "
        "huggingface.co/settings/tokens einen Token erzeugen\n3. Ihn in Einstellungen -> HuggingFace Token eintragen "
        "und speichern\n\nDanach den Download erneut starten.",
        status, repositoryOf(address));
  }
  if (status == 404) {
    return base::Errorf(
        "Datei nicht gefunden (HTTP 404): {}\n\nWahrscheinlich wurde sie im Repo verschoben oder umbenannt. Das ist "
        "ein Fehler in models.json, kein Problem auf Ihrer Seite.",
        address);
  }
  return base::Errorf("HTTP {} von {}", status, address);
}

// Null stands for an empty files, haveFiles, missingFiles or defaultArgs list, and for a video or
// license record that the catalogue entry lacks.
base::Json ToJSON(const ModelInfo& m) {
  using base::Put;
  base::Json j = base::Json::object();
  Put(j, "id", m.id);
  Put(j, "name", m.name);
  Put(j, "sizeGB", base::JsonFloat(m.sizeGB));
  Put(j, "files", listOrNull(m.files));
  Put(j, "haveFiles", listOrNull(m.haveFiles));
  Put(j, "missingFiles", listOrNull(m.missingFiles));
  Put(j, "downloaded", m.downloaded);
  Put(j, "enabled", m.enabled);
  Put(j, "note", m.note);
  Put(j, "downloading", m.downloading);
  Put(j, "downloadedBytes", m.downloadedBytes);
  Put(j, "totalBytes", m.totalBytes);
  Put(j, "requiresToken", m.requiresToken);
  Put(j, "defaultArgs", listOrNull(m.defaultArgs));
  Put(j, "layout", m.layout);
  Put(j, "edit", m.edit);
  Put(j, "maxPixels", m.maxPixels);
  Put(j, "video", m.video ? config::ToJSON(*m.video) : base::Json(nullptr));
  Put(j, "sound", m.sound);
  Put(j, "soundReady", m.soundReady);
  Put(j, "license", m.license ? config::ToJSON(*m.license) : base::Json(nullptr));
  Put(j, "tuning", config::ToJSON(m.tuning));
  Put(j, "tuningDefault", config::ToJSON(m.tuningDefault));
  return j;
}

base::Json ToJSON(const DownloadPlan& p) {
  base::Json j = base::Json::object();
  base::Put(j, "modelId", p.modelId);
  base::Put(j, "name", p.name);
  base::Put(j, "missingBytes", p.missingBytes);
  base::Put(j, "freeBytes", p.freeBytes);
  base::Put(j, "enough", p.enough);
  base::Put(j, "modelsDir", p.modelsDir);
  base::Put(j, "blocked", listOrNull(p.blocked));
  return j;
}

// ---- reading the catalogue

base::Result<modelsConfig> App::readModelsConfig() const {
  const fs::path path = configPath("models.json");
  // Taken before the read, so that it can be compared with a second stamp afterwards. Without a
  // stamp the cache is neither asked nor filled, and the file is simply parsed again.
  const std::optional<base::FileStamp> stamp = base::SettledStamp(path);
  if (stamp) {
    base::MutexLock lock(&catalogueMu_);
    // Path and stamp must both match. The catalogue is copied out while the lock is held; reading
    // and parsing below run without it, so two callers may parse at the same time without blocking
    // each other.
    if (catalogue_ && catalogue_->path == path && catalogue_->stamp == *stamp) return catalogue_->cfg;
  }
  auto data = base::ReadFile(path);
  if (!data) return data.error();
  modelsConfig cfg;
  // A failed read or decode returns before the cache is touched. An older cached catalogue stays,
  // but it is served only if its stamp matches the file again.
  if (auto st = base::DecodeRecord(std::string_view(*data), cfg, "modelsConfig"); !st) return st.error();
  // Kept only when the file did not change while it was read.
  if (stamp && base::SettledStamp(path) == stamp) {
    // If the file was rewritten between the two stamps, cfg may hold the old content under the new
    // stamp. It is then returned for this call but not kept.
    base::MutexLock lock(&catalogueMu_);
    catalogue_ = catalogueCache{path, *stamp, cfg};
  }
  return cfg;
}

// Returns a copy, because the configuration it was found in ends with this function.
base::Result<modelEntry> App::findModelEntry(const std::string& modelID) const {
  auto cfg = readModelsConfig();
  if (!cfg) return cfg.error();
  const modelEntry* e = firstWithID(*cfg, modelID);
  if (e == nullptr) return notInCatalogue(modelID);
  return *e;
}

// An empty list means that all files are there. An unknown ID or an unreadable catalogue is an
// error, never an empty list.
base::Result<std::vector<std::string>> App::missingFilesFor(const std::string& modelID) const {
  auto e = findModelEntry(modelID);
  if (!e) return e.error();
  std::vector<std::string> missing;
  for (const std::string& f : requiredFiles(*e)) {
    if (!haveModelFile(modelsDir(), f)) missing.push_back(f);
  }
  return missing;
}

base::Result<std::vector<ModelInfo>> App::ListModels() {
  auto cfg = readModelsConfig();
  if (!cfg) return cfg.error();
  // Tunings, search folders and the muted model are fetched once before the loop, so all rows of
  // one list rest on the same state and the folders are not worked out per file.
  const TuningInfo tunings = tuningInfo();
  const std::vector<fs::path> search = config::ModelSearchDirs(modelsDir());
  const std::string muted = mutedModel();
  std::optional<bool> ffmpeg;  // asked once, and only when a model has sound

  std::vector<ModelInfo> rows;
  rows.reserve(cfg->Models.size());
  for (const modelEntry& e : cfg->Models) {
    ModelInfo m;
    m.id = e.ID;
    m.name = e.Name;
    m.sizeGB = e.SizeGB;
    m.files = requiredFiles(e);
    for (const std::string& f : m.files)
      (haveModelFileIn(search, f) ? m.haveFiles : m.missingFiles).push_back(f);
    // Also true for an entry that names no files at all, since nothing can be missing then.
    m.downloaded = m.missingFiles.empty();
    m.enabled = e.Enabled;
    m.note = e.Note;
    // A value exists only while a download of this model is known; its pair is bytes done, then
    // bytes in total. Otherwise the three fields keep their initial values.
    if (auto p = downloads_->Progress(e.ID)) {
      m.downloading = true;
      m.downloadedBytes = p->first;
      m.totalBytes = p->second;
    }
    m.requiresToken = e.RequiresToken;
    m.defaultArgs = e.DefaultArgs;
    m.layout = e.Layout;
    m.edit = e.Edit;
    m.maxPixels = e.MaxPixels;
    m.video = e.Video;
    m.sound = !e.AudioVAEFile.empty();
    if (m.sound) {
      if (!ffmpeg) ffmpeg = !config::FindFFmpeg().empty();
      m.soundReady = *ffmpeg && muted != e.ID;
    }
    m.license = e.License;
    m.tuning = tunings.Saved(e.ID);
    // The default depends on the entry's own arguments: with "--vae-tiling" among them, vae_tiling
    // is "on".
    m.tuningDefault = tunings.DefaultFor(e.DefaultArgs);
    rows.push_back(std::move(m));
  }
  return rows;
}

// ---- the download plan

std::string App::hfToken() {
  // The environment wins over the saved setting. A variable that is set but empty counts as unset
  // and falls through to the settings.
  if (const char* env = std::getenv("HF_TOKEN"); env != nullptr && env[0] != '\0') return env;
  auto s = GetSettings();
  // Unreadable settings do not stop a plan: the empty token makes modelFileRequest leave out the
  // Authorization header, and public files can still be asked for.
  if (!s) {
    base::LogWarn("settings unreadable, no HF token available", {{"err", s.error().message()}});
    return "";
  }
  return s->HFToken;
}

http::Request App::modelFileRequest(const std::string& method, const std::string& address, const std::string& token) {
  http::Request req;
  req.Method = method;
  req.URL = address;
  if (!token.empty()) req.Header.Add("Authorization", "Bearer " + token);
  // The token goes to the first host and its subdomains, and only over https.
  req.AuthorizationHTTPSOnly = true;
  req.ConnectTimeout = dlOptions_.Transfer.ConnectTimeout;
  req.Resolve = dlOptions_.Transfer.Resolve;
  return req;
}

App::probe App::remoteSize(std::stop_token stop, Deadline deadline, const std::string& address,
                           const std::string& token) {
  // The deadline is a fixed point in time shared by all probes of a plan, so each one gets only
  // what the earlier ones left. Once it has passed, the size is unknown and no request is sent.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return {};
  http::Request req = modelFileRequest("HEAD", address, token);
  req.Timeout = left;
  auto resp = http::Do(req, std::move(stop));
  if (!resp) return {};
  // A usable size needs a status below 400 and a positive length. A 404, or an answer without a
  // length, gives {0, false}; a 403 gives {0, true}.
  if (resp->Status < 400 && resp->ContentLength() > 0) return {resp->ContentLength(), false};
  return {0, resp->Status == 401 || resp->Status == 403};
}

App::sizeSum App::missingBytes(std::stop_token stop, Deadline deadline, const modelEntry& e) {
  const std::vector<dlPair> pairs = requiredDownloads(e);
  std::optional<std::string> token;  // read once, and only when a probe is due
  sizeSum sum;
  int unknown = 0;
  for (const dlPair& p : pairs) {
    if (haveModelFile(modelsDir(), p.file)) continue;
    // Delayed until a file is really missing, so a complete model needs neither the settings nor
    // the network.
    if (!token) token = hfToken();
    probe size = remoteSize(stop, deadline, p.url, *token);
    if (size.bytes > 0) {
      sum.bytes += size.bytes;
    } else {
      unknown++;
    }
    if (size.refused) {
      std::string repo = repositoryOf(p.url);
      // Each repository is listed once, in the order first met, even if several of its files are
      // refused. A refused file has been counted as unknown above as well, so its size still
      // enters the estimate.
      if (std::find(sum.blocked.begin(), sum.blocked.end(), repo) == sum.blocked.end()) sum.blocked.push_back(repo);
    }
  }
  // An unknown size counts as its share of the catalogue's size.
  if (unknown > 0) {
    // The divisor counts all files with an address, present ones included. With size_gb 10 and 3
    // unknown sizes out of 6, this adds 10 GiB * 3 / 6 = 5368709120 bytes. It cannot be zero here,
    // because unknown > 0 needs at least one pair.
    sum.bytes += static_cast<int64_t>(
        std::trunc(static_cast<double>(kGiB) * e.SizeGB * unknown / static_cast<double>(pairs.size())));
  }
  return sum;
}

base::Result<DownloadPlan> App::GetDownloadPlan(const std::string& modelID) {
  auto e = findModelEntry(modelID);
  if (!e) return e.error();
  DownloadPlan plan;
  plan.modelId = modelID;
  plan.name = e->Name;
  plan.modelsDir = modelsDir().string();
  // The limit covers the whole plan, not each file: one deadline is computed here and handed to
  // every probe.
  sizeSum sum = missingBytes(downloads_->Closing(), std::chrono::steady_clock::now() + dlOptions_.PlanLimit, *e);
  plan.missingBytes = sum.bytes;
  plan.blocked = std::move(sum.blocked);
  if (auto free = dlOptions_.FreeBytes(plan.modelsDir)) {
    plan.freeBytes = *free;
    // One GiB must stay free beyond the download: 4096 missing bytes need 1073745920 free. The
    // reserve applies even when nothing is missing.
    plan.enough = *free >= plan.missingBytes + kGiB;
  } else {
    plan.enough = true;  // unknown free space blocks nothing
  }
  return plan;
}

// ---- deleting

base::Status App::DeleteModelFiles(const std::string& modelID) {
  // The whole catalogue is needed, not just the one entry, because fileShared looks through the
  // other models. e points into cfg, which must therefore live to the end.
  auto cfg = readModelsConfig();
  if (!cfg) return cfg.error();
  const modelEntry* e = firstWithID(*cfg, modelID);
  if (e == nullptr) return base::Errorf("Modell {} nicht gefunden", base::Quote(modelID));
  const std::vector<std::string> files = requiredFiles(*e);
  for (const std::string& f : files) {
    // All names are checked before the first unlink, so one bad name leaves every file in place.
    if (auto st = checkFileName(f); !st) return st;
  }
  for (const std::string& f : files) {
    // A shared file is kept without a message, and the call still succeeds.
    if (fileShared(cfg->Models, modelID, f)) continue;
    // Only the models folder is touched. A copy in another search folder stays, and ListModels
    // goes on reporting that file as present.
    fs::path p = modelsDir() / f;
    // A file that is already gone is no error. That makes a repeated deletion succeed and covers a
    // name that the entry lists twice.
    if (unlink(p.c_str()) != 0 && errno != ENOENT) {
      // Saved first, because building the message may change errno. Files removed before the
      // failure stay removed, and no event is sent.
      int err = errno;
      return base::Errorf("{} konnte nicht geloescht werden: remove {}: {}", f, p.string(), base::ErrnoText(err));
    }
  }
  // Reached only when the loop ran to its end, and sent even if each file was already gone or
  // shared.
  emit("models:changed", base::Json{{"reason", "delete"}, {"id", modelID}});
  return base::Ok();
}

}  // namespace gui
