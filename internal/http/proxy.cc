#include "http/proxy.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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

// How many streamed bytes may wait for a slow client before the transfer
// from the target pauses.
constexpr size_t kMaxQueued = 4u << 20;

struct exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool head = false;
  bool finished = false;
  bool buffering = false;
  bool consumerGone = false;
  Response resp;
  std::string body;
  std::deque<std::string> chunks;
  size_t queued = 0;
  std::optional<base::Error> err;
  Request out;
  std::function<void()> done;
  std::once_flag doneOnce;
  // Last member: joined before the rest is destroyed.
  std::jthread worker;

  void finish() {
    std::call_once(doneOnce, [&] {
      if (done) done();
    });
  }
};

void copyAnswerFields(const Response& from, httplib::Response& to, bool skipType) {
  auto tokens = connectionTokens([&](std::string_view n) { return from.Header.Values(n); });
  for (const auto& [name, value] : from.Header.All()) {
    if (isHopField(name, tokens) || base::EqualFold(name, "Content-Length")) continue;
    if (skipType && base::EqualFold(name, "Content-Type")) continue;
    to.headers.emplace(name, value);
  }
}

void fail(httplib::Response& res, const base::Error& e) {
  base::Logf("http: proxy error: {}", e.message());
  res.headers.clear();
  res.body.clear();
  res.status = 502;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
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

void ReverseProxy::Serve(const httplib::Request& req, httplib::Response& res, std::function<void()> done,
                         std::stop_token stop) const {
  auto ex = std::make_shared<exchange>();
  ex->done = std::move(done);

  Request& out = ex->out;
  out.Method = req.method;
  std::string target = Target;
  while (base::EndsWith(target, "/"))
    target.pop_back();
  out.URL = target + EscapePath(req.path);
  if (std::string q = RawQuery(req.target); !q.empty()) out.URL += "?" + q;
  out.FollowRedirects = false;
  out.Body = req.body;

  auto tokens = connectionTokens([&](std::string_view n) {
    std::vector<std::string> v;
    for (auto [it, end] = req.headers.equal_range(std::string(n)); it != end; ++it)
      v.push_back(it->second);
    return v;
  });
  for (const auto& [name, value] : req.headers) {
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
  std::string client = UnmapIPv4(req.remote_addr);
  if (!client.empty()) {
    std::string prior = out.Header.Get("X-Forwarded-For");
    out.Header.Set("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
  }

  auto buffer = Buffer;
  bool head = req.method == "HEAD";
  exchange* raw = ex.get();
  ex->worker = std::jthread([raw, buffer, head, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(own, [&] { both.request_stop(); });
    std::stop_callback b(stop, [&] { both.request_stop(); });
    BodySink sink;
    sink.OnResponse = [raw, buffer, head](const Response& r) {
      std::lock_guard<std::mutex> lk(raw->mu);
      raw->resp = r;
      // Streaming needs a known length and type; everything else is small.
      raw->buffering = head || (buffer && buffer(r)) || r.ContentLength() <= 0 || r.Header.Get("Content-Type").empty();
      raw->head = true;
      raw->cv.notify_all();
      return base::Ok();
    };
    sink.OnData = [raw](std::string_view piece) -> base::Status {
      std::unique_lock<std::mutex> lk(raw->mu);
      if (raw->buffering) {
        raw->body.append(piece);
        return base::Ok();
      }
      raw->cv.wait(lk, [&] { return raw->queued < kMaxQueued || raw->consumerGone; });
      if (raw->consumerGone) return base::Error("client went away");
      raw->chunks.emplace_back(piece);
      raw->queued += piece.size();
      raw->cv.notify_all();
      return base::Ok();
    };
    auto r = Stream(raw->out, sink, both.get_token());
    std::lock_guard<std::mutex> lk(raw->mu);
    if (!r) raw->err = r.error();
    raw->finished = true;
    raw->cv.notify_all();
  });

  std::unique_lock<std::mutex> lk(ex->mu);
  ex->cv.wait(lk, [&] { return ex->head || ex->finished; });
  if (!ex->head) {
    base::Error e = ex->err.value_or(base::Error("no answer"));
    lk.unlock();
    fail(res, e);
    ex->finish();
    return;
  }

  if (ex->buffering) {
    ex->cv.wait(lk, [&] { return ex->finished; });
    if (ex->err) {
      base::Error e = *ex->err;
      lk.unlock();
      fail(res, e);
      ex->finish();
      return;
    }
    ProxyAnswer a{ex->resp.Status, ex->resp.Header, std::move(ex->body), req.path};
    lk.unlock();
    if (ModifyResponse) {
      if (auto st = ModifyResponse(a); !st) {
        fail(res, st.error());
        ex->finish();
        return;
      }
    }
    Response changed;
    changed.Header = std::move(a.Header);
    copyAnswerFields(changed, res, false);
    res.status = a.Status;
    res.body = std::move(a.Body);
    ex->finish();
    return;
  }

  // Streamed: the head goes out now, the body as it arrives.
  copyAnswerFields(ex->resp, res, true);
  res.status = ex->resp.Status;
  std::string type = ex->resp.Header.Get("Content-Type");
  size_t length = static_cast<size_t>(ex->resp.ContentLength());
  lk.unlock();
  res.set_content_provider(
      length, type,
      [ex](size_t, size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> l(ex->mu);
        ex->cv.wait(l, [&] { return !ex->chunks.empty() || ex->finished; });
        if (ex->chunks.empty()) return false;  // the target's body ended short or failed
        std::string c = std::move(ex->chunks.front());
        ex->chunks.pop_front();
        ex->queued -= c.size();
        ex->cv.notify_all();
        l.unlock();
        return sink.write(c.data(), c.size());
      },
      [ex](bool) {
        {
          std::lock_guard<std::mutex> l(ex->mu);
          ex->consumerGone = true;
          ex->cv.notify_all();
        }
        ex->worker.request_stop();
        ex->finish();
      });
}

}  // namespace http
