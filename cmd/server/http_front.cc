/*
 * Turns a FrontConfig into one handler for whole requests and one admission check that sees only
 * their head. Both go through the same gate, so a request refused at admission gets the same
 * answer and the same kind of log lines as one refused by the handler. The lambdas built here keep
 * a plain pointer to the mux inside the Front, so the Front must outlive the server that calls
 * them.
 */
#include "http_front.h"

#include "base/duration.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine_http.h"
#include "routes.h"

namespace server {

namespace {

bool quiet(const http::ServerRequest& req) {
  if (req.Method != "GET") return false;
  return req.Path == "/v1/models" || req.Path == "/velksd/status" || base::StartsWith(req.Path, "/sdcpp/v1/jobs/");
}

std::string elapsedText(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return base::FormatDuration(ms);
}

}  // namespace

void loggingResponseWriter::WriteHead(int status) {
  // Only the first status counts, in step with Write, which fixes 200 when body bytes come before
  // a status.
  if (status_ == 0) status_ = status;
  w_.WriteHead(status);
}

bool loggingResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  bool ok = w_.Write(bytes);
  if (ok) bytes_ += static_cast<int64_t>(bytes.size());
  return ok;
}

http::Handler requestLogger(http::Handler next) {
  return [next = std::move(next)](http::ServerRequest& req, http::ResponseWriter& w) {
    // The console is read by the control panel: a path must not forge lines.
    std::string method = oneLine(req.Method), path = oneLine(req.Path);
    std::string peer = req.RemoteAddr();
    loggingResponseWriter lw(w);
    if (quiet(req)) {
      next(req, lw);
      // The status is known only after next has returned, so a quiet request gets at most this one
      // line and no opening line before it.
      if (lw.Status() >= 400) base::Logf("HTTP {} {} from {} -> {}", method, path, peer, lw.Status());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    base::Logf("HTTP {} {} from {} ...", method, path, peer);
    next(req, lw);
    base::Logf("HTTP {} {} from {} -> {} ({} bytes, {})", method, path, peer, lw.Status(), lw.BytesWritten(),
               elapsedText(start));
  };
}

std::string listenHost(const std::string& bind) {
  if (bind.empty() || bind == "0.0.0.0" || bind == "all") return "";
  return bind;
}

std::string listenAddress(const std::string& bind, const std::string& port) {
  return http::JoinHostPort(listenHost(bind), port);
}

http::ServerOptions Front::options() const {
  http::ServerOptions o;
  const http::Mux* m = &mux;
  o.BodyLimit = [m](std::string_view p) { return m->BodyLimit(p); };
  o.Admit = admit;
  return o;
}

std::unique_ptr<Front> newFront(const FrontConfig& cfg) {
  auto f = std::make_unique<Front>();
  engine::EngineLike& engine = *cfg.engine;
  http::Handler proxy = proxyToEngine(engine, cfg.model.ID);
  http::Handler generations = handleOpenAIGenerations(engine, cfg.model, cfg.outputDir, cfg.log, cfg.archive);

  f->mux.Handle("/v1/images/generations", generations, kMaxImageBody);
  f->mux.Handle("/v1/models", handleOpenAIModels(cfg.model.ID, cfg.started));
  f->mux.Handle("/velksd/status", handleEngineStatus(engine));
  f->mux.Handle("/velksd/unload", handleEngineUnload(engine));
  f->mux.Handle("/v1/images/edits", handleOpenAIEdits(proxy, cfg.model, generations), kMaxImageBody);
  f->mux.Handle("/sdapi/v1/", proxy, kMaxImageBody);
  f->mux.Handle("/sdcpp/v1/", proxy, kMaxImageBody);
  // Longer than the /sdcpp/v1/ prefix above and with its own body limit; the mux prefers this
  // route for that path.
  f->mux.Handle("/sdcpp/v1/vid_gen", handleVideoJobs(cfg.model, engine, cfg.log), kMaxVideoBody);

  std::string key = cfg.apiKey;
  RequestLog* log = cfg.log;
  LocalNamesFunc names = cfg.localNames;
  // gate passes a request or answers its refusal.
  auto gate = [key, log, names](http::ServerRequest& req, http::ResponseWriter& w) {
    if (!checkHost(req, w, names)) return false;
    return key.empty() || checkAPIKey(req, w, key, log);
  };
  const http::Mux* mux = &f->mux;
  std::stop_token stop = cfg.stop;
  http::Handler routes = [gate, mux, stop](http::ServerRequest& req, http::ResponseWriter& w) {
    if (!gate(req, w)) return;
    if (!stop.stop_possible()) return mux->Serve(req, w);
    // Either source ends the request: a hang-up of the client or the server-wide stop. A
    // stop_callback runs at once if its token was already stopped, so a stop that came earlier is
    // not lost.
    std::stop_source both;
    std::stop_callback a(req.Stop, [&] { both.request_stop(); });
    std::stop_callback b(stop, [&] { both.request_stop(); });
    std::stop_token own = req.Stop;
    req.Stop = both.get_token();
    mux->Serve(req, w);
    // The caller gets its own token back, since the joined one can no longer be stopped once both
    // and the callbacks are gone.
    req.Stop = own;
  };
  f->handler = requestLogger(routes);
  http::Handler refusal = requestLogger([gate](http::ServerRequest& req, http::ResponseWriter& w) { gate(req, w); });
  f->admit = [key, names, refusal](http::ServerRequest& req, http::ResponseWriter& w) {
    // Asked without writing anything, so w is still untouched when the request is admitted; only a
    // refusal runs gate, which writes the answer.
    if (hostAllowed(req, names) && (key.empty() || keyPasses(req, key))) return true;
    refusal(req, w);
    return false;
  };
  return f;
}

}  // namespace server
