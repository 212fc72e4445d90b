// The panel's own records of settings.json and profiles.json. The panel
// writes the per-user files; its keys are a superset of what the console
// programs read from the same files (config::Settings, config::Profile), and
// it writes more of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace gui {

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

}  // namespace gui
