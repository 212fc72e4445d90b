#include "api_error.h"

#include "base/json.h"
#include "base/strings.h"

namespace server {

void writeJSONError(httplib::Response& res, int status, std::string_view type, std::string_view message) {
  base::Json inner = base::Json::object();
  base::Put(inner, "message", std::string(message));
  base::Put(inner, "type", std::string(type));
  base::Json body = base::Json::object();
  base::Put(body, "error", inner);
  res.status = status;
  res.set_content(base::WriteJSON(body) + "\n", "application/json");
}

void writeAPIError(httplib::Response& res, int status, std::string_view message) {
  writeJSONError(res, status, status < 500 ? "invalid_request_error" : "server_error", base::TrimSpace(message));
}

bool applyCORS(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, Accept");
  res.set_header("Access-Control-Max-Age", "600");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return true;
  }
  return false;
}

}  // namespace server
