#include "auth.h"

#include <openssl/crypto.h>

#include <chrono>
#include <memory>

#include "api_error.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/server.h"

namespace server {

namespace {

void refuse(httplib::Response& res, std::string_view reason) {
  base::Json inner = base::Json::object();
  base::Put(inner, "code", "invalid_api_key");
  base::Put(inner, "message", "VELK SD: " + std::string(reason) + " (Authorization: Bearer <key>)");
  base::Put(inner, "type", "invalid_request_error");
  base::Json body = base::Json::object();
  base::Put(body, "error", inner);
  res.status = 401;
  res.set_header("WWW-Authenticate", "Bearer realm=\"velksd\"");
  res.set_content(base::WriteJSON(body) + "\n", "application/json");
}

}  // namespace

std::string bearerToken(const httplib::Request& req) {
  std::string field = req.get_header_value("Authorization");
  std::string_view h = base::TrimSpace(field);
  if (h.size() <= 7 || !base::EqualFold(h.substr(0, 7), "bearer ")) return "";
  return std::string(base::TrimSpace(h.substr(7)));
}

bool isLoopback(std::string_view peer) {
  std::string host, port;
  if (!http::SplitHostPort(peer, host, port)) host = std::string(peer);
  return http::IsLoopbackIP(host);
}

bool keyMatches(std::string_view presented, std::string_view key) {
  std::string a = base::Sha256Hex(presented);
  std::string b = base::Sha256Hex(key);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::Handler requireAPIKey(http::Handler inner, std::string key, RequestLog* log) {
  auto k = std::make_shared<const std::string>(std::move(key));
  return [inner = std::move(inner), k, log](const httplib::Request& req, httplib::Response& res) {
    std::string peer = peerAddress(req);
    if (isLoopback(peer)) return inner(req, res);
    std::string presented = bearerToken(req);
    if (!presented.empty() && keyMatches(presented, *k)) return inner(req, res);
    if (req.method == "OPTIONS") {
      // A browser's preflight carries no key; answer it here so that it
      // cannot load the model or reach the engine.
      applyCORS(req, res);
      return;
    }
    std::string reason = presented.empty() ? "Zugriffsschluessel fehlt" : "Zugriffsschluessel falsch";
    if (log != nullptr) {
      RequestEntry e;
      e.At = std::chrono::system_clock::now();
      e.Remote = peer;
      e.Result = "abgewiesen (401): " + reason;
      e.Prompt = req.method + " " + req.path;
      log->write(e);
    }
    refuse(res, reason);
  };
}

}  // namespace server
