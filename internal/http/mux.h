// The route multiplexer of our HTTP servers: exact paths and path prefixes
// (a pattern ending in "/"), the longest matching pattern winning, on cleaned
// paths. cpp-httplib's own routes are regexes where the first match wins, so
// the servers register one catch-all handler and route here.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The body limit of a route that names none: enough for any small JSON body.
inline constexpr size_t kDefaultBodyLimit = 1u << 20;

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

  // Serve answers the request through the route of req.path (the front
  // cleans it), or with 404 and a short text when none matches.
  void Serve(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace http
