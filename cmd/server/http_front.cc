#include "http_front.h"

#include "auth.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine_http.h"
#include "http/server.h"
#include "routes.h"

namespace server {

namespace {

bool quiet(const httplib::Request& req) {
  if (req.method != "GET") return false;
  return req.path == "/v1/models" || req.path == "/velksd/status" || base::StartsWith(req.path, "/sdcpp/v1/jobs/");
}

std::string elapsedText(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return base::FormatDuration(ms);
}

}  // namespace

int recordedStatus(const httplib::Response& res) {
  if (res.status > 0) return res.status;
  bool wrote = !res.body.empty() || static_cast<bool>(res.content_provider_);
  return wrote ? 200 : 0;
}

long long recordedBytes(const httplib::Response& res) {
  if (res.content_provider_) return static_cast<long long>(res.content_length_);
  return static_cast<long long>(res.body.size());
}

http::Handler requestLogger(http::Handler next) {
  return [next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    std::string peer = peerAddress(req);
    if (quiet(req)) {
      next(req, res);
      int status = recordedStatus(res);
      if (status >= 400) base::Logf("HTTP {} {} from {} -> {}", req.method, req.path, peer, status);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    base::Logf("HTTP {} {} from {} ...", req.method, req.path, peer);
    next(req, res);
    std::string line = fmt::format("HTTP {} {} from {} -> {} ({} bytes, ", req.method, req.path, peer,
                                   recordedStatus(res), recordedBytes(res));
    if (!res.content_provider_) {
      base::LogLine(line + elapsedText(start) + ")");
      return;
    }
    // A streamed answer is logged once its last byte went out.
    auto inner = std::move(res.content_provider_resource_releaser_);
    res.content_provider_resource_releaser_ = [inner = std::move(inner), line, start](bool ok) {
      if (inner) inner(ok);
      base::LogLine(line + elapsedText(start) + ")");
    };
  };
}

std::string listenHost(const std::string& bind) {
  if (bind.empty() || bind == "0.0.0.0" || bind == "all") return "";
  return bind;
}

std::string listenAddress(const std::string& bind, const std::string& port) {
  return http::JoinHostPort(listenHost(bind), port);
}

std::unique_ptr<Front> newFront(const FrontConfig& cfg) {
  auto f = std::make_unique<Front>();
  EngineLike& engine = *cfg.engine;
  http::Handler proxy = proxyToEngine(engine, cfg.model.ID, cfg.stop);
  http::Handler generations = handleOpenAIGenerations(engine, cfg.model, cfg.outputDir, cfg.log, cfg.archive);

  f->mux.Handle("/v1/images/generations", generations, kMaxImageBody);
  f->mux.Handle("/v1/models", handleOpenAIModels(cfg.model.ID, cfg.started));
  f->mux.Handle("/velksd/status", handleEngineStatus(engine));
  f->mux.Handle("/velksd/unload", handleEngineUnload(engine));
  f->mux.Handle("/v1/images/edits", handleOpenAIEdits(proxy, cfg.model, generations), kMaxImageBody);
  f->mux.Handle("/sdapi/v1/", proxy, kMaxImageBody);
  f->mux.Handle("/sdcpp/v1/", proxy, kMaxImageBody);
  f->mux.Handle("/sdcpp/v1/vid_gen", handleVideoJobs(cfg.model, engine, cfg.log), kMaxVideoBody);

  const http::Mux* mux = &f->mux;
  http::Handler routes = [mux](const httplib::Request& req, httplib::Response& res) { mux->Serve(req, res); };
  if (!cfg.apiKey.empty()) routes = requireAPIKey(std::move(routes), cfg.apiKey, cfg.log);
  f->handler = requestLogger(std::move(routes));
  return f;
}

}  // namespace server
