// The HTTP front of velksd-server: the route table, the wrappers around it
// (access log outermost, then the optional access key, then the routes) and
// the listen address.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "config/models.h"
#include "engine_like.h"
#include "http/mux.h"
#include "requestlog.h"

namespace server {

struct FrontConfig {
  EngineLike* engine = nullptr;
  config::Model model;
  std::filesystem::path outputDir;
  RequestLog* log = nullptr;  // none: no request log
  RequestArchive* archive = nullptr;
  std::chrono::system_clock::time_point started;  // for /v1/models
  std::string apiKey;                             // empty: no key check
  std::stop_token stop;                           // the requests' cancellation
};

struct Front {
  http::Mux mux;
  http::Handler handler;  // the wrapped mux: serve every request through it
};

// newFront registers the route table and builds the wrappers.
std::unique_ptr<Front> newFront(const FrontConfig& cfg);

// requestLogger writes the access log lines around next. The control
// panel's polling (GET of /v1/models, /velksd/status, /sdcpp/v1/jobs/...) is
// logged only when it fails.
http::Handler requestLogger(http::Handler next);
// recordedStatus: the status an answer went out with, 0 when the handler
// wrote nothing at all.
int recordedStatus(const httplib::Response& res);
// recordedBytes: the body bytes of the answer.
long long recordedBytes(const httplib::Response& res);

// listenHost: empty for "", "0.0.0.0" and "all" (every interface), else the
// text as given.
std::string listenHost(const std::string& bind);
// listenAddress: host:port, the host in brackets when it has a colon.
std::string listenAddress(const std::string& bind, const std::string& port);

}  // namespace server
