/*
 * Forwards image requests to the engine and answers the status and unload calls. A forwarded
 * request first acquires the engine, which may load the model, and holds it until the handler
 * returns. JSON answers with status 200 are buffered and marked on the way back. The handlers keep
 * a reference to the engine, so it must outlive them.
 */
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

// Acquire can succeed although the caller has already given up. The hold is then given back here,
// or the active count would stay above zero and block every later unload.
base::Result<engine::Acquired> acquireFor(engine::EngineLike& engine, std::stop_token stop) {
  auto acq = engine.Acquire(stop);
  if (acq && stop.stop_requested()) {
    engine.Release(base::Duration{}, false);
    return base::Error("context canceled", base::ErrorKind::Canceled);
  }
  return acq;
}

// Decides both what is buffered and what is marked, so the two stay in step. The prefix test also
// accepts "application/json; charset=utf-8".
bool marksAnswer(int status, const std::string& contentType) {
  return status == 200 && base::StartsWith(contentType, "application/json");
}

base::Status markResponse(http::ProxyAnswer& answer, const std::string& modelID) {
  if (!marksAnswer(answer.Status, answer.Header.Get("Content-Type"))) return base::Ok();
  bool edited = base::EndsWith(answer.RequestPath, "/img2img") || base::EndsWith(answer.RequestPath, "/images/edits");
  provenance::Marked m = provenance::MarkJSON(answer.Body, provenance::Info{modelID, version::Version, edited});
  // A failed mark is only logged; the answer still goes out.
  if (m.error) base::Logf("KI-Vermerk fehlt: {}", m.error->message());
  answer.Body = std::move(m.data);
  // Marking can change the body's size, so the engine's own length no longer holds.
  answer.Header.Set("Content-Length", std::to_string(answer.Body.size()));
  return base::Ok();
}

http::Handler proxyToEngine(engine::EngineLike& engine, std::string modelID) {
  return [&engine, modelID](http::ServerRequest& req, http::ResponseWriter& w) {
    if (req.BodyTooLarge) {
      writeAPIError(w, 413, fmt::format("Auftrag ist groesser als {} MB", kMaxImageBody >> 20));
      return;
    }
    auto acq = acquireFor(engine, req.Stop);
    if (!acq) {
      writeJSONError(w, 503, "engine_unavailable", "Engine not available: " + acq.error().message());
      return;
    }
    // Releases on every way out, including the 502 below. It is declared after the acquire check,
    // so a failed acquire releases nothing.
    struct release {
      engine::EngineLike& e;
      ~release() { e.Release(base::Duration{}, false); }
    } held{engine};
    if (auto u = http::parseURL(acq->url); !u) {
      writeJSONError(w, 502, "engine_url", u.error().message());
      return;
    }
    http::ReverseProxy proxy;
    proxy.Target = acq->url;
    // Answers reach the hook and the client uncompressed; the client's
    // credentials are for this server, not for the engine.
    proxy.DropRequestFields = {"Accept-Encoding", "Authorization"};
    proxy.Buffer = [](const http::Response& head) { return marksAnswer(head.Status, head.Header.Get("Content-Type")); };
    proxy.ModifyResponse = [modelID](http::ProxyAnswer& a) { return markResponse(a, modelID); };
    proxy.Serve(req, w);
  };
}

http::Handler handleEngineStatus(engine::EngineLike& engine) {
  return [&engine](http::ServerRequest&, http::ResponseWriter& w) {
    http::WriteBody(w, 200, "application/json", base::WriteJSON(ToJSON(engine.Status())) + "\n");
  };
}

http::Handler handleEngineUnload(engine::EngineLike& engine) {
  return [&engine](http::ServerRequest& req, http::ResponseWriter& w) {
    if (req.Method != "POST") {
      writeAPIError(w, 405, "Method not allowed");
      return;
    }
    if (auto st = engine.Unload(); !st) {
      writeJSONError(w, 409, "busy", st.error().message());
      return;
    }
    // Engine::Unload only starts the stop, so the status sent here may still say "unloading".
    http::WriteBody(w, 200, "application/json", base::WriteJSON(ToJSON(engine.Status())) + "\n");
  };
}

}  // namespace server
