/*
 * Reduces URL paths to one canonical form and picks the route for a path by trying the registered
 * patterns in turn. Serving a request and looking up its body limit use the same match, so one
 * path leads both to the same route.
 */
#include "http/mux.h"

#include "base/strings.h"

namespace http {

// Keeps the parts as a stack: "/a/./b//../c/" pushes a and b, pops b, pushes c and gives "/a/c/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A trailing slash (also one after "." or "..") names a folder: keep it.
  bool trailing = base::EndsWith(path, "/") || base::EndsWith(path, "/.") || base::EndsWith(path, "/..");
  if (trailing && out.size() > 1) out += '/';
  return out;
}

void Mux::Handle(std::string pattern, Handler handler, size_t bodyLimit) {
  for (Route& r : routes_) {
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      r.bodyLimit = bodyLimit;
      return;
    }
  }
  routes_.push_back(Route{std::move(pattern), std::move(handler), bodyLimit});
}

// The result points into routes_, so a later Handle may invalidate it.
const Mux::Route* Mux::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    bool prefix = base::EndsWith(r.pattern, "/");
    bool hit = prefix ? base::StartsWith(path, r.pattern) : path == r.pattern;
    // Two hits of equal length would be the same pattern, which Handle rules out, so registration
    // order does not matter. For the path "/a/b", the pattern "/a/b" beats "/a/".
    if (hit && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

size_t Mux::BodyLimit(std::string_view path) const {
  const Route* r = Match(path);
  return r != nullptr ? r->bodyLimit : kDefaultBodyLimit;
}

void Mux::Serve(ServerRequest& req, ResponseWriter& w) const {
  const Route* r = Match(req.Path);
  if (r == nullptr || !r->handler) {
    WriteBody(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  r->handler(req, w);
}

}  // namespace http
