/*
 * Writes JSON error answers and the CORS headers for the server's routes. writeAPIError picks the
 * error type from the status and leaves the body to writeJSONError.
 */
#include "api_error.h"

#include "base/json.h"
#include "base/strings.h"

namespace server {

void writeJSONError(http::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  base::Json inner = base::Json::object();
  base::Put(inner, "message", std::string(message));
  base::Put(inner, "type", std::string(type));
  base::Json body = base::Json::object();
  base::Put(body, "error", inner);
  http::WriteBody(w, status, "application/json", base::WriteJSON(body) + "\n");
}

void writeAPIError(http::ResponseWriter& w, int status, std::string_view message) {
  // A 404 is reported as the request's fault, a 503 as the server's.
  writeJSONError(w, status, status < 500 ? "invalid_request_error" : "server_error", base::TrimSpace(message));
}

bool applyCORS(const http::ServerRequest& req, http::ResponseWriter& w) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Authorization, Accept");
  w.Header().Set("Access-Control-Max-Age", "600");
  // The headers are set before WriteHead sends them. For other methods they wait in w for the
  // handler's own answer.
  if (req.Method == "OPTIONS") {
    w.WriteHead(204);
    return true;
  }
  return false;
}

}  // namespace server
