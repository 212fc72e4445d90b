// The panel's profile list: the shipped profiles.json with the per-user file
// laid over it, profile by profile. Unlike the core's loader it validates
// nothing, so the page can show and mend what the core would refuse.
#include <algorithm>

#include "app.h"
#include "base/files.h"
#include "base/log.h"
#include "config/paths.h"
#include "settings.h"

namespace gui {

void ReadFields(base::JsonReader& r, ProfileMem& v) {
  r.Field("vram_gb", v.VRAMGB);
  r.Field("ram_gb", v.RAMGB);
  r.Field("offload_to_cpu", v.OffloadToCPU);
  r.Field("vae_on_cpu", v.VAEOnCPU);
}

void ReadFields(base::JsonReader& r, Profile& v) {
  r.Field("id", v.ID);
  r.Field("name", v.Name);
  r.Field("backend", v.Backend);
  r.Field("build_flags", v.BuildFlags);
  r.Field("runtime_args", v.RuntimeArgs);
  r.Field("memory", v.Memory);
  r.Field("vae_tiling", v.VAETiling);
  r.Field("max_model_size_gb", v.MaxModelSizeGB);
  r.Field("preferred_quantization", v.PreferredQuantization);
  r.Field("threads", v.Threads);
}

void ReadFields(base::JsonReader& r, profilesFile& v) {
  r.Field("profiles", v.Profiles);
}

base::Json ToJSON(const ProfileMem& v) {
  base::Json j = base::Json::object();
  base::Put(j, "vram_gb", base::JsonFloat(v.VRAMGB));
  base::Put(j, "ram_gb", base::JsonFloat(v.RAMGB));
  base::Put(j, "offload_to_cpu", v.OffloadToCPU);
  base::Put(j, "vae_on_cpu", v.VAEOnCPU);
  return j;
}

base::Json ToJSON(const Profile& v) {
  using base::Put;
  base::Json j = base::Json::object();
  Put(j, "id", v.ID);
  Put(j, "name", v.Name);
  Put(j, "backend", v.Backend);
  Put(j, "build_flags", v.BuildFlags);
  Put(j, "runtime_args", v.RuntimeArgs);
  Put(j, "memory", ToJSON(v.Memory));
  Put(j, "vae_tiling", v.VAETiling);
  Put(j, "max_model_size_gb", base::JsonFloat(v.MaxModelSizeGB));
  Put(j, "preferred_quantization", v.PreferredQuantization);
  Put(j, "threads", v.Threads);
  return j;
}

base::Json ToJSON(const profilesFile& v) {
  base::Json list = base::Json::array();
  for (const Profile& p : v.Profiles)
    list.push_back(ToJSON(p));
  return base::Json{{"profiles", std::move(list)}};
}

namespace {

// putProfile replaces the first profile with the same id, whole and at its
// place, or appends the profile.
void putProfile(std::vector<Profile>& list, const Profile& p) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Profile& q) { return q.ID == p.ID; });
  if (it != list.end()) {
    *it = p;
  } else {
    list.push_back(p);
  }
}

}  // namespace

base::Result<profilesFile> App::loadProfiles() {
  auto shipped = base::ReadFile(configPath("profiles.json"));
  if (!shipped) return shipped.error();
  profilesFile cfg;
  if (auto st = base::DecodeRecord(std::string_view(*shipped), cfg, "profilesFile"); !st) return st.error();
  fs::path userPath = userProfilesPath();
  auto user = base::ReadFile(userPath);
  if (!user) return cfg;
  profilesFile mine;
  if (auto st = base::DecodeRecord(std::string_view(*user), mine, "profilesFile"); !st) {
    base::LogWarn("user profiles unreadable, shipped defaults apply",
                  {{"path", userPath.string()}, {"err", st.error().message()}});
    return cfg;
  }
  for (const Profile& p : mine.Profiles)
    putProfile(cfg.Profiles, p);
  return cfg;
}

base::Status App::writeProfiles(const base::FileLock& file, const profilesFile& cfg) {
  return writeUserFile(file.path(), ToJSON(cfg));
}

base::Result<std::vector<Profile>> App::ListProfiles() {
  auto cfg = loadProfiles();
  if (!cfg) return cfg.error();
  return std::move(cfg->Profiles);
}

base::Status App::SaveProfile(const Profile& p) {
  if (p.ID.empty()) return base::Error("Profile-ID darf nicht leer sein", base::ErrorKind::Invalid);
  base::FileLock lock(userProfilesPath());
  auto cfg = loadProfiles();
  if (!cfg) return cfg.error();
  putProfile(cfg->Profiles, p);
  return writeProfiles(lock, *cfg);
}

// A profile that the shipped file holds too leaves only the per-user file:
// the shipped version shows again at the next reading.
base::Status App::DeleteProfile(const std::string& id) {
  base::FileLock lock(userProfilesPath());
  auto cfg = loadProfiles();
  if (!cfg) return cfg.error();
  std::erase_if(cfg->Profiles, [&](const Profile& p) { return p.ID == id; });
  return writeProfiles(lock, *cfg);
}

}  // namespace gui
