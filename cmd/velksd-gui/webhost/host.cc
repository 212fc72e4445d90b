#include "webhost/host.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <deque>
#include <list>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "http/mux.h"

namespace gui::webhost {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

base::Result<std::string> newToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Error("no random bytes for the session token");
  std::string hex;
  for (unsigned char b : bytes)
    hex += fmt::format("{:02x}", b);
  return hex;
}

// cookieValue gives the value of the named cookie of the request, or "".
std::string cookieValue(const http::ServerRequest& req, std::string_view name) {
  for (const std::string& field : req.Header.Values("Cookie")) {
    for (const std::string& pair : base::Split(field, ";")) {
      std::string_view p = base::TrimSpace(pair);
      size_t eq = p.find('=');
      if (eq != std::string_view::npos && p.substr(0, eq) == name) return std::string(p.substr(eq + 1));
    }
  }
  return "";
}

// ownHost: the text names this host as 127.0.0.1 or localhost with its port.
bool ownHost(std::string_view text, int port) {
  std::string host, p;
  if (!http::SplitHostPort(text, host, p) || p != std::to_string(port)) return false;
  return host == "127.0.0.1" || base::EqualFold(host, "localhost");
}

void refuse(http::ResponseWriter& w, int status, std::string_view why) {
  w.Header().Set("Cache-Control", "no-store");
  http::WriteBody(w, status, kTextPlain, fmt::format("velksd-gui-web: {}\n", why));
}

// handover carries one value from the thread that settles it to a request
// waiting for it. Shared, so a late value finds it after the request gave
// up.
template <typename T>
class handover {
 public:
  void Settle(T v) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (value_) return;
    value_ = std::move(v);
    cv_.SignalAll();
  }
  // Wait gives the value, or nullopt once stop is requested first.
  std::optional<T> Wait(std::stop_token stop) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    cv_.Wait(&mu_, std::move(stop), [&] {
      mu_.AssertHeld();
      return value_.has_value();
    });
    return value_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
};
using closeAsk = handover<bool>;  // an attempt to close, settled by the thread of Run

// eventText gives the event-stream form of one wire text: a "data:" line
// for each of its lines (wire texts have one) and the blank line that ends
// the event.
std::string eventText(std::string_view wire) {
  std::string out;
  for (const std::string& line : base::Split(wire, "\n")) {
    out += "data: ";
    out += line;
    out += '\n';
  }
  out += '\n';
  return out;
}

}  // namespace

std::string CookieName(int port) {
  return fmt::format("velksd_token_{}", port);
}

Admission Admit(const http::ServerRequest& req, int port, std::string_view token) {
  // The Host check first: a page of another site that a name rebound to
  // 127.0.0.1 must not even learn whether the token is right.
  if (!ownHost(req.Header.Get("Host"), port)) return Admission::Forbidden;
  // A page's own requests name its origin, which is this host as Host says.
  if (req.Header.Has("Origin")) {
    std::string origin = req.Header.Get("Origin");
    if (!base::StartsWith(origin, "http://") || !base::EqualFold(origin.substr(7), req.Header.Get("Host"))) {
      return Admission::Forbidden;
    }
  }
  std::string presented = req.Query("token");
  if (!presented.empty() && (req.Method == "GET" || req.Method == "HEAD")) {
    return base::SecretEquals(presented, token) ? Admission::Exchange : Admission::Unauthorized;
  }
  std::string cookie = cookieValue(req, CookieName(port));
  if (cookie.empty() || !base::SecretEquals(cookie, token)) return Admission::Unauthorized;
  return Admission::Pass;
}

std::string PagePolicy(std::string_view html) {
  constexpr std::string_view marker = "http-equiv=\"Content-Security-Policy\"";
  size_t at = html.find(marker);
  if (at == std::string_view::npos) return "";
  size_t open = html.rfind('<', at);
  size_t close = html.find('>', at);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  std::string_view tag = html.substr(open, close - open);
  constexpr std::string_view content = "content=\"";
  size_t from = tag.find(content);
  if (from == std::string_view::npos) return "";
  from += content.size();
  size_t to = tag.find('"', from);
  if (to == std::string_view::npos) return "";
  return std::string(tag.substr(from, to - from));
}

struct Host::Impl {
  Impl(const assets::Table& p, Options o)
      : page(p),
        options(o),
        policy(page.Find("index.html") != nullptr ? PagePolicy(page.Find("index.html")->data) : ""),
        server([this](http::ServerRequest& req, http::ResponseWriter& w) { mux.Serve(req, w); }, serverOptions()) {
    mux.Handle("/", [this](http::ServerRequest& req, http::ResponseWriter& w) { servePage(req, w); });
    mux.Handle(
        "/bridge/call", [this](http::ServerRequest& req, http::ResponseWriter& w) { serveCall(req, w); },
        kMaxCallBytes);
    mux.Handle("/bridge/events", [this](http::ServerRequest& req, http::ResponseWriter& w) { serveEvents(req, w); });
    mux.Handle("/test/close", [this](http::ServerRequest& req, http::ResponseWriter& w) { serveClose(req, w); });
    mux.Handle("/test/drop", [this](http::ServerRequest& req, http::ResponseWriter& w) { serveDrop(req, w); });
  }

  http::ServerOptions serverOptions() {
    http::ServerOptions o;
    o.BodyLimit = [this](std::string_view path) { return mux.BodyLimit(path); };
    o.Admit = [this](http::ServerRequest& req, http::ResponseWriter& w) { return admit(req, w); };
    return o;
  }

  bool admit(http::ServerRequest& req, http::ResponseWriter& w);
  bool method(http::ServerRequest& req, http::ResponseWriter& w, std::initializer_list<std::string_view> allowed);
  void servePage(http::ServerRequest& req, http::ResponseWriter& w);
  void serveCall(http::ServerRequest& req, http::ResponseWriter& w);
  void serveEvents(http::ServerRequest& req, http::ResponseWriter& w);
  void serveClose(http::ServerRequest& req, http::ResponseWriter& w);
  void serveDrop(http::ServerRequest& req, http::ResponseWriter& w);
  // ask queues an attempt to close for the thread of Run; settled at once
  // once the host is closing.
  void ask(std::shared_ptr<closeAsk> a);

  const assets::Table& page;
  Options options;
  const std::string policy;
  http::Mux mux;  // filled in the constructor, read-only afterwards
  std::string token;
  Hooks hooks;  // set by Run before the first request is served
  bool ran = false;
  bool clean = true;
  http::Server server;

  // The run's state: attempts to close and the stop.
  base::Mutex mu;
  base::CondVar cv;
  std::deque<std::shared_ptr<closeAsk>> asks GUARDED_BY(mu);  // null: RequestClose
  bool stopRequested GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;  // a close went through

  // One open event stream. Its fields sit behind the owner's streamsMu,
  // which the analysis cannot name from here: every caller shows it holds
  // the owner's lock instead.
  class stream {
   public:
    struct fields {
      std::deque<std::string> queue;
      bool behind = false;
    };
    fields& locked([[maybe_unused]] Impl& owner) REQUIRES(owner.streamsMu) { return f_; }

   private:
    fields f_;
  };
  base::Mutex streamsMu;
  base::CondVar streamsCv;
  std::list<stream> streams GUARDED_BY(streamsMu);
};

bool Host::Impl::admit(http::ServerRequest& req, http::ResponseWriter& w) {
  switch (Admit(req, server.Port(), token)) {
    case Admission::Pass:
      return true;
    case Admission::Forbidden:
      refuse(w, 403, "fremder Host oder fremde Herkunft");
      return false;
    case Admission::Unauthorized:
      refuse(w, 401, "Zugang nur über die Startadresse mit ihrem Token");
      return false;
    case Admission::Exchange:
      // The token leaves the address at once: from here on the cookie
      // carries it, out of reach of the page's scripts and of other sites.
      w.Header().Set("Set-Cookie", CookieName(server.Port()) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      w.Header().Set("Location", "/");
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHead(303);
      return false;
  }
  return false;
}

bool Host::Impl::method(http::ServerRequest& req, http::ResponseWriter& w,
                        std::initializer_list<std::string_view> allowed) {
  for (std::string_view m : allowed) {
    if (req.Method == m) return true;
  }
  std::vector<std::string> names(allowed.begin(), allowed.end());
  w.Header().Set("Allow", base::Join(names, ", "));
  refuse(w, 405, "Methode nicht erlaubt");
  return false;
}

void Host::Impl::servePage(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!method(req, w, {"GET", "HEAD"})) return;
  const assets::Asset* a = page.Find(req.Path);
  if (a == nullptr) {
    refuse(w, 404, "nicht gefunden");
    return;
  }
  if (!policy.empty()) w.Header().Set("Content-Security-Policy", policy);
  w.Header().Set("Cache-Control", "no-store");
  http::WriteBody(w, 200, a->mime, a->data);
}

void Host::Impl::serveCall(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!method(req, w, {"POST"})) return;
  if (req.BodyTooLarge) {
    refuse(w, 413, "Aufruf zu groß");
    return;
  }
  if (!hooks.call) {
    refuse(w, 503, "keine Brücke");
    return;
  }
  auto answer = std::make_shared<handover<std::string>>();
  hooks.call(std::move(req.Body), [answer](std::string text) { answer->Settle(std::move(text)); });
  std::optional<std::string> text = answer->Wait(req.Stop);
  if (!text) {
    refuse(w, 503, "wird beendet");
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  http::WriteBody(w, 200, "application/json", *text);
}

void Host::Impl::serveEvents(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!method(req, w, {"GET"})) return;
  std::list<stream>::iterator mine;
  {
    base::MutexLock lock(&streamsMu);
    mine = streams.emplace(streams.end());
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHead(200);
  // Events posted from here on reach this stream; the comment says so.
  bool open = w.Write(": connected\n\n") && w.Flush();
  while (open) {
    std::deque<std::string> batch;
    bool behind = false;
    {
      base::MutexLock lock(&streamsMu);
      streamsCv.WaitUntil(&streamsMu, req.Stop, std::chrono::steady_clock::now() + options.keepAlive, [&] {
        streamsMu.AssertHeld();
        return !mine->locked(*this).queue.empty() || mine->locked(*this).behind;
      });
      if (req.Stop.stop_requested()) break;
      batch.swap(mine->locked(*this).queue);
      behind = mine->locked(*this).behind;
    }
    if (behind) {
      // The page reconnects by itself and asks for the state afresh.
      base::LogWarn("event stream fell behind, closed", {{"peer", req.RemoteAddr()}});
      break;
    }
    if (batch.empty()) {
      open = w.Write(": keep-alive\n\n");
    } else {
      for (const std::string& wire : batch) {
        if (!(open = w.Write(eventText(wire)))) break;
      }
    }
    open = open && w.Flush();
  }
  base::MutexLock lock(&streamsMu);
  streams.erase(mine);
}

void Host::Impl::ask(std::shared_ptr<closeAsk> a) {
  base::MutexLock lock(&mu);
  if (closing || stopRequested) {
    lock.Unlock();
    if (a) a->Settle(true);
    return;
  }
  asks.push_back(std::move(a));
  cv.SignalAll();
}

void Host::Impl::serveClose(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!method(req, w, {"POST"})) return;
  auto a = std::make_shared<closeAsk>();
  ask(a);
  std::optional<bool> closed = a->Wait(req.Stop);
  if (!closed) {
    refuse(w, 503, "wird beendet");
    return;
  }
  base::Json body = base::Json::object();
  body["closed"] = *closed;
  http::WriteBody(w, 200, "application/json", base::WriteJSON(body));
}

void Host::Impl::serveDrop(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!method(req, w, {"POST"})) return;
  auto doc = base::ParseJSON(req.Body);
  std::vector<std::string> paths;
  bool ok = doc.has_value() && doc->is_array();
  if (ok) {
    for (const base::Json& p : *doc) {
      if (!p.is_string()) {
        ok = false;
        break;
      }
      paths.push_back(p.get<std::string>());
    }
  }
  if (!ok) {
    refuse(w, 400, "erwartet: eine JSON-Liste von Pfaden");
    return;
  }
  if (hooks.dropped) hooks.dropped(std::move(paths));
  w.WriteHead(204);
}

Host::Host(const assets::Table& page, Options options) : impl_(std::make_unique<Impl>(page, options)) {}

Host::~Host() = default;

base::Status Host::Listen() {
  auto token = newToken();
  if (!token) return token.error();
  impl_->token = std::move(*token);
  return impl_->server.Bind("127.0.0.1", impl_->options.port);
}

int Host::Port() const {
  return impl_->server.Port();
}

std::string Host::Address() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", Port(), impl_->token);
}

bool Host::Clean() const {
  return impl_->clean;
}

base::Status Host::Run(Hooks hooks) {
  Impl& h = *impl_;
  if (h.ran) return base::Error("webhost: Run called twice");
  if (h.token.empty()) return base::Error("webhost: Run before Listen");
  h.ran = true;
  h.hooks = std::move(hooks);
  if (h.hooks.startup) h.hooks.startup();

  std::optional<base::Error> serveError;
  std::jthread serving([&] {
    auto st = h.server.Serve();
    if (st || http::Server::IsServerClosed(st.error())) return;
    base::MutexLock lock(&h.mu);
    serveError = st.error();
    h.stopRequested = true;
    h.cv.SignalAll();
  });

  // Attempts to close are decided here, one at a time, as the window's main
  // loop does.
  for (;;) {
    base::MutexLock lock(&h.mu);
    while (!h.stopRequested && h.asks.empty())
      h.cv.Wait(&h.mu);
    if (h.stopRequested) break;
    std::shared_ptr<closeAsk> a = std::move(h.asks.front());
    h.asks.pop_front();
    lock.Unlock();
    bool through = !h.hooks.closing || h.hooks.closing();
    if (a) a->Settle(through);
    if (through) break;
  }
  std::deque<std::shared_ptr<closeAsk>> left;
  {
    base::MutexLock lock(&h.mu);
    h.closing = true;
    left.swap(h.asks);
  }
  for (const auto& a : left) {
    if (a) a->Settle(true);
  }

  // Requests are still answered during the shutdown hook, so the events it
  // causes reach the page and late calls get the bridge's refusal.
  if (h.hooks.shutdown) h.hooks.shutdown();
  h.clean = h.server.Shutdown(kStopLimit);
  serving.join();
  if (serveError) return *serveError;
  return base::Ok();
}

void Host::Post(std::string wire) {
  Impl& h = *impl_;
  base::MutexLock lock(&h.streamsMu);
  for (Impl::stream& s : h.streams) {
    Impl::stream::fields& f = s.locked(h);
    if (f.queue.size() >= kMaxQueuedEvents) {
      f.behind = true;
      continue;
    }
    f.queue.push_back(wire);
  }
  h.streamsCv.SignalAll();
}

void Host::RequestClose() {
  impl_->ask(nullptr);
}

void Host::Stop() {
  Impl& h = *impl_;
  base::MutexLock lock(&h.mu);
  h.stopRequested = true;
  h.cv.SignalAll();
}

}  // namespace gui::webhost
