#include "bridge/methods.h"

#include <vector>

#include "app.h"

namespace gui::bridge {

std::span<const Method> Methods() {
  // One entry a method: a part of the panel binds its methods by replacing
  // its Unbound entries with Bind(name, &App::Method).
  static const std::vector<Method> table = {
      Bind("CancelDownload", &App::CancelDownload),
      Unbound<App>("CancelGenerate"),
      Unbound<App>("CancelVideo"),
      Unbound<App>("ConfirmClose"),
      Bind("DeleteModelFiles", &App::DeleteModelFiles),
      Unbound<App>("DeleteProfile"),
      Unbound<App>("GenerateImage"),
      Unbound<App>("GenerateVideo"),
      Unbound<App>("GetClientURLs"),
      Bind("GetDownloadPlan", &App::GetDownloadPlan),
      Unbound<App>("GetEngineStatus"),
      Bind("GetPaths", &App::GetPaths),
      Unbound<App>("GetSettings"),
      Bind("ListModels", &App::ListModels),
      Unbound<App>("ListProfiles"),
      Bind("OpenLegal", &App::OpenLegal),
      Bind("OpenPath", &App::OpenPath),
      Bind("OpenURL", &App::OpenURL),
      Unbound<App>("PhotosAvailable"),
      Unbound<App>("PickPhotos"),
      Unbound<App>("Quit"),
      Unbound<App>("ResetServerState"),
      Unbound<App>("RevealFile"),
      Unbound<App>("SaveProfile"),
      Unbound<App>("SaveSettings"),
      Unbound<App>("SaveTuning"),
      Unbound<App>("ServerStatus"),
      Bind("StartDownload", &App::StartDownload),
      Unbound<App>("StartServer"),
      Unbound<App>("StopServer"),
      Unbound<App>("SwitchModel"),
      Unbound<App>("UnloadModel"),
      Bind("Version", &App::Version),
  };
  return table;
}

Dispatch AppDispatch(App& app) {
  return Dispatcher(app, Methods());
}

}  // namespace gui::bridge
