// The panel's settings: the shipped settings.json with the per-user file laid
// over it, and the two secrets from the protected per-user storage.
#include "settings.h"

#include <array>
#include <utility>

#include "app.h"
#include "base/files.h"
#include "base/log.h"
#include "config/paths.h"
#include "platform/secrets.h"

namespace gui {

void ReadFields(base::JsonReader& r, Settings& v) {
  r.Field("output_dir", v.OutputDir);
  r.Field("log_level", v.LogLevel);
  r.Field("models_dir", v.ModelsDir);
  r.Field("sd_binary_path", v.SDBinaryPath);
  r.Field("hf_token", v.HFToken);
  r.Field("active_profile", v.ActiveProfile);
  r.Field("default_mode", v.DefaultMode);
  r.Field("server_url", v.ServerURL);
  r.Field("active_model", v.ActiveModel);
  r.Field("server_port", v.ServerPort);
  r.Field("server_bind_all", v.ServerBindAll);
  r.Field("show_all_models", v.ShowAllModels);
  r.Field("server_api_key", v.ServerAPIKey);
  r.Field("skip_close_confirm", v.SkipCloseConfirm);
  r.Field("server_keep_alive", v.ServerKeepAlive);
  r.Field("save_requests", v.SaveRequests);
  r.Field("record_lang", v.RecordLang);
  r.Field("terms_accepted", v.TermsAccepted);
}

base::Json ToJSON(const Settings& v) {
  using base::Put;
  using base::PutOmit;
  base::Json j = base::Json::object();
  Put(j, "output_dir", v.OutputDir);
  Put(j, "log_level", v.LogLevel);
  Put(j, "models_dir", v.ModelsDir);
  Put(j, "sd_binary_path", v.SDBinaryPath);
  Put(j, "hf_token", v.HFToken);
  Put(j, "active_profile", v.ActiveProfile);
  Put(j, "default_mode", v.DefaultMode);
  Put(j, "server_url", v.ServerURL);
  PutOmit(j, "active_model", v.ActiveModel);
  PutOmit(j, "server_port", static_cast<long long>(v.ServerPort));
  if (v.ServerBindAll) Put(j, "server_bind_all", *v.ServerBindAll);
  PutOmit(j, "show_all_models", v.ShowAllModels);
  PutOmit(j, "server_api_key", v.ServerAPIKey);
  PutOmit(j, "skip_close_confirm", v.SkipCloseConfirm);
  PutOmit(j, "server_keep_alive", v.ServerKeepAlive);
  PutOmit(j, "save_requests", v.SaveRequests);
  PutOmit(j, "record_lang", v.RecordLang);
  PutOmit(j, "terms_accepted", v.TermsAccepted);
  return j;
}

namespace {

// The record's secret fields with their entries in the protected storage.
std::array<std::pair<const char*, std::string Settings::*>, 2> secretFields() {
  return {{{platform::kSecretHFToken, &Settings::HFToken}, {platform::kSecretServerAPIKey, &Settings::ServerAPIKey}}};
}

// readSecrets lays the stored secrets over the values read from the files. A
// storage that cannot be reached leaves the files' values.
void readSecrets(Settings& s) {
  auto store = platform::DefaultSecretStore();
  for (const auto& [name, field] : secretFields()) {
    if (auto v = store->Get(name); v && !v->empty()) s.*field = std::move(*v);
  }
}

// storeSecrets puts both secrets into the protected storage: a value replaces
// the entry, the empty text removes it.
base::Status storeSecrets(const Settings& s) {
  auto store = platform::DefaultSecretStore();
  for (const auto& [name, field] : secretFields()) {
    const std::string& value = s.*field;
    if (!value.empty()) {
      if (auto st = store->Set(name, value); !st) return st;
      continue;
    }
    // Without a storage there is no entry to remove either.
    if (auto st = store->Delete(name); !st && !st.error().Is(base::ErrorKind::NotFound)) return st;
  }
  return base::Ok();
}

}  // namespace

fs::path App::configPath(std::string_view name) const {
  return installDir_ / "config" / fs::path(name);
}

base::Result<Settings> App::GetSettings() {
  auto shipped = base::ReadFile(configPath("settings.json"));
  if (!shipped) return shipped.error();
  Settings s;
  if (auto st = base::DecodeRecord(std::string_view(*shipped), s, "Settings"); !st) return st.error();
  fs::path userPath = userSettingsPath();
  if (auto user = base::ReadFile(userPath)) {
    // Decoded over a copy: a file that fails half-way changes nothing.
    Settings overlaid = s;
    if (auto st = base::DecodeRecord(std::string_view(*user), overlaid, "Settings"); st) {
      s = std::move(overlaid);
    } else {
      base::LogWarn("user settings unreadable, shipped defaults apply",
                    {{"path", userPath.string()}, {"err", st.error().message()}});
    }
  }
  readSecrets(s);
  return s;
}

base::Status App::SaveSettings(const Settings& s) {
  base::FileLock lock(userSettingsPath());
  return saveSettingsLocked(lock, s);
}

base::Status App::updateSettings(const std::function<void(Settings&)>& change) {
  base::FileLock lock(userSettingsPath());
  auto s = GetSettings();
  if (!s) return s.error();
  change(*s);
  return saveSettingsLocked(lock, *s);
}

base::Status App::saveSettingsLocked(const base::FileLock& file, Settings s) {
  s.ServerURL = config::NormalizeServerURL(s.ServerURL);
  // Before the file: when the storage fails, the file keeps what it held, so
  // no secret is lost.
  if (auto st = storeSecrets(s); !st) return st;
  s.HFToken.clear();
  s.ServerAPIKey.clear();
  return writeUserFile(file.path(), ToJSON(s));
}

base::Status writeUserFile(const fs::path& path, const base::Json& doc) {
  fs::path dir = path.parent_path();
  if (auto st = base::MkdirAll(dir, fs::perms(0755)); !st) return base::Wrap(st.error(), "{}", dir.string());
  return base::WriteFileAtomic(path, base::WriteJSON(doc, {.indent = 2}), fs::perms(0644));
}

}  // namespace gui
