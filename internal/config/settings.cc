/*
 * Converts settings and profiles to and from JSON and loads each in layers. The shipped file must
 * be read and parsed, or the load fails; a per-user file that can't be read is passed over, and
 * one that doesn't parse is logged and ignored. userPathFor finds the per-user file by way of
 * DataDir. LoadSettings then applies the token sources and the folder redirect, while LoadProfiles
 * merges by id and validates the merged list. A key must be spelled alike in ReadFields and
 * ToJSON, or a saved value is lost on the next load.
 */
#include "config/settings.h"

#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/engine.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/secrets.h"

namespace config {

// LoadSettings runs this a second time over values already loaded, so the overlay relies on a key
// absent from the user file leaving its field alone.
void ReadFields(base::JsonReader& r, Settings& v) {
  r.Field("output_dir", v.OutputDir);
  r.Field("log_level", v.LogLevel);
  r.Field("models_dir", v.ModelsDir);
  r.Field("sd_binary_path", v.SDBinaryPath);
  r.Field("hf_token", v.HFToken);
  r.Field("active_profile", v.ActiveProfile);
  r.Field("default_mode", v.DefaultMode);
  r.Field("server_url", v.ServerURL);
  r.Field("show_all_models", v.ShowAllModels);
  r.Field("save_requests", v.SaveRequests);
  r.Field("record_lang", v.RecordLang);
}

void ReadFields(base::JsonReader& r, ProfileMemory& v) {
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

void ReadFields(base::JsonReader& r, ProfilesConfig& v) {
  r.Field("profiles", v.Profiles);
}

// The first four keys are written even when empty; the others appear only when set. The token is
// among them in plain text, so the result must not be logged.
base::Json ToJSON(const Settings& v) {
  using base::Put;
  using base::PutOmit;
  base::Json j = base::Json::object();
  Put(j, "output_dir", v.OutputDir);
  Put(j, "log_level", v.LogLevel);
  Put(j, "models_dir", v.ModelsDir);
  Put(j, "sd_binary_path", v.SDBinaryPath);
  PutOmit(j, "hf_token", v.HFToken);
  PutOmit(j, "active_profile", v.ActiveProfile);
  PutOmit(j, "default_mode", v.DefaultMode);
  PutOmit(j, "server_url", v.ServerURL);
  PutOmit(j, "show_all_models", v.ShowAllModels);
  PutOmit(j, "save_requests", v.SaveRequests);
  PutOmit(j, "record_lang", v.RecordLang);
  return j;
}

base::Json ToJSON(const ProfileMemory& v) {
  base::Json j = base::Json::object();
  base::PutOmitFloat(j, "vram_gb", v.VRAMGB);
  base::PutOmitFloat(j, "ram_gb", v.RAMGB);
  base::PutOmit(j, "offload_to_cpu", v.OffloadToCPU);
  base::PutOmit(j, "vae_on_cpu", v.VAEOnCPU);
  return j;
}

base::Json ToJSON(const Profile& v) {
  using base::Put;
  base::Json j = base::Json::object();
  Put(j, "id", v.ID);
  Put(j, "name", v.Name);
  Put(j, "backend", v.Backend);
  Put(j, "build_flags", v.BuildFlags);
  // An empty list leaves the key out, whereas build_flags is written even when empty.
  if (!v.RuntimeArgs.empty()) Put(j, "runtime_args", v.RuntimeArgs);
  Put(j, "memory", ToJSON(v.Memory));
  Put(j, "vae_tiling", v.VAETiling);
  Put(j, "max_model_size_gb", base::JsonFloat(v.MaxModelSizeGB));
  base::PutOmit(j, "preferred_quantization", v.PreferredQuantization);
  base::PutOmit(j, "threads", v.Threads);
  return j;
}

base::Json ToJSON(const ProfilesConfig& v) {
  base::Json list = base::Json::array();
  for (const Profile& p : v.Profiles)
    list.push_back(ToJSON(p));
  base::Json j = base::Json::object();
  base::Put(j, "profiles", list);
  return j;
}

namespace {

std::string userPathFor(const std::string& shippedPath, const char* fileName) {
  std::error_code ec;
  fs::path abs = fs::absolute(shippedPath, ec);
  if (ec) return "";
  // Cleaned before the parents are taken, so that app/bin/../config/settings.json yields app as
  // the install folder and not app/bin/.. as text.
  abs = fs::path(cleanPath(abs.string()));
  fs::path folder = abs.parent_path();
  if (folder.filename() != "config") return "";
  fs::path install = folder.parent_path();
  fs::path user = DataDir(install) / fileName;
  // When the data folder is the shipped config folder itself, the overlay would be the shipped
  // file again.
  if (cleanPath(user.string()) == abs.string()) return "";
  return user.string();
}

}  // namespace

std::string userSettingsPathFor(const std::string& shippedPath) {
  return userPathFor(shippedPath, "settings.json");
}
std::string userProfilesPathFor(const std::string& shippedPath) {
  return userPathFor(shippedPath, "profiles.json");
}

// Later sources win. For the token the order is shipped file, user file, secret store, HF_TOKEN;
// an empty value in either of the last two doesn't clear what came before.
base::Result<Settings> LoadSettings(const std::string& shippedPath) {
  auto data = base::ReadFile(shippedPath);
  if (!data) return base::Wrap(data.error(), "reading settings");
  Settings s;
  if (auto st = base::DecodeRecord(std::string_view(*data), s, "Settings"); !st) {
    return base::Wrap(st.error(), "parsing settings: {}", shippedPath);
  }
  std::string userPath = userSettingsPathFor(shippedPath);
  if (!userPath.empty()) {
    if (auto user = base::ReadFile(userPath)) {
      // Decoded over a copy, so a file that fails half-way changes nothing.
      Settings overlaid = s;
      if (auto st = base::DecodeRecord(std::string_view(*user), overlaid, "Settings"); st) {
        s = std::move(overlaid);
      } else {
        base::Logf("user settings unreadable, shipped defaults apply: {}: {}", userPath, st.error().message());
      }
    }
  }
  if (auto store = platform::DefaultSecretStore()) {
    if (auto tok = store->Get(platform::kSecretHFToken); tok && !tok->empty()) s.HFToken = *tok;
  }
  if (const char* env = std::getenv("HF_TOKEN"); env != nullptr && *env != '\0') s.HFToken = env;
  if (!s.SDBinaryPath.empty()) s.SDBinaryPath = exeName(s.SDBinaryPath);
  // Runs after the overlay so that relative folders from the user file are moved as well.
  RedirectWritablePaths(s);
  return s;
}

// The match is exact, so "CUDA" fails. ValidateProfiles spells out the same four words in its
// message; change both together.
bool IsValidBackend(const std::string& backend) {
  static const std::set<std::string> valid = {"metal", "cuda", "vulkan", "cpu"};
  return valid.count(backend) > 0;
}

// A user profile replaces the shipped one whole, at the same position; fields it leaves out take
// their defaults, not the shipped values. Shipped [a, b] with user [b, c] gives [a, user b, c]. If
// the user file repeats an id, its last entry wins.
void mergeProfiles(ProfilesConfig& into, const ProfilesConfig& user) {
  for (const Profile& p : user.Profiles) {
    bool replaced = false;
    for (Profile& existing : into.Profiles) {
      if (existing.ID == p.ID) {
        existing = p;
        replaced = true;
        break;
      }
    }
    if (!replaced) into.Profiles.push_back(p);
  }
}

base::Result<ProfilesConfig> LoadProfiles(const std::string& shippedPath) {
  auto data = base::ReadFile(shippedPath);
  if (!data) return base::Wrap(data.error(), "reading profiles config");
  ProfilesConfig cfg;
  if (auto st = base::DecodeRecord(std::string_view(*data), cfg, "ProfilesConfig"); !st) {
    return base::Wrap(st.error(), "parsing profiles config: {}", shippedPath);
  }
  std::string userPath = userProfilesPathFor(shippedPath);
  if (!userPath.empty()) {
    if (auto user = base::ReadFile(userPath)) {
      ProfilesConfig userCfg;
      if (auto st = base::DecodeRecord(std::string_view(*user), userCfg, "ProfilesConfig"); st) {
        mergeProfiles(cfg, userCfg);
      } else {
        base::Logf("user profiles unreadable, shipped defaults apply: {}: {}", userPath, st.error().message());
      }
    }
  }
  // Checked after the merge, so one invalid user profile fails the whole load, whereas a user file
  // that doesn't parse is only logged.
  if (auto st = ValidateProfiles(cfg); !st) return st.error();
  return cfg;
}

base::Result<const Profile*> FindProfile(const ProfilesConfig& cfg, const std::string& id) {
  for (const Profile& p : cfg.Profiles) {
    if (p.ID == id) return &p;
  }
  return base::Error("profile " + base::Quote(id) + " not found in config/profiles.json", base::ErrorKind::NotFound);
}

// Gathers all problems into one error instead of stopping at the first, so a file can be mended in
// one go.
base::Status ValidateProfiles(const ProfilesConfig& cfg) {
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Profiles.size(); i++) {
    const Profile& p = cfg.Profiles[i];
    std::string label = "profiles[" + std::to_string(i) + "]";
    if (p.ID.empty()) {
      problems.push_back(label + ": id is required");
    } else if (!seen.insert(p.ID).second) {
      problems.push_back(label + ": duplicate id " + p.ID);
    }
    std::string tag = label + " (" + p.ID + ")";
    if (p.Backend.empty()) {
      problems.push_back(tag + ": backend is required");
    } else if (!IsValidBackend(p.Backend)) {
      problems.push_back(tag + ": unknown backend " + base::Quote(p.Backend) + " (want metal, cuda, vulkan, cpu)");
    }
    if (p.MaxModelSizeGB <= 0) problems.push_back(tag + ": max_model_size_gb must be > 0");
  }
  if (problems.empty()) return base::Ok();
  return base::Error("profiles.json validation failed:\n  " + base::Join(problems, "\n  "));
}

}  // namespace config
