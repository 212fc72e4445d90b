// A single-host reverse proxy for our HTTP servers, over the shared libcurl
// client: the request goes to the target with its method, path, query,
// headers (less the hop-by-hop ones) and body; redirects are passed back, not
// followed. Answers that the hook wants to read are buffered whole and may be
// changed; all others stream through unchanged, written from the handler's
// thread as they arrive.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "http/server.h"

namespace http {

// ProxyAnswer is the target's answer as the hook sees it.
struct ProxyAnswer {
  int Status = 0;
  Headers Header;
  std::string Body;
  std::string RequestPath;  // the path of the forwarded request
};

struct ReverseProxy {
  // Target: scheme, host and port of the one host, e.g. "http://localhost:1234".
  std::string Target;
  // Buffer decides from the answer's status and headers whether
  // ModifyResponse gets it; other answers are streamed.
  std::function<bool(const Response& head)> Buffer;
  // ModifyResponse may change a buffered answer; its error turns the answer
  // into a 502.
  std::function<base::Status(ProxyAnswer&)> ModifyResponse;
  // Request fields not passed on (besides the hop-by-hop ones).
  std::vector<std::string> DropRequestFields;

  // Serve forwards req and writes the answer into w; it returns when the
  // exchange is over. The request's body is moved into the forwarded
  // request. When the target cannot be reached or the hook fails the
  // client gets 502 with an empty body and a log line names the cause; a
  // client that hangs up (req.Stop) ends the exchange.
  void Serve(ServerRequest& req, ResponseWriter& w) const;
};

// EscapePath percent-encodes a decoded URL path for a request line: every
// byte but letters, digits, "-._~", "/" and "!$&'()*+,;=:@".
std::string EscapePath(std::string_view path);
// RawQuery gives the query of a request target, without the "?".
std::string RawQuery(std::string_view target);

}  // namespace http
