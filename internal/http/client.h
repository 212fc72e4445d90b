// The HTTP client (libcurl) that every part of the system calls: GET, HEAD,
// POST and other methods with headers, time-outs, cancellation, redirects
// followed by our own code so that every answer of a chain stays readable,
// and bodies collected into a string or streamed to a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace http {

// Headers keeps fields in arrival order, repeated names included; names
// compare without regard to ASCII case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Set replaces every value of the name with one value.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // Get gives the first value, or "" when the name is absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
  // Timeout covers the whole exchange: every redirect and the body. 0: none.
  std::chrono::milliseconds Timeout{0};
  // ConnectTimeout limits each connection attempt. 0: libcurl's default.
  std::chrono::milliseconds ConnectTimeout{0};
  // The transfer fails when fewer than LowSpeedLimit bytes a second arrive
  // on average over LowSpeedTime. Both 0: no such check.
  int64_t LowSpeedLimit = 0;
  std::chrono::milliseconds LowSpeedTime{0};
  bool FollowRedirects = true;
  int MaxRedirects = 10;
  // AuthorizationHTTPSOnly drops the Authorization header on every hop that
  // is not https (a bearer token must not cross the network in the clear).
  bool AuthorizationHTTPSOnly = false;
  // Resolve entries "host:port:address" pin host names (tests map names such
  // as "hf.test" to 127.0.0.1); those hosts also bypass any proxy.
  std::vector<std::string> Resolve;
};

struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;  // empty for Stream and for earlier answers of a chain
  std::string URL;   // the address this answer came from
  // Previous: the earlier answers of the redirect chain, first request first;
  // only the final response carries them.
  std::vector<Response> Previous;

  // ContentLength: the announced body length, -1 when unknown.
  int64_t ContentLength() const;
};

// BodySink receives the final response: OnResponse once with its status and
// headers (and the chain) before any body byte, then OnData for each piece of
// the body. An error from either stops the transfer and is returned as it is.
struct BodySink {
  std::function<base::Status(const Response&)> OnResponse;
  std::function<base::Status(std::string_view)> OnData;
};

// Do sends the request and collects the final body into Response::Body.
base::Result<Response> Do(const Request& req, std::stop_token stop = {});
// Stream sends the request and hands the final body to the sink piece by
// piece; the returned Response has an empty body.
base::Result<Response> Stream(const Request& req, const BodySink& sink, std::stop_token stop = {});

// ForwardAuthorization tells whether a request to target may carry the
// Authorization header given for a chain that began at first: the same host
// or a subdomain of it (a dot boundary: "evilexample.com" is not below
// "example.com"), and with httpsOnly only over https.
bool ForwardAuthorization(std::string_view first, std::string_view target, bool httpsOnly);

// Internal, exposed for tests.
struct urlParts {
  std::string scheme;
  std::string host;
};
base::Result<urlParts> parseURL(std::string_view url);
base::Result<std::string> resolveURL(std::string_view base, std::string_view ref);

}  // namespace http
