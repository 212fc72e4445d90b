// The HTTP front of velksd-server: the route table, the wrappers around it
// (access log outermost, then the Host rule and the optional access key,
// then the routes), the admission of requests from their head, and the
// listen address.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "auth.h"
#include "config/models.h"
#include "engine/engine.h"
#include "http/mux.h"
#include "http/server.h"
#include "requestlog.h"

namespace server {

struct FrontConfig {
  engine::EngineLike* engine = nullptr;
  config::Model model;
  std::filesystem::path outputDir;
  RequestLog* log = nullptr;  // none: no request log
  RequestArchive* archive = nullptr;
  std::chrono::system_clock::time_point started;  // for /v1/models
  std::string apiKey;                             // empty: no key check
  std::stop_token stop;                           // stops every request (besides the server's own)
  LocalNamesFunc localNames = systemLocalNames;   // for the Host rule
};

struct Front {
  http::Mux mux;
  http::Handler handler;  // the wrapped mux: serve every request through it
  // admit refuses from the head alone (Host rule, access key), through the
  // access log; a refused request's body is never read.
  std::function<bool(http::ServerRequest&, http::ResponseWriter&)> admit;
  // options: the body limits of the routes and the admission.
  http::ServerOptions options() const;
};

// newFront registers the route table and builds the wrappers.
std::unique_ptr<Front> newFront(const FrontConfig& cfg);

// loggingResponseWriter records the status and the body bytes of an answer
// for the access log. It offers the headers, the status and writing; no
// early flushing of a partly written answer.
class loggingResponseWriter : public http::ResponseWriter {
 public:
  explicit loggingResponseWriter(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHead(int status) override;
  bool Write(std::string_view bytes) override;
  bool Flush() override { return true; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return bytes_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;  // 0 until one is sent
  int64_t bytes_ = 0;
};

// requestLogger writes the access log lines around next. The control
// panel's polling (GET of /v1/models, /velksd/status, /sdcpp/v1/jobs/...) is
// logged only when it fails. Control characters of the request's method and
// path are blanked.
http::Handler requestLogger(http::Handler next);

// listenHost: empty for "", "0.0.0.0" and "all" (every interface), else the
// text as given.
std::string listenHost(const std::string& bind);
// listenAddress: host:port, the host in brackets when it has a colon.
std::string listenAddress(const std::string& bind, const std::string& port);

}  // namespace server
