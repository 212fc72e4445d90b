/*
 * Passes a host's hooks on to the App and the page's calls to the dispatcher. Shutdown ends the
 * calls before the App, because they use it, and keeps whether all had finished. Exit decides by
 * that result, so it belongs after Shutdown.
 */
#include "hosted.h"

#include <cstdlib>

#include "base/log.h"
#include "bridge/methods.h"

namespace gui {

// app_ keeps a pointer to events_ and calls_ dispatches into app_, so the members must be declared
// in this order.
HostedApp::HostedApp(std::function<void(std::string)> events, std::filesystem::path installDir)
    : events_(std::move(events)), app_(&events_, std::move(installDir)), calls_(bridge::AppDispatch(app_)) {}

void HostedApp::Startup() {
  (void)app_.ServiceStartup();
}

void HostedApp::Call(std::string callText, bridge::Calls::Reply reply) {
  calls_.Handle(std::move(callText), std::move(reply));
}

void HostedApp::GuardClose(std::function<void()> closeWindow) {
  (void)app_.installCloseGuard(std::move(closeWindow));
}

bool HostedApp::Closing() {
  return app_.closing();
}

void HostedApp::FilesDropped(const std::vector<std::string>& paths) {
  app_.FilesDropped(paths);
}

void HostedApp::Shutdown() {
  drained_ = calls_.Shutdown();
  (void)app_.ServiceShutdown();
}

int HostedApp::Exit(int status) {
  if (!drained_) {
    base::LogWarn("calls still running at exit", {{"count", std::to_string(calls_.Running())}});
    std::_Exit(status);
  }
  return status;
}

}  // namespace gui
