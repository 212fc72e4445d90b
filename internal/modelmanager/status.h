// The file state of a catalogue model, as the models tool lists it.
#pragma once

#include <string>
#include <vector>

namespace modelmanager {

struct FileStatus {
  std::string Role;  // the component's role ("diffusion model", "VAE", ...)
  std::string FileName;
  bool Present = false;
};

struct ModelStatus {
  std::vector<FileStatus> FileStates;  // one per component, in role order
  int FileCount = 0;
  int PresentCount = 0;

  bool IsComplete() const { return PresentCount == FileCount; }
};

}  // namespace modelmanager
