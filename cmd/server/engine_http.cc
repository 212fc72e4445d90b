#include "engine_http.h"

#include <fmt/format.h>

#include "api_error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/server.h"
#include "provenance/provenance.h"
#include "routes.h"
#include "version/version.h"

namespace server {

bool marksAnswer(int status, const std::string& contentType) {
  return status == 200 && base::StartsWith(contentType, "application/json");
}

base::Status markResponse(http::ProxyAnswer& answer, const std::string& modelID) {
  if (!marksAnswer(answer.Status, answer.Header.Get("Content-Type"))) return base::Ok();
  bool edited = base::EndsWith(answer.RequestPath, "/img2img") || base::EndsWith(answer.RequestPath, "/images/edits");
  provenance::Marked m = provenance::MarkJSON(answer.Body, provenance::Info{modelID, version::Version, edited});
  if (m.error) base::Logf("KI-Vermerk fehlt: {}", m.error->message());
  answer.Body = std::move(m.data);
  answer.Header.Set("Content-Length", std::to_string(answer.Body.size()));
  return base::Ok();
}

http::Handler proxyToEngine(EngineLike& engine, std::string modelID, std::stop_token stop) {
  return [&engine, modelID, stop](const httplib::Request& req, httplib::Response& res) {
    if (http::BodyTooLarge(req)) {
      writeAPIError(res, 413, fmt::format("Auftrag ist groesser als {} MB", kMaxImageBody >> 20));
      return;
    }
    auto acq = engine.Acquire(stop);
    if (!acq) {
      writeJSONError(res, 503, "engine_unavailable", "Engine not available: " + acq.error().message());
      return;
    }
    auto release = [&engine] { engine.Release(base::Duration{}, false); };
    if (auto u = http::parseURL(acq->url); !u) {
      writeJSONError(res, 502, "engine_url", u.error().message());
      release();
      return;
    }
    http::ReverseProxy proxy;
    proxy.Target = acq->url;
    // Answers reach the hook and the client uncompressed; the client's
    // credentials are for this server, not for the engine.
    proxy.DropRequestFields = {"Accept-Encoding", "Authorization"};
    proxy.Buffer = [](const http::Response& head) { return marksAnswer(head.Status, head.Header.Get("Content-Type")); };
    proxy.ModifyResponse = [modelID](http::ProxyAnswer& a) { return markResponse(a, modelID); };
    proxy.Serve(req, res, release, stop);
  };
}

http::Handler handleEngineStatus(EngineLike& engine) {
  return [&engine](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(base::WriteJSON(ToJSON(engine.Status())) + "\n", "application/json");
  };
}

http::Handler handleEngineUnload(EngineLike& engine) {
  return [&engine](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") {
      writeAPIError(res, 405, "Method not allowed");
      return;
    }
    if (auto st = engine.Unload(); !st) {
      writeJSONError(res, 409, "busy", st.error().message());
      return;
    }
    res.status = 200;
    res.set_content(base::WriteJSON(ToJSON(engine.Status())) + "\n", "application/json");
  };
}

}  // namespace server
