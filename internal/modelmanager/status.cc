#include <filesystem>
#include <system_error>

#include "config/paths.h"
#include "modelmanager/manager.h"

namespace modelmanager {

base::Status Manager::DownloadEnabled() {
  for (const config::Model* m : Enabled()) {
    if (auto st = downloadComponents(*m); !st) return st;
  }
  return base::Ok();
}

base::Result<ModelStatus> Manager::Status(const std::string& id) const {
  auto m = findAny(id);
  if (!m) return m.error();
  return statusOf(**m);
}

ModelStatus Manager::statusOf(const config::Model& m) const {
  ModelStatus st;
  for (const component& c : componentsOf(m)) {
    // Any entry the search finds counts, even an empty file: the listing
    // tells what is there, the downloader decides what to fetch again. A
    // dangling symlink is no file.
    std::error_code ec;
    bool present = std::filesystem::exists(config::FindModelFile(settings_.ModelsDir, c.fileName), ec);
    st.FileStates.push_back(FileStatus{c.role, c.fileName, present});
    st.FileCount++;
    if (present) st.PresentCount++;
  }
  return st;
}

}  // namespace modelmanager
