// JSON error answers of the server's own routes.
#pragma once

#include <string>
#include <string_view>

#include "http/server.h"

namespace server {

// writeJSONError: {"error":{"message":...,"type":...}} and a line feed.
void writeJSONError(http::ResponseWriter& w, int status, std::string_view type, std::string_view message);
// writeAPIError trims the message; type "invalid_request_error" below 500,
// "server_error" from 500 on.
void writeAPIError(http::ResponseWriter& w, int status, std::string_view message);
// applyCORS sets the four CORS headers; for OPTIONS it answers 204 and
// returns true (the handler is done).
bool applyCORS(const http::ServerRequest& req, http::ResponseWriter& w);

}  // namespace server
