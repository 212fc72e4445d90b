// The panel's own records of settings.json and profiles.json. The panel
// writes the per-user files; its keys are a superset of what the console
// programs read from the same files (config::Settings, config::Profile), and
// it writes more of them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/tuning.h"

namespace gui {

namespace fs = std::filesystem;

// Settings is the whole of what the panel reads from and writes to
// settings.json. The two secrets travel to the page with their values but
// live in the protected per-user storage, never in the file: hf_token is
// written there as the empty text, server_api_key not at all.
struct Settings {
  std::string OutputDir;
  std::string LogLevel;
  std::string ModelsDir;
  std::string SDBinaryPath;
  std::string HFToken;  // secret
  std::string ActiveProfile;
  std::string DefaultMode;
  std::string ServerURL;
  std::string ActiveModel;            // model of the last server start
  int ServerPort = 0;                 // API port of the last server start; 0: none chosen
  std::optional<bool> ServerBindAll;  // absent until a choice was saved
  bool ShowAllModels = false;
  std::string ServerAPIKey;  // secret
  bool SkipCloseConfirm = false;
  std::string ServerKeepAlive;
  std::string SaveRequests;
  std::string RecordLang;
  long long TermsAccepted = 0;  // version of the usage terms accepted

  bool operator==(const Settings&) const = default;
};

void ReadFields(base::JsonReader& r, Settings& v);
// ToJSON writes the keys in record order with the panel's omit rules.
base::Json ToJSON(const Settings& v);

// ProfileMem and Profile: the keys of the core's profile records, every one
// of them always written (the page edits them all).
struct ProfileMem {
  double VRAMGB = 0;
  double RAMGB = 0;
  bool OffloadToCPU = false;
  bool VAEOnCPU = false;
  bool operator==(const ProfileMem&) const = default;
};

struct Profile {
  std::string ID;
  std::string Name;
  std::string Backend;
  std::vector<std::string> BuildFlags;
  std::vector<std::string> RuntimeArgs;
  ProfileMem Memory;
  bool VAETiling = false;
  double MaxModelSizeGB = 0;
  std::string PreferredQuantization;
  long long Threads = 0;
  bool operator==(const Profile&) const = default;
};

// profilesFile: the top level of profiles.json.
struct profilesFile {
  std::vector<Profile> Profiles;
};

void ReadFields(base::JsonReader& r, ProfileMem& v);
void ReadFields(base::JsonReader& r, Profile& v);
void ReadFields(base::JsonReader& r, profilesFile& v);
base::Json ToJSON(const ProfileMem& v);
base::Json ToJSON(const Profile& v);
base::Json ToJSON(const profilesFile& v);

// TuningInfo: what the model list needs for the tuning of its rows, read
// once per listing (App::tuningInfo).
struct TuningInfo {
  std::map<std::string, config::Tuning> saved;  // tuning.json; empty when unreadable
  config::Args profileArgs;                     // BuildArgs of the active profile
  bool cpuBackend = false;                      // the active profile's backend is "cpu"

  // Saved gives the model's saved entry, the empty Tuning when none.
  config::Tuning Saved(const std::string& modelID) const;
  // DefaultFor gives the default tuning of a catalogue entry from its
  // default_args: what the profile's and the model's arguments switch on,
  // with the VAE and text encoder on the processor under a "cpu" profile.
  config::Tuning DefaultFor(const config::Args& defaultArgs) const;
};

// writeUserFile writes a per-user configuration file as JSON indented by two
// blanks, creating its folder; the file is replaced whole, never half written.
base::Status writeUserFile(const fs::path& path, const base::Json& doc);

}  // namespace gui
