/*
 * Decides whether a request may reach a handler, by its key and by the host name it was sent to.
 * Loopback peers need no key, and hostAllowed checks the Host field for just those peers.
 * checkAPIKey and checkHost return false once they have answered the request themselves, so the
 * caller must then write nothing more.
 */
#include "auth.h"

#include <chrono>
#include <memory>

#include "api_error.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/netif.h"

namespace server {

namespace {

void refuse(http::ResponseWriter& w, std::string_view reason) {
  base::Json inner = base::Json::object();
  base::Put(inner, "code", "invalid_api_key");
  base::Put(inner, "message", "VELK SD: " + std::string(reason) + " (Authorization: Bearer <key>)");
  base::Put(inner, "type", "invalid_request_error");
  base::Json body = base::Json::object();
  base::Put(body, "error", inner);
  // Must be set before WriteBody sends the answer.
  w.Header().Set("WWW-Authenticate", "Bearer realm=\"velksd\"");
  http::WriteBody(w, 401, "application/json", base::WriteJSON(body) + "\n");
}

// hostOfField gives the host of a Host field without its port, brackets
// and trailing dot.
std::string hostOfField(std::string_view field) {
  std::string_view f = base::TrimSpace(field);
  std::string host, port;
  // "localhost:8080" gives "localhost", and a bare "[::1]" gives "::1". f may point into host from
  // here on, so host has to live until h has copied the text.
  if (http::SplitHostPort(f, host, port)) {
    f = host;
  } else if (f.size() >= 2 && f.front() == '[' && f.back() == ']') {
    f = f.substr(1, f.size() - 2);
  }
  std::string h(f);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

}  // namespace

std::string bearerToken(const http::ServerRequest& req) {
  std::string field = req.Header.Get("Authorization");
  std::string_view h = base::TrimSpace(field);
  // "bearer " is seven characters in any case of letters. The field is trimmed first, so "Bearer"
  // without a token is too short and gives the empty string.
  if (h.size() <= 7 || !base::EqualFold(h.substr(0, 7), "bearer ")) return "";
  return std::string(base::TrimSpace(h.substr(7)));
}

bool isLoopback(std::string_view peer) {
  std::string host, port;
  // A peer without a port is taken as the host itself.
  if (!http::SplitHostPort(peer, host, port)) host = std::string(peer);
  return http::IsLoopbackIP(host);
}

bool keyPasses(const http::ServerRequest& req, const std::string& key) {
  if (http::IsLoopbackIP(req.RemoteHost)) return true;
  std::string presented = bearerToken(req);
  // A missing token fails before it is compared with the key.
  return !presented.empty() && base::SecretEquals(presented, key);
}

bool checkAPIKey(const http::ServerRequest& req, http::ResponseWriter& w, const std::string& key, RequestLog* log) {
  if (keyPasses(req, key)) return true;
  std::string presented = bearerToken(req);
  if (req.Method == "OPTIONS") {
    // A browser's preflight carries no key; answer it here so that it
    // cannot load the model or reach the engine.
    applyCORS(req, w);
    return false;
  }
  std::string reason = presented.empty() ? "Zugriffsschluessel fehlt" : "Zugriffsschluessel falsch";
  // The log is optional. The entry holds the method and path in place of a prompt, and not the key
  // that was presented.
  if (log != nullptr) {
    RequestEntry e;
    e.At = std::chrono::system_clock::now();
    e.Remote = req.RemoteAddr();
    e.Result = "abgewiesen (401): " + reason;
    e.Prompt = req.Method + " " + req.Path;
    log->writeRefused(e);
  }
  refuse(w, reason);
  return false;
}

http::Handler requireAPIKey(http::Handler inner, std::string key, RequestLog* log) {
  // Copies of the handler share this one key. log is kept as a plain pointer and must outlive the
  // handler.
  auto k = std::make_shared<const std::string>(std::move(key));
  return [inner = std::move(inner), k, log](http::ServerRequest& req, http::ResponseWriter& w) {
    if (checkAPIKey(req, w, *k, log)) inner(req, w);
  };
}

LocalNames systemLocalNames() {
  return LocalNames{platform::LocalAddresses(), platform::HostName()};
}

bool hostAllowed(const http::ServerRequest& req, const LocalNamesFunc& names) {
  if (!http::IsLoopbackIP(req.RemoteHost) || !req.Header.Has("Host")) return true;
  std::string host = hostOfField(req.Header.Get("Host"));
  if (base::EqualFold(host, "localhost") || base::EndsWith(base::ToLower(host), ".localhost")) return true;
  if (http::IsLoopbackIP(host)) return true;
  // The machine's names are asked for only when the loopback checks have not settled it. Without a
  // function the lists are empty and the host is refused.
  LocalNames own = names ? names() : LocalNames{};
  for (const std::string& a : own.addresses) {
    if (base::EqualFold(http::UnmapIPv4(host), a)) return true;
  }
  if (!own.hostName.empty()) {
    std::string name = base::ToLower(own.hostName);
    // A host name "Box.lan" allows "box.lan", "box" and "box.local". Without a dot, find gives
    // npos and the short name is the whole name.
    std::string shortName = name.substr(0, name.find('.'));
    std::string h = base::ToLower(host);
    if (h == name || h == shortName || h == shortName + ".local") return true;
  }
  return false;
}

bool checkHost(const http::ServerRequest& req, http::ResponseWriter& w, const LocalNamesFunc& names) {
  if (hostAllowed(req, names)) return true;
  writeJSONError(w, 403, "invalid_request_error",
                 "Host " + base::Quote(hostOfField(req.Header.Get("Host"))) +
                     " ist nicht dieser Rechner -- Anfragen ueber fremde Namen werden abgewiesen");
  return false;
}

}  // namespace server
