// GET /v1/models: the served model in the shape of the OpenAI model list.
#include <chrono>

#include "api_error.h"
#include "base/json.h"
#include "routes.h"

namespace server {

Handler handleOpenAIModels(std::string modelID, std::chrono::system_clock::time_point started) {
  base::Json model = base::Json::object();
  base::Put(model, "created", std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count());
  base::Put(model, "id", modelID);
  base::Put(model, "object", "model");
  base::Put(model, "owned_by", "velksd");
  base::Json list = base::Json::object();
  base::Put(list, "data", base::Json::array({model}));
  base::Put(list, "object", "list");
  // The answer never changes and never touches the engine.
  std::string body = base::WriteJSON(list) + "\n";
  return [body](http::ServerRequest& req, http::ResponseWriter& w) {
    if (applyCORS(req, w)) return;
    if (req.Method != "GET") {
      writeAPIError(w, 405, "Method not allowed");
      return;
    }
    http::WriteBody(w, 200, "application/json", body);
  };
}

}  // namespace server
