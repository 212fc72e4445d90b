// What image and video jobs need of the other concerns of the panel: the
// server process state and the catalogue.
//
// STAND-IN: the server control and the catalogue lookup are built by their
// own concerns; until they land, these private stand-ins do the least the
// jobs need. Each is replaced by a call of the real piece.
#include "app.h"
#include "base/files.h"
#include "base/strings.h"

namespace gui {

// STAND-IN for the server process state of the server control: no start
// is known yet.
App::jobServerRun App::serverForJobs() {
  return {false, "", "", lastStartPort(), false};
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
