// HostedApp: the App with its bridge as a host runs it. Both hosts, the
// window and the test host velksd-gui-web, hand it the page's calls and the
// window's hooks and carry what it sends back to the page; only the
// transport differs between them.
//
//   HostedApp hosted([&host](std::string wire) { host.Post(std::move(wire)); });
//   hosted.Startup();                 // before the page can call anything
//   hosted.Call(text, reply);         // each call on a thread of its own
//   if (hosted.Closing()) ...         // the close guard's word on a close
//   hosted.Shutdown();                // once the page is gone
//   return hosted.Exit(0);
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "bridge/calls.h"
#include "bridge/events.h"

namespace gui {

class HostedApp {
 public:
  // events gets each event's wire text, from any thread. installDir, when
  // given, replaces the search for the install folder (tests).
  explicit HostedApp(std::function<void(std::string)> events, std::filesystem::path installDir = {});
  HostedApp(const HostedApp&) = delete;
  HostedApp& operator=(const HostedApp&) = delete;

  App& app() { return app_; }

  // Startup resolves the folders and starts the App's background work; it
  // returns at once.
  void Startup();
  // Call runs one call (its wire text); reply gets the answer's wire text
  // from the call's thread. After Shutdown began, calls are answered with an
  // error at once.
  void Call(std::string callText, bridge::Calls::Reply reply);
  // GuardClose hands the window's close operation to the App's close guard
  // (Quit and ConfirmClose use it); before the host runs.
  void GuardClose(std::function<void()> closeWindow);
  // Closing is asked for each attempt to close the window; true lets the
  // close go through. It is the App's close guard.
  bool Closing();
  // FilesDropped takes the paths of files dropped onto the window.
  void FilesDropped(const std::vector<std::string>& paths);
  // Shutdown refuses further calls, waits a bounded time for those running,
  // then shuts the App down (which stops its own server). Once.
  void Shutdown();
  // Exit gives the host's exit status. When calls were still running at
  // Shutdown, they use the App, so it must not be destroyed under them:
  // Exit then ends the process here with that status.
  int Exit(int status);

 private:
  bridge::WireSink events_;
  App app_;
  bridge::Calls calls_;
  bool drained_ = true;
};

}  // namespace gui
