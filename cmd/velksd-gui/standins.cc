// Stand-ins for what the settings concern (GetSettings, SaveSettings,
// proxyModel) and the downloads concern (ListModels, missingFilesFor) build,
// small enough for the server control and its tests. Delete this file when
// theirs land.
#include "app.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/models.h"
#include "config/paths.h"
#include "downloader/downloader.h"
#include "http/client.h"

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
  base::Json j = base::Json::object();
  j["output_dir"] = v.OutputDir;
  j["log_level"] = v.LogLevel;
  j["models_dir"] = v.ModelsDir;
  j["sd_binary_path"] = v.SDBinaryPath;
  j["hf_token"] = "";  // the stand-in stores no secret
  j["active_profile"] = v.ActiveProfile;
  j["default_mode"] = v.DefaultMode;
  j["server_url"] = v.ServerURL;
  if (!v.ActiveModel.empty()) j["active_model"] = v.ActiveModel;
  if (v.ServerPort != 0) j["server_port"] = v.ServerPort;
  if (v.ServerBindAll) j["server_bind_all"] = *v.ServerBindAll;
  if (v.ShowAllModels) j["show_all_models"] = true;
  if (v.SkipCloseConfirm) j["skip_close_confirm"] = true;
  if (!v.ServerKeepAlive.empty()) j["server_keep_alive"] = v.ServerKeepAlive;
  if (!v.SaveRequests.empty()) j["save_requests"] = v.SaveRequests;
  if (!v.RecordLang.empty()) j["record_lang"] = v.RecordLang;
  if (v.TermsAccepted != 0) j["terms_accepted"] = v.TermsAccepted;
  return j;
}

namespace {
std::mutex settingsMu;  // the stand-in's read-and-save serialisation
}

base::Result<Settings> App::GetSettings() {
  std::lock_guard<std::mutex> lock(settingsMu);
  Settings s;
  auto shipped = base::ReadFile(installDir_ / "config" / "settings.json");
  if (!shipped) return shipped.error();
  if (auto st = base::DecodeRecord(std::string_view(*shipped), s, "settings"); !st) return st.error();
  if (auto user = base::ReadFile(userSettingsPath())) {
    Settings over = s;
    if (base::DecodeRecord(std::string_view(*user), over, "settings")) s = over;
  }
  return s;
}

base::Status App::SaveSettings(const Settings& s) {
  std::lock_guard<std::mutex> lock(settingsMu);
  return base::WriteFileAtomic(userSettingsPath(), base::WriteJSON(ToJSON(s), {.indent = 2}));
}

std::pair<std::string, bool> App::proxyModel(int port) {
  std::chrono::milliseconds limit = serverOptions().probe;
  http::Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(port > 0 ? port : 18081) + "/v1/models";
  req.Timeout = limit;
  auto res = http::Do(req);
  if (!res) return {"", false};
  std::string id;
  if (auto body = base::ParseJSON(res->Body); body && body->is_object()) {
    auto data = body->find("data");
    if (data != body->end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
      auto v = (*data)[0].find("id");
      if (v != (*data)[0].end() && v->is_string()) id = v->get<std::string>();
    }
  }
  return {id, res->Status == 200};
}

namespace {

std::vector<std::string> requiredOf(const config::Model& m) {
  std::vector<std::string> out;
  for (const std::string* f : {&m.FileName, &m.VAEFile, &m.TAEFile, &m.AudioVAEFile, &m.LLMFile, &m.ClipLFile,
                               &m.T5XXLFile, &m.TokenizerFile}) {
    if (!f->empty()) out.push_back(*f);
  }
  return out;
}

std::vector<std::string> missingOf(const config::Model& m, const fs::path& modelsDir) {
  std::vector<std::string> out;
  for (const std::string& f : requiredOf(m)) {
    fs::path p = config::FindModelFile(modelsDir, f);
    if (p.empty() || !downloader::AlreadyComplete(p.string())) out.push_back(f);
  }
  return out;
}

}  // namespace

base::Result<std::vector<ModelInfo>> App::ListModels() {
  auto cfg = config::LoadModels((installDir_ / "config" / "models.json").string());
  if (!cfg) return cfg.error();
  std::vector<ModelInfo> rows;
  for (const config::Model& m : cfg->Models) {
    ModelInfo row;
    row.id = m.ID;
    row.missingFiles = missingOf(m, modelsDir());
    row.downloaded = row.missingFiles.empty();
    row.enabled = m.Enabled;
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::vector<std::string>> App::missingFilesFor(const std::string& modelID) const {
  auto cfg = config::LoadModels((installDir_ / "config" / "models.json").string());
  if (!cfg) return cfg.error();
  for (const config::Model& m : cfg->Models) {
    if (m.ID == modelID) return missingOf(m, modelsDir());
  }
  return base::Errorf("Modell {} nicht in models.json", base::Quote(modelID));
}

}  // namespace gui
