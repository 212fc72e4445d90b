// Who may call the server: the optional access key (callers from other
// machines must present it as a bearer token; loopback callers need none)
// and, because loopback callers are exempt, the Host rule against DNS
// rebinding (a page from elsewhere that reaches us through the browser on
// this machine names a host of its own).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "requestlog.h"

namespace server {

// checkAPIKey passes a request that needs no key or carries the right one
// (true); otherwise it answers: a CORS preflight without a valid key is
// answered 204 (it never reaches the engine), any other request 401 with a
// request-log line (never the key). It reads only the head.
bool checkAPIKey(const http::ServerRequest& req, http::ResponseWriter& w, const std::string& key, RequestLog* log);
// keyPasses: checkAPIKey would pass the request (it writes nothing).
bool keyPasses(const http::ServerRequest& req, const std::string& key);
// requireAPIKey wraps inner with checkAPIKey.
http::Handler requireAPIKey(http::Handler inner, std::string key, RequestLog* log);
// bearerToken gives the key of an "Authorization: Bearer <key>" field (the
// scheme in any case), or "".
std::string bearerToken(const http::ServerRequest& req);
// isLoopback: the host of a peer address (with or without port) is a loopback
// IP address.
bool isLoopback(std::string_view peer);

// LocalNames gives this machine's own addresses and host name.
struct LocalNames {
  std::vector<std::string> addresses;
  std::string hostName;
};
using LocalNamesFunc = std::function<LocalNames()>;
// systemLocalNames reads them from the system, anew on every call.
LocalNames systemLocalNames();
// hostAllowed: the Host field of a loopback caller names localhost, a
// loopback address or one of this machine's own names; callers from other
// machines and requests without a Host field always pass.
bool hostAllowed(const http::ServerRequest& req, const LocalNamesFunc& names);
// checkHost answers a refused Host with a JSON 403 (false).
bool checkHost(const http::ServerRequest& req, http::ResponseWriter& w, const LocalNamesFunc& names);

}  // namespace server
