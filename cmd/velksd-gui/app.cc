#include "app.h"

#include "base/files.h"
#include "base/log.h"
#include "config/paths.h"
#include "downloads.h"

namespace gui {

App::App(bridge::EventSink* events, fs::path installDir)
    : events_(events), installDir_(std::move(installDir)), downloads_(std::make_unique<downloadState>()) {}

// The download workers use the rest of the App (and the automatic start they
// end with, the server state): they end first; the server's threads last.
App::~App() {
  stopDownloads();
  if (autostart_.joinable()) {
    autostart_.request_stop();
    autostart_.join();
  }
  shutdownServer();
}

void App::resolveFolders() {
  if (installDir_.empty()) installDir_ = resolveInstallDir();
  dataDir_ = config::DataDir(installDir_);
}

base::Status App::ServiceStartup() {
  resolveFolders();
  base::LogInfo("paths resolved", {{"install", installDir_.string()}, {"data", dataDir_.string()}});
  // An install folder that is its own data folder brings its models folder
  // along; a per-user data folder may be new.
  if (dataDir_.string() != installDir_.string()) {
    if (auto st = base::MkdirAll(modelsDir(), fs::perms(0755)); !st) {
      base::LogWarn("models dir not creatable", {{"path", dataDir_.string()}, {"err", st.error().message()}});
    }
  }
  // In the background: the window must never wait for the server.
  autostart_ = std::jthread([this](std::stop_token stop) { autoStartWith("", stop); });
  return base::Ok();
}

base::Status App::ServiceShutdown() {
  if (autostart_.joinable()) {
    autostart_.request_stop();
    autostart_.join();
  }
  // Before the server stops: a download that ends now must not start it.
  stopDownloads();
  (void)StopServer();
  return base::Ok();
}

void App::emit(std::string_view event, const std::optional<base::Json>& payload) {
  if (events_ == nullptr) return;
  if (!bridge::KnownEvent(event)) {
    base::LogWarn("event not sent: unknown name", {{"name", event}});
    return;
  }
  events_->Emit(event, payload);
}

}  // namespace gui
