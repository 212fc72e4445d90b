#include "bridge/methods.h"

#include <vector>

#include "app.h"

namespace gui::bridge {

std::span<const Method> Methods() {
  // One entry a method: a part of the panel binds its methods by replacing
  // its Unbound entries with Bind(name, &App::Method).
  static const std::vector<Method> table = {
      Unbound<App>("CancelDownload"),
      Bind("CancelGenerate", &App::CancelGenerate),
      Bind("CancelVideo", &App::CancelVideo),
      Unbound<App>("ConfirmClose"),
      Unbound<App>("DeleteModelFiles"),
      Unbound<App>("DeleteProfile"),
      Bind("GenerateImage", &App::GenerateImage),
      Bind("GenerateVideo", &App::GenerateVideo),
      Unbound<App>("GetClientURLs"),
      Unbound<App>("GetDownloadPlan"),
      Unbound<App>("GetEngineStatus"),
      Bind("GetPaths", &App::GetPaths),
      Unbound<App>("GetSettings"),
      Unbound<App>("ListModels"),
      Unbound<App>("ListProfiles"),
      Bind("OpenLegal", &App::OpenLegal),
      Bind("OpenPath", &App::OpenPath),
      Bind("OpenURL", &App::OpenURL),
      Bind("PhotosAvailable", &App::PhotosAvailable),
      Bind("PickPhotos", &App::PickPhotos),
      Unbound<App>("Quit"),
      Unbound<App>("ResetServerState"),
      Bind("RevealFile", &App::RevealFile),
      Unbound<App>("SaveProfile"),
      Unbound<App>("SaveSettings"),
      Unbound<App>("SaveTuning"),
      Unbound<App>("ServerStatus"),
      Unbound<App>("StartDownload"),
      Unbound<App>("StartServer"),
      Unbound<App>("StopServer"),
      Bind("SwitchModel", &App::SwitchModel),
      Unbound<App>("UnloadModel"),
      Bind("Version", &App::Version),
  };
  return table;
}

Dispatch AppDispatch(App& app) {
  return Dispatcher(app, Methods());
}

}  // namespace gui::bridge
