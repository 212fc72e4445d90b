/*
 * Forwards a server request to one target and relays the answer through two callbacks, one for the
 * head and one for the body pieces. The head callback picks the way: a streamed answer is written
 * as it arrives, a buffered one is collected and written after the exchange, once the hook has
 * seen it. That choice also bounds the error handling, since a 502 can replace an answer only
 * while nothing of it has gone out.
 */
#include "http/proxy.h"

#include "base/log.h"
#include "base/strings.h"

namespace http {

namespace {

// Fields that belong to one connection, never forwarded either way.
constexpr std::string_view kHopFields[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

bool isHopField(std::string_view name, const std::vector<std::string>& connectionTokens) {
  for (std::string_view h : kHopFields) {
    if (base::EqualFold(name, h)) return true;
  }
  for (const std::string& t : connectionTokens) {
    if (base::EqualFold(name, t)) return true;
  }
  return false;
}

// Lists the field names that Connection declares hop-by-hop, over repeated fields: "keep-alive,
// X-Hop" gives both names, and blank items are skipped.
template <typename GetValues>
std::vector<std::string> connectionTokens(GetValues values) {
  std::vector<std::string> out;
  for (const std::string& v : values("Connection")) {
    for (const std::string& t : base::Split(v, ",")) {
      std::string_view tt = base::TrimSpace(t);
      if (!tt.empty()) out.emplace_back(tt);
    }
  }
  return out;
}

// Hop fields are judged by the answer's own Connection field. withLength is false when the caller
// sends a body whose size may differ from the target's.
void copyAnswerFields(const Headers& from, ResponseWriter& to, bool withLength) {
  auto tokens = connectionTokens([&](std::string_view n) { return from.Values(n); });
  for (const auto& [name, value] : from.All()) {
    if (isHopField(name, tokens)) continue;
    if (!withLength && base::EqualFold(name, "Content-Length")) continue;
    to.Header().Add(name, value);
  }
}

// Only for use before WriteHead: the fields gathered so far are thrown away, so the 502 carries
// none of the target's.
void fail(ResponseWriter& w, const base::Error& e) {
  base::Logf("http: proxy error: {}", e.message());
  w.Header() = Headers();
  w.WriteHead(502);
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 0x80 up give a valid index into hex: 0xC3 has the halves 12 and 3
  // and becomes "%C3".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string RawQuery(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

void ReverseProxy::Serve(ServerRequest& req, ResponseWriter& w) const {
  Request out;
  out.Method = req.Method;
  std::string target = Target;
  while (base::EndsWith(target, "/"))
    target.pop_back();
  out.URL = target + EscapePath(req.Path);
  if (!req.RawQuery.empty()) out.URL += "?" + req.RawQuery;
  out.FollowRedirects = false;
  // The body is not needed here any more: it moves on rather than being copied.
  out.Body = std::move(req.Body);

  auto tokens = connectionTokens([&](std::string_view n) { return req.Header.Values(n); });
  for (const auto& [name, value] : req.Header.All()) {
    if (isHopField(name, tokens)) continue;
    // The client's length and host describe its own exchange; its encoding
    // was undone when the body was read.
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Host") || base::EqualFold(name, "Expect") ||
        base::EqualFold(name, "Content-Encoding")) {
      continue;
    }
    bool drop = false;
    for (const std::string& d : DropRequestFields)
      drop = drop || base::EqualFold(name, d);
    if (!drop) out.Header.Add(name, value);
  }
  // Comes after the copy loop, so listing X-Forwarded-For in DropRequestFields discards the
  // client's list but still names this peer. A prior "a" and the peer "b" give "a, b".
  if (!req.RemoteHost.empty()) {
    std::string prior = out.Header.Get("X-Forwarded-For");
    out.Header.Set("X-Forwarded-For", prior.empty() ? req.RemoteHost : prior + ", " + req.RemoteHost);
  }

  bool head = req.Method == "HEAD";
  bool gotHead = false, buffering = false, clientGone = false;
  Response answer;
  std::string body;
  BodySink sink;
  sink.OnResponse = [&](const Response& r) {
    answer = r;
    gotHead = true;
    // Streaming needs a known length and type; everything else is small.
    buffering = head || (Buffer && Buffer(r)) || r.ContentLength() <= 0 || r.Header.Get("Content-Type").empty();
    if (!buffering) {
      copyAnswerFields(r.Header, w, true);
      w.WriteHead(r.Status);
    }
    return base::Ok();
  };
  sink.OnData = [&](std::string_view piece) -> base::Status {
    if (buffering) {
      body.append(piece);
      return base::Ok();
    }
    if (!w.Write(piece)) {
      // Marks the failure as the client's, so that it is not logged as a proxy error below.
      clientGone = true;
      return base::Error("client went away");
    }
    return base::Ok();
  };
  auto r = Stream(out, sink, req.Stop);
  base::FreeString(out.Body);
  if (gotHead && !buffering) {
    // Streamed: a body that ended short leaves the answer short of its
    // length, and the server closes the connection.
    if (!r && !clientGone) base::Logf("http: proxy error: {}", r.error().message());
    return;
  }
  // Also reached when the target fails midway through a buffered body: the client has seen nothing
  // yet, so the part collected is dropped for a 502.
  if (!r) return fail(w, r.error());
  ProxyAnswer a{answer.Status, answer.Header, std::move(body), req.Path};
  if (ModifyResponse) {
    if (auto st = ModifyResponse(a); !st) return fail(w, st.error());
  }
  // An answer to HEAD has no body to measure, so the target's length is passed on; otherwise the
  // length is that of the body after the hook.
  copyAnswerFields(a.Header, w, head);
  if (!head) w.Header().Set("Content-Length", std::to_string(a.Body.size()));
  w.WriteHead(a.Status);
  if (!head) w.Write(a.Body);
}

}  // namespace http
