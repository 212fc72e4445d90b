/*
 * Loads the catalogue, settings and profiles into one Manager and answers lookups from that loaded
 * state. Download resolves an id and walks the model's components in role order, fetching what the
 * models folder lacks and stopping at the first error. The licence gate sits inside that walk, so
 * a model whose files are all in place needs no consent. Errors gain context on the way up, which
 * lets the caller name the failing component.
 */
#include "modelmanager/manager.h"

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "config/detect.h"
#include "config/paths.h"
#include "downloader/downloader.h"

namespace modelmanager {

namespace fs = std::filesystem;

base::Error NewLicenseError(const config::Model& m) {
  auto detail = std::make_shared<LicenseError>();
  detail->Model = m.ID;
  detail->License = m.License_.value_or(config::License{});
  std::string msg = m.ID + " requires accepting the " + detail->License.Name;
  return base::Error(std::move(msg), base::ErrorKind::Generic, std::move(detail));
}

// The file name alone decides whether a row is kept. An address without a file name is dropped,
// while a file name without an address stays and fails once it has to be fetched. The table's
// order is also the order of downloads and of the status listing.
std::vector<component> componentsOf(const config::Model& m) {
  const component all[] = {
      {m.FileName, m.HFUrl, "diffusion model"},
      {m.VAEFile, m.VAEUrl, "VAE"},
      {m.TAEFile, m.TAEUrl, "TAE"},
      {m.AudioVAEFile, m.AudioVAEUrl, "audio VAE"},
      {m.LLMFile, m.LLMUrl, "LLM"},
      {m.ClipLFile, m.ClipLUrl, "CLIP-L text encoder"},
      {m.T5XXLFile, m.T5XXLUrl, "T5-XXL text encoder"},
      {m.LLMVisionFile, m.LLMVisionUrl, "LLM vision projection"},
      {m.TokenizerFile, m.TokenizerUrl, "tokenizer"},
      {m.UpscaleModelFile, m.UpscaleModelUrl, "ESRGAN upscaler"},
  };
  std::vector<component> out;
  for (const component& c : all) {
    if (!c.fileName.empty()) out.push_back(c);
  }
  return out;
}

base::Result<Manager> Manager::New(const std::string& cfgPath, const std::string& settingsPath,
                                   const std::string& profilesPath) {
  auto cfg = config::LoadModels(cfgPath);
  if (!cfg) return base::Wrap(cfg.error(), "modelmanager");
  auto settings = config::LoadSettings(settingsPath);
  if (!settings) return base::Wrap(settings.error(), "modelmanager");
  auto profiles = config::LoadProfiles(profilesPath);
  if (!profiles) return base::Wrap(profiles.error(), "modelmanager");
  std::string active = settings->ActiveProfile.empty() ? "cpu-only" : settings->ActiveProfile;
  auto found = config::FindProfile(*profiles, active);
  if (!found) return base::Wrap(found.error(), "modelmanager");

  Manager m;
  // The index must be taken before profiles is moved from below, because it is the distance from
  // that vector's first entry. A pointer to the third profile gives 2.
  m.profile_ = static_cast<size_t>(*found - profiles->Profiles.data());
  m.cfg_ = std::move(*cfg);
  m.settings_ = std::move(*settings);
  m.profiles_ = std::move(*profiles);
  m.cfgPath_ = cfgPath;
  return m;
}

base::Result<const config::Model*> Manager::Find(const std::string& id) const {
  return findAny(id);
}

// Ids are compared exactly, and with duplicate ids the first entry wins. The pointer refers into
// cfg_, so it must not outlive the catalogue held there.
base::Result<const config::Model*> Manager::findAny(const std::string& id) const {
  for (const config::Model& m : cfg_.Models) {
    if (m.ID == id) return &m;
  }
  return base::KindErrorf(base::ErrorKind::NotFound, "model {} not found in config", base::Quote(id));
}

base::Status Manager::Download(const std::string& id) {
  auto m = findAny(id);
  if (!m) return m.error();
  return downloadComponents(**m);
}

base::Status Manager::CheckFileNames(const config::Model& m) const {
  for (const component& c : componentsOf(m)) {
    if (auto joined = base::SafeJoin(settings_.ModelsDir, c.fileName); !joined) {
      return base::Wrap(joined.error(), "{} ({})", c.role, c.fileName);
    }
  }
  return base::Ok();
}

base::Status Manager::downloadComponents(const config::Model& m) {
  // Both values are read once per call: the whole walk uses one folder and one token, and a change
  // made through Settings() counts from the next call.
  const std::string dir = settings_.ModelsDir;
  const std::string token = settings_.HFToken;
  for (const component& c : componentsOf(m)) {
    // A catalogue name must stay inside the models folder; say so rather
    // than skip it as "found elsewhere".
    if (auto joined = base::SafeJoin(dir, c.fileName); !joined) {
      return base::Wrap(joined.error(), "downloading {} ({})", c.role, c.fileName);
    }
    // This is where a download would land. When the search answers with another path, the file is
    // skipped before the licence gate and the fetch.
    fs::path here = fs::path(dir) / c.fileName;
    if (config::FindModelFile(dir, c.fileName) != here) continue;  // lies in another search folder
    // An empty file counts as missing here too, so consent is asked before
    // it is fetched again.
    if (m.License_ && !acceptLicense_ && !downloader::AlreadyComplete(here.string())) return NewLicenseError(m);
    if (auto st = downloader::EnsureModelWithProgress(dir, c.fileName, c.url, token, *reporter_); !st) {
      return base::Wrap(st.error(), "downloading {} ({})", c.role, c.fileName);
    }
  }
  return base::Ok();
}

base::Status Manager::SetProfile(const std::string& id) {
  auto p = config::FindProfile(profiles_, id);
  if (!p) return p.error();
  profile_ = static_cast<size_t>(*p - profiles_.Profiles.data());
  return base::Ok();
}

// An empty detection result and an id that SetProfile refuses both give "", and neither changes
// profile_.
std::string Manager::SetProfileAuto(const std::string& engineDir) {
  std::string id = config::DetectProfile(profiles_.Profiles, engineDir);
  if (id.empty() || !SetProfile(id)) return "";
  return id;
}

std::vector<const config::Model*> Manager::All() const {
  std::vector<const config::Model*> out;
  for (const config::Model& m : cfg_.Models)
    out.push_back(&m);
  return out;
}

// Catalogue order is kept, and DownloadEnabled relies on it. The pointers refer into cfg_ and are
// not copies.
std::vector<const config::Model*> Manager::Enabled() const {
  std::vector<const config::Model*> out;
  for (const config::Model& m : cfg_.Models) {
    if (m.Enabled) out.push_back(&m);
  }
  return out;
}

}  // namespace modelmanager
