// The optional access key: callers from other machines must present it as a
// bearer token; loopback callers need none.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "http/mux.h"
#include "requestlog.h"

namespace server {

// requireAPIKey wraps inner with the key check. OPTIONS from another machine
// without a valid key is answered here as a CORS preflight, so it never
// reaches the engine. Refusals get a request-log line (never the key).
http::Handler requireAPIKey(http::Handler inner, std::string key, RequestLog* log);
// bearerToken gives the key of an "Authorization: Bearer <key>" field (the
// scheme in any case), or "".
std::string bearerToken(const httplib::Request& req);
// isLoopback: the host of a peer address (with or without port) is a loopback
// IP address.
bool isLoopback(std::string_view peer);
// keyMatches compares in constant time (over SHA-256 digests, so neither the
// content nor the length of the key shows in the time taken).
bool keyMatches(std::string_view presented, std::string_view key);

}  // namespace server
