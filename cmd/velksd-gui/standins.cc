// Stand-ins for what the downloads concern builds (ListModels,
// missingFilesFor), small enough for the server control and its tests.
// Delete this file when its own land.
#include "app.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/models.h"
#include "config/paths.h"
#include "downloader/downloader.h"

namespace gui {

namespace {

// Gathers the file names a catalogue entry sets, in a fixed order; an empty field means the model
// has no such file.
std::vector<std::string> requiredOf(const config::Model& m) {
  std::vector<std::string> out;
  for (const std::string* f : {&m.FileName, &m.VAEFile, &m.TAEFile, &m.AudioVAEFile, &m.LLMFile, &m.ClipLFile,
                               &m.T5XXLFile, &m.TokenizerFile}) {
    if (!f->empty()) out.push_back(*f);
  }
  return out;
}

// Gives catalogue names, not paths. For a model whose weights are complete but whose VAE is
// absent, the result is just the VAE's name.
std::vector<std::string> missingOf(const config::Model& m, const fs::path& modelsDir) {
  std::vector<std::string> out;
  for (const std::string& f : requiredOf(m)) {
    fs::path p = config::FindModelFile(modelsDir, f);
    // The empty path is tested first, so AlreadyComplete is asked only about a file that was
    // found.
    if (p.empty() || !downloader::AlreadyComplete(p.string())) out.push_back(f);
  }
  return out;
}

}  // namespace

// Loads the catalogue anew on each call and lists disabled models too, marked by their enabled
// flag.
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

// An unknown ID is an error, so an empty list always means the model is complete.
base::Result<std::vector<std::string>> App::missingFilesFor(const std::string& modelID) const {
  auto cfg = config::LoadModels((installDir_ / "config" / "models.json").string());
  if (!cfg) return cfg.error();
  for (const config::Model& m : cfg->Models) {
    if (m.ID == modelID) return missingOf(m, modelsDir());
  }
  return base::Errorf("Modell {} nicht in models.json", base::Quote(modelID));
}

}  // namespace gui
