/*
 * Runs a loopback HTTP server that answers from scripted routes and records what it was asked.
 * Handler threads enter serve(), which records the request and copies its route under mu_, then
 * streams the body in pieces, with pause() called before each one. ReleaseStalls() and the
 * destructor set flags under the same mutex and wake held bodies through cv_. PatternBody and
 * PatternSha256 use the same repeating block as generated bodies, so a large download can be
 * checked against its hash alone.
 */
#include "http/testserver/testserver.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/codec.h"

namespace httptest {
namespace {

// Also the period of generated bodies: byte i of a body is block()[i % kBlock].
constexpr size_t kBlock = 1 << 20;

// block: 1 MiB of pseudo-random bytes; the body repeats it.
const std::string& block() {
  // Built on first use; the language makes this initialisation thread-safe, so handler threads may
  // race to the first call.
  static const std::string b = [] {
    std::string s(kBlock, '\0');
    // The fixed seed gives the same bytes in every run. It must not be 0, which the xor and shift
    // steps would map to 0 again.
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return s;
  }();
  return b;
}

// appendPattern adds n body bytes starting at offset.
void appendPattern(std::string& out, int64_t offset, size_t n) {
  const std::string& b = block();
  // With offset kBlock - 10 and n = 30, the first round appends the block's last 10 bytes and the
  // second its first 20.
  while (n > 0) {
    size_t at = static_cast<size_t>(offset % static_cast<int64_t>(kBlock));
    size_t take = std::min(n, kBlock - at);
    out.append(b, at, take);
    offset += static_cast<int64_t>(take);
    n -= take;
  }
}

// pieceLen: the next piece's length, cut so that a stall begins exactly at
// its byte.
size_t pieceLen(const Route& r, size_t offset, size_t left) {
  // With ChunkSize 1000 and StallAfter 2500, the piece at offset 2000 is cut to 500 bytes, so the
  // next one starts at 2500, where pause() holds it.
  size_t n = std::min(r.ChunkSize, left);
  if (r.StallAfter > static_cast<int64_t>(offset)) n = std::min(n, static_cast<size_t>(r.StallAfter) - offset);
  return n;
}

}  // namespace

Route WithBody(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  Route r;
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

Route WithStatus(int status, std::string body) {
  Route r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

std::string PatternBody(int64_t n, int64_t offset) {
  std::string out;
  out.reserve(static_cast<size_t>(n));
  appendPattern(out, offset, static_cast<size_t>(n));
  return out;
}

std::string PatternSha256(int64_t n) {
  base::Sha256 h;
  const std::string& b = block();
  // Each round starts at the block's first byte, since done is a multiple of kBlock until the last
  // one; the hash is thus that of PatternBody from offset 0.
  for (int64_t done = 0; done < n;) {
    size_t take = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(kBlock)));
    h.Update(b.data(), take);
    done += static_cast<int64_t>(take);
  }
  return h.Hex();
}

Server::Server() {
  // SO_REUSEADDR only: with SO_REUSEPORT a second server could share the port.
  svr_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A thread per connection, so stalled bodies never starve other requests.
  svr_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // The pattern accepts any path for these methods; serve() picks the route by exact path.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  svr_.Get(".*", handler);
  svr_.Post(".*", handler);
  svr_.Put(".*", handler);
  svr_.Patch(".*", handler);
  svr_.Delete(".*", handler);
  // Binding before the thread starts makes port_ known to URL() and Resolve() as soon as the
  // constructor returns.
  port_ = svr_.bind_to_any_port("127.0.0.1");
  thread_ = std::jthread([this] { svr_.listen_after_bind(); });
  // The socket already listens; wait for the accept loop so that stop()
  // in the destructor cannot come before it and be lost.
  while (!svr_.is_running())
    std::this_thread::yield();
}

Server::~Server() {
  {
    // Set under mu_, so that a waiter cannot test the flag, miss the notify and then sleep on.
    // Held bodies must end before the listening thread can finish and be joined.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  svr_.stop();
}

std::string Server::URL(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> Server::Resolve(const std::vector<std::string>& hosts) const {
  std::vector<std::string> out;
  for (const std::string& h : hosts)
    out.push_back(h + ":" + std::to_string(port_) + ":127.0.0.1");
  return out;
}

// May be called while the server runs: a new route for a known path serves later requests, and
// answers under way keep their own copy.
void Server::Handle(const std::string& path, Route route) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(route);
}

void Server::Redirect(const std::string& path, const std::string& location, int status) {
  Route r;
  r.Status = status;
  r.Headers.emplace_back("Location", location);
  Handle(path, std::move(r));
}

std::vector<Received> Server::Requests() const {
  // The result is a copy, as handler threads may append once the lock is gone.
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t Server::Count(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(received_.begin(), received_.end(), [&](const Received& r) { return r.Path == path; }));
}

void Server::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag stays set, so bodies that reach their stall later pass at once.
    released_ = true;
  }
  cv_.notify_all();
}

// pause waits as the route asks before the next piece; false when the server
// stops, which ends the body.
bool Server::pause(const Route& r, size_t offset, size_t sent) {
  std::unique_lock<std::mutex> lock(mu_);
  // A StallAfter of 0 holds the body before its first byte; a negative one never stalls.
  if (r.StallAfter >= 0 && static_cast<int64_t>(offset) >= r.StallAfter) {
    cv_.wait(lock, [&] { return released_ || stopping_; });
  }
  // The first piece goes out without delay. Waiting on cv_ gives up mu_ meanwhile and lets a stop
  // cut the delay short.
  if (r.ChunkDelay.count() > 0 && sent > 0) {
    cv_.wait_for(lock, r.ChunkDelay, [&] { return stopping_; });
  }
  return !stopping_;
}

void Server::serve(const httplib::Request& req, httplib::Response& res) {
  Route r;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the lookup, so requests answered with 404 are counted too.
    Received rec{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers)
      rec.Header.Add(k, v);
    received_.push_back(std::move(rec));
    auto it = routes_.find(req.path);
    if (it != routes_.end()) {
      r = it->second;
      found = true;
    }
  }
  if (!found) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  // Runs outside mu_, so the callback may itself call Handle() or Requests(). The route's Status
  // and Headers are not applied here.
  if (r.Custom) {
    r.Custom(req, res);
    return;
  }
  res.status = r.Status;
  for (const auto& [k, v] : r.Headers)
    res.set_header(k, v);
  // A Size of 0 or more selects the generated pattern and Body is ignored.
  bool generated = r.Size >= 0;
  int64_t size = generated ? r.Size : static_cast<int64_t>(r.Body.size());
  if (size == 0 && !r.NoLength && r.AnnouncedLength < 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  // send writes up to n bytes at offset; generated bodies go straight from
  // the pattern block, without a copy.
  auto send = [r, generated](httplib::DataSink& sink, size_t offset, size_t n) {
    if (!generated) return sink.write(r.Body.data() + offset, n);
    size_t at = offset % kBlock;
    // A write stops at the block's end; the provider is called again at the advanced offset for
    // the rest.
    return sink.write(block().data() + at, std::min(n, kBlock - at));
  };
  // Held by pointer so that copies of the provider share one count.
  auto sentPieces = std::make_shared<size_t>(0);
  if (r.NoLength) {
    res.set_chunked_content_provider(
        "application/octet-stream", [this, r, size, send, sentPieces](size_t offset, httplib::DataSink& sink) {
          if (static_cast<int64_t>(offset) >= size) {
            sink.done();
            return true;
          }
          if (!pause(r, offset, (*sentPieces)++)) return false;
          return send(sink, offset, pieceLen(r, offset, static_cast<size_t>(size) - offset));
        });
    return;
  }
  // With 100 real bytes and 150 announced, the client is promised 150 and the connection is cut at
  // offset 100.
  int64_t announced = r.AnnouncedLength >= 0 ? r.AnnouncedLength : size;
  res.set_content_provider(static_cast<size_t>(announced), "application/octet-stream",
                           [this, r, size, send, sentPieces](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Past the real size of a body announced longer: cut the connection.
                             if (static_cast<int64_t>(offset) >= size) return false;
                             if (!pause(r, offset, (*sentPieces)++)) return false;
                             return send(sink, offset,
                                         pieceLen(r, offset, std::min(length, static_cast<size_t>(size) - offset)));
                           });
}

}  // namespace httptest
