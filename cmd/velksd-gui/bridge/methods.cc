#include "bridge/methods.h"

#include <vector>

#include "app.h"

namespace gui::bridge {

std::span<const Method> Methods() {
  // One entry a method: a part of the panel binds its methods by replacing
  // its Unbound entries with Bind(name, &App::Method).
  static const std::vector<Method> table = {
      Unbound<App>("CancelDownload"),
      Unbound<App>("CancelGenerate"),
      Unbound<App>("CancelVideo"),
      Bind("ConfirmClose", &App::ConfirmClose),
      Unbound<App>("DeleteModelFiles"),
      Unbound<App>("DeleteProfile"),
      Unbound<App>("GenerateImage"),
      Unbound<App>("GenerateVideo"),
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
      Unbound<App>("PhotosAvailable"),
      Unbound<App>("PickPhotos"),
      Bind("Quit", &App::Quit),
      Bind("ResetServerState", &App::ResetServerState),
      Unbound<App>("RevealFile"),
      Unbound<App>("SaveProfile"),
      Unbound<App>("SaveSettings"),
      Unbound<App>("SaveTuning"),
      Bind("ServerStatus", &App::ServerStatus),
      Unbound<App>("StartDownload"),
      Bind("StartServer", &App::StartServer),
      Bind("StopServer", &App::StopServer),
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
