// The test host's transport: the page and the bridge over HTTP on 127.0.0.1,
// for a browser that tests drive. It knows nothing of the bridge's methods:
// it carries wire texts both ways and runs the window's hooks, as the
// window host does.
//
//   GET  /                 the page's files from the embedded table, with the
//                          page's Content-Security-Policy as a header
//   POST /bridge/call      body: a call's wire text; 200 with the answer's
//   GET  /bridge/events    text/event-stream: one "data:" line per event's
//                          wire text, a comment line as keep-alive
//   POST /test/close       the window's close path (the closing hook decides);
//                          answers {"closed": true|false}
//   POST /test/drop        body: a JSON list of paths for the files-dropped hook
//
// It can start processes and hands out secrets, so it listens on loopback
// only, and every request must name this host (127.0.0.1 or localhost with
// its port) in Host, must come from this origin when it names one, and must
// carry the session token: the start address has it as ?token=, which is
// exchanged for an HttpOnly SameSite=Strict cookie.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "base/result.h"
#include "http/server.h"

namespace gui::webhost {

// How long an idle event stream waits before a keep-alive comment.
inline constexpr std::chrono::seconds kKeepAlive{15};
// How long a stopping host waits for its requests to end.
inline constexpr std::chrono::seconds kStopLimit{2};
// The largest call: source pictures travel inside a call as data URLs.
inline constexpr size_t kMaxCallBytes = size_t(1) << 30;
// Events an event stream may fall behind by before it is closed.
inline constexpr size_t kMaxQueuedEvents = size_t(1) << 16;

struct Options {
  int port = 0;  // 0: any free port
  std::chrono::milliseconds keepAlive = kKeepAlive;
};

struct Hooks {
  // startup runs before the first request is served; shutdown once a close
  // went through or Stop was called, while requests are still answered.
  std::function<void()> startup;
  std::function<void()> shutdown;
  // call gets each call's wire text; reply takes the answer's wire text,
  // from any thread.
  std::function<void(std::string call, std::function<void(std::string)> reply)> call;
  // closing decides whether an attempt to close goes through; none lets
  // every close through. Stop does not ask it.
  std::function<bool()> closing;
  // dropped gets the paths of files dropped onto the window.
  std::function<void(std::vector<std::string> paths)> dropped;
};

class Host {
 public:
  explicit Host(const assets::Table& page, Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Listen opens the listener on 127.0.0.1 and draws the session token.
  base::Status Listen();
  int Port() const;
  // Address: the start address, "http://127.0.0.1:<port>/?token=<token>".
  std::string Address() const;

  // Run serves until a close goes through or Stop is called; then it runs
  // the shutdown hook, stops serving and returns. Once per Host, after
  // Listen.
  base::Status Run(Hooks hooks);
  // Clean: when Run returned, every request had ended (else their threads
  // still use the hooks, and the caller must end the process rather than
  // destroy what they use).
  bool Clean() const;

  // Post hands one event's wire text to every open event stream; from any
  // thread.
  void Post(std::string wire);
  // RequestClose closes the window as its close control does, so the
  // closing hook decides; from any thread.
  void RequestClose();
  // Stop ends Run as a termination signal does, without asking the closing
  // hook; from any thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// What the host lets in.
enum class Admission {
  Pass,
  Exchange,      // a valid token in the query: answered with the cookie and a redirect
  Forbidden,     // 403: a foreign Host or Origin
  Unauthorized,  // 401: no valid token
};
// Admit decides for a request head to the host on the port with the token.
Admission Admit(const http::ServerRequest& req, int port, std::string_view token);
// CookieName: the session cookie of the host on the port (a cookie does not
// tell ports apart, so two hosts in one browser would share one name).
std::string CookieName(int port);

// PagePolicy gives the Content-Security-Policy that a page's HTML declares
// in its meta element; "" when it declares none.
std::string PagePolicy(std::string_view html);

}  // namespace gui::webhost
