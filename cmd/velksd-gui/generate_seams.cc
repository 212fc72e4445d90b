// What image and video jobs need of the other concerns of the panel: the
// server process state, the readiness probe, the engine's PID, the settings
// and the catalogue.
//
// STAND-IN: the server control, the settings and the catalogue lookup are
// built by their own concerns; until they land, these private stand-ins do
// the least the jobs need. Each is replaced by a call of the real piece.
#include <fmt/format.h>

#include "app.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"

namespace gui {
namespace {

constexpr int kDefaultServerPort = 18081;
constexpr std::chrono::milliseconds kProbeLimit{1500};

struct modelList {
  struct entry {
    std::string id;
  };
  std::vector<entry> data;
};
void ReadFields(base::JsonReader& r, modelList::entry& v) {
  r.Field("id", v.id);
}
void ReadFields(base::JsonReader& r, modelList& v) {
  r.Field("data", v.data);
}

struct statusAnswer {
  long long pid = 0;
};
void ReadFields(base::JsonReader& r, statusAnswer& v) {
  r.Field("pid", v.pid);
}

base::Result<http::Response> get(int port, const std::string& path, std::stop_token stop = {}) {
  http::Request r;
  r.URL = fmt::format("http://127.0.0.1:{}{}", port, path);
  r.Timeout = kProbeLimit;
  return http::Do(r, stop);
}

}  // namespace

// STAND-IN for the server process state of the server control.
App::jobServerRun App::serverForJobs() {
  return {};
}

// STAND-IN for proxyModel of the server control.
std::pair<std::string, bool> App::probeServer(int port) {
  auto resp = get(port == 0 ? kDefaultServerPort : port, "/v1/models");
  if (!resp) return {"", false};
  modelList list;
  (void)base::DecodeRecord(std::string_view(resp->Body), list, "modelList");
  return {list.data.empty() ? "" : list.data.front().id, resp->Status == 200};
}

// STAND-IN for serverPort of the server control.
int App::jobServerPort() {
  if (int p = serverForJobs().port; p != 0) return p;
  if (auto s = readJobSettings(); s && s->serverPort > 0) return s->serverPort;
  return kDefaultServerPort;
}

// STAND-IN for the pid of GetEngineStatus.
int App::enginePID(std::stop_token stop) {
  auto resp = get(jobServerPort(), "/velksd/status", stop);
  statusAnswer a;
  if (!resp || resp->Status != 200 || !base::DecodeRecord(std::string_view(resp->Body), a, "engineStatus")) return 0;
  return static_cast<int>(a.pid);
}

// STAND-IN for GetSettings: the shipped settings with the per-user file over
// them, for the four keys a job reads.
base::Result<App::jobSettings> App::readJobSettings() {
  jobSettings out;
  for (const fs::path& file : {installDir_ / "config" / "settings.json", userSettingsPath()}) {
    auto text = base::ReadFile(file);
    if (!text) {
      if (text.error().Is(base::ErrorKind::NotFound)) continue;
      return text.error();
    }
    auto doc = base::ParseJSON(*text);
    if (!doc || !doc->is_object()) continue;
    base::JsonReader r(*doc, "settings");
    r.Field("active_model", out.activeModel);
    r.Field("active_profile", out.activeProfile);
    r.Field("server_port", out.serverPort);
    r.Field("server_bind_all", out.bindAll);
    if (r.failed()) return *r.error();
  }
  return out;
}

// STAND-IN for findModelEntry of the catalogue.
base::Result<config::Model> App::catalogueModel(const std::string& id) {
  auto cfg = config::LoadModels((installDir_ / "config" / "models.json").string());
  if (!cfg) return cfg.error();
  for (const config::Model& m : cfg->Models) {
    if (m.ID == id) return m;
  }
  return base::Errorf("Modell {} nicht in models.json", base::Quote(id));
}

// STAND-IN for missingFilesFor of the catalogue.
base::Result<std::vector<std::string>> App::missingModelFiles(const std::string& id) {
  auto m = catalogueModel(id);
  if (!m) return m.error();
  std::vector<std::string> missing;
  for (const std::string* f : {&m->FileName, &m->VAEFile, &m->TAEFile, &m->AudioVAEFile, &m->LLMFile, &m->ClipLFile,
                               &m->T5XXLFile, &m->TokenizerFile}) {
    if (f->empty()) continue;
    auto p = base::SafeJoin(modelsDir(), *f);
    if (!p || !base::Exists(*p)) missing.push_back(*f);
  }
  return missing;
}

// STAND-IN for StartServer of the server control.
base::Status App::startServerFor(const std::string&, const std::string&, int, bool) {
  return base::Error("nicht verfügbar: StartServer");
}

}  // namespace gui
