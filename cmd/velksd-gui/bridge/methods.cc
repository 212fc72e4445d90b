/*
 * Binds the names the page may call to member functions of App and builds the dispatcher that runs
 * calls through that table. A call's method name is looked up here, so a name without an entry
 * cannot reach the App.
 */
#include "bridge/methods.h"

#include <vector>

#include "app.h"

namespace gui::bridge {

// The table is a function-local static, built once on first use even with several threads, so the
// returned span stays valid after the call. methods_test.cc compares the names in order, so a new
// entry needs its name at the same place there.
std::span<const Method> Methods() {
  // One entry a method: a part of the panel binds its methods by replacing
  // its Unbound entries with Bind(name, &App::Method).
  static const std::vector<Method> table = {
      Bind("CancelDownload", &App::CancelDownload),
      Bind("CancelGenerate", &App::CancelGenerate),
      Bind("CancelVideo", &App::CancelVideo),
      Bind("ConfirmClose", &App::ConfirmClose),
      Bind("DeleteModelFiles", &App::DeleteModelFiles),
      Bind("DeleteProfile", &App::DeleteProfile),
      Bind("GenerateImage", &App::GenerateImage),
      Bind("GenerateVideo", &App::GenerateVideo),
      Bind("GetClientURLs", &App::GetClientURLs),
      Bind("GetDownloadPlan", &App::GetDownloadPlan),
      Bind("GetEngineStatus", &App::GetEngineStatus),
      Bind("GetPaths", &App::GetPaths),
      Bind("GetSettings", &App::GetSettings),
      Bind("ListModels", &App::ListModels),
      Bind("ListProfiles", &App::ListProfiles),
      Bind("OpenLegal", &App::OpenLegal),
      Bind("OpenPath", &App::OpenPath),
      Bind("OpenURL", &App::OpenURL),
      Bind("PhotosAvailable", &App::PhotosAvailable),
      Bind("PickPhotos", &App::PickPhotos),
      Bind("Quit", &App::Quit),
      Bind("ResetServerState", &App::ResetServerState),
      Bind("RevealFile", &App::RevealFile),
      Bind("SaveProfile", &App::SaveProfile),
      Bind("SaveSettings", &App::SaveSettings),
      Bind("SaveTuning", &App::SaveTuning),
      Bind("ServerStatus", &App::ServerStatus),
      Bind("StartDownload", &App::StartDownload),
      Bind("StartServer", &App::StartServer),
      Bind("StopServer", &App::StopServer),
      Bind("SwitchModel", &App::SwitchModel),
      Bind("UnloadModel", &App::UnloadModel),
      Bind("Version", &App::Version),
  };
  return table;
}

// Nothing here ties the App's lifetime to the dispatcher, so the caller keeps the App alive while
// calls may run.
Dispatch AppDispatch(App& app) {
  return Dispatcher(app, Methods());
}

}  // namespace gui::bridge
