/*
 * Pins the method and event tables to the lists the page relies on, then sends a few calls through
 * AppDispatch to a real App. The calls go straight to the dispatcher with JSON arguments, without
 * wire text or call threads.
 */
#include "bridge/methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "app.h"
#include "bridge/events.h"

namespace gui::bridge {
namespace {

// The names the page calls and listens to; the page keeps the same lists.
TEST(Tables, MethodsAndEventsOfThePage) {
  // names takes every entry, bound only those with a function behind them. One entry without a
  // function makes bound shorter and fails the comparison below.
  std::vector<std::string> names, bound;
  for (const Method& m : Methods()) {
    names.emplace_back(m.name);
    if (m.call) bound.emplace_back(m.name);
  }
  // ElementsAre also checks the order, so an added, removed or moved entry fails here until this
  // list follows.
  EXPECT_THAT(names, testing::ElementsAre(
                         "CancelDownload", "CancelGenerate", "CancelVideo", "ConfirmClose", "DeleteModelFiles",
                         "DeleteProfile", "GenerateImage", "GenerateVideo", "GetClientURLs", "GetDownloadPlan",
                         "GetEngineStatus", "GetPaths", "GetSettings", "ListModels", "ListProfiles", "OpenLegal",
                         "OpenPath", "OpenURL", "PhotosAvailable", "PickPhotos", "Quit", "ResetServerState",
                         "RevealFile", "SaveProfile", "SaveSettings", "SaveTuning", "ServerStatus", "StartDownload",
                         "StartServer", "StopServer", "SwitchModel", "UnloadModel", "Version"));
  EXPECT_EQ(bound, names);  // every method of the page is built
  EXPECT_THAT(std::vector<std::string>(kEventNames.begin(), kEventNames.end()),
              testing::ElementsAre("server:status", "server:log", "engine:progress", "video:progress",
                                   "model:download:progress", "model:download:done", "model:download:error",
                                   "models:changed", "server:needsModel", "app:confirmClose", "images:dropped"));
}

TEST(Tables, CallsReachTheApp) {
  App app;
  Dispatch call = AppDispatch(app);
  EXPECT_EQ(*call("Version", base::Json::array()), "0.6.0");
  // The refusal quotes the address, which shows that the argument arrived in the method.
  EXPECT_EQ(call("OpenURL", base::Json::array({"http://example.org/"})).error().message(),
            "nur https erlaubt: \"http://example.org/\"");
  // The argument count is checked against the method's signature: OpenPath takes one, the empty
  // list gives none.
  EXPECT_EQ(call("OpenPath", base::Json::array()).error().message(), "OpenPath: 1 Argument erwartet, 0 erhalten");
  // A record argument is decoded and reaches the method.
  EXPECT_EQ(call("StartServer", base::Json::array({base::Json::object()})).error().message(), "Modell-ID fehlt");
}

}  // namespace
}  // namespace gui::bridge
