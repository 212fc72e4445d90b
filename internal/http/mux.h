// The route multiplexer of our HTTP servers: exact paths and path prefixes
// (a pattern ending in "/"), the longest matching pattern winning, on cleaned
// paths. Patterns carry no method: each handler checks it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace http {

// CleanPath gives the shortest equivalent of an absolute URL path: doubled
// slashes, "." and ".." parts removed (".." never climbs above "/"), a
// trailing slash kept. An empty path or one without a leading slash gets one.
std::string CleanPath(std::string_view path);

class Mux {
 public:
  struct Route {
    std::string pattern;
    Handler handler;
    size_t bodyLimit = kDefaultBodyLimit;  // the most body bytes read for it
  };

  // Handle registers a pattern; registering the same pattern again replaces it.
  void Handle(std::string pattern, Handler handler, size_t bodyLimit = kDefaultBodyLimit);

  // Match gives the route for a cleaned path, or nullptr.
  const Route* Match(std::string_view path) const;

  // BodyLimit gives the limit of the route for the path; unmatched paths get
  // the default.
  size_t BodyLimit(std::string_view path) const;

  // Serve answers the request through the route of req.Path (the front
  // cleans it), or with 404 and a short text when none matches.
  void Serve(ServerRequest& req, ResponseWriter& w) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace http
