// settings.json and profiles.json with their per-user overlays.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace config {

// After LoadSettings the folders may differ from what the files say, since relative ones can be
// moved to the per-user folder.
struct Settings {
  std::string OutputDir;
  std::string LogLevel;
  std::string ModelsDir;
  std::string SDBinaryPath;
  std::string HFToken;  // secret: never logged or shown
  std::string ActiveProfile;
  std::string DefaultMode;
  std::string ServerURL;
  bool ShowAllModels = false;
  std::string SaveRequests;
  std::string RecordLang;
};

// BuildArgs turns the two switches into engine flags; the two sizes add no argument.
struct ProfileMemory {
  double VRAMGB = 0;
  double RAMGB = 0;
  bool OffloadToCPU = false;
  bool VAEOnCPU = false;
};

struct Profile {
  std::string ID;
  std::string Name;
  std::string Backend;
  // Not passed to the engine by BuildArgs, unlike RuntimeArgs, which opens its list.
  std::vector<std::string> BuildFlags;
  std::vector<std::string> RuntimeArgs;
  ProfileMemory Memory;
  bool VAETiling = false;
  // ValidateProfiles wants more than 0, so a profile that leaves this at its default is rejected.
  double MaxModelSizeGB = 0;
  std::string PreferredQuantization;
  // At 0 or below, BuildArgs adds no --threads.
  long long Threads = 0;
};

struct ProfilesConfig {
  std::vector<Profile> Profiles;
};

void ReadFields(base::JsonReader& r, Settings& v);
void ReadFields(base::JsonReader& r, ProfileMemory& v);
void ReadFields(base::JsonReader& r, Profile& v);
void ReadFields(base::JsonReader& r, ProfilesConfig& v);
base::Json ToJSON(const Settings& v);
base::Json ToJSON(const ProfileMemory& v);
base::Json ToJSON(const Profile& v);
base::Json ToJSON(const ProfilesConfig& v);

base::Result<Settings> LoadSettings(const std::string& shippedPath);
// Fails on an invalid profile from either file, since the check covers the merged list.
base::Result<ProfilesConfig> LoadProfiles(const std::string& shippedPath);
// FindProfile gives the entry inside cfg; valid while cfg is not changed.
base::Result<const Profile*> FindProfile(const ProfilesConfig& cfg, const std::string& id);
base::Status ValidateProfiles(const ProfilesConfig& cfg);
bool IsValidBackend(const std::string& backend);

// Internal, exposed for tests.
std::string userSettingsPathFor(const std::string& shippedPath);
std::string userProfilesPathFor(const std::string& shippedPath);
// Changes its first argument in place; entries of the second win.
void mergeProfiles(ProfilesConfig& base, const ProfilesConfig& user);

}  // namespace config
