#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace http {

namespace {

// Private request fields the front passes to itself; the same names arriving
// from a client are removed first.
constexpr const char* kTooLargeField = "X-Velk-Front-Body-Too-Large";
constexpr const char* kContentTypeField = "X-Velk-Front-Content-Type";
// Fields cpp-httplib adds to every request as if the client had sent them.
constexpr const char* kLibraryFields[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool expectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

void setSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6) {
    // "::" must take IPv4 connections too, whatever the system default.
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
}

bool ipv6Available() {
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  close(s);
  return true;
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    host = std::string(addr.substr(1, end - 1));
    port = std::string(addr.substr(end + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;  // none, or a bare IPv6
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

std::string UnmapIPv4(std::string_view host) {
  in6_addr a6{};
  std::string h(host);
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf) != nullptr) return buf;
  }
  return h;
}

bool IsLoopbackIP(std::string_view host) {
  std::string h = UnmapIPv4(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::string PeerAddress(const httplib::Request& req) {
  return JoinHostPort(UnmapIPv4(req.remote_addr), std::to_string(req.remote_port));
}

bool BodyTooLarge(const httplib::Request& req) {
  return req.has_header(kTooLargeField);
}

base::Error ErrServerClosed() {
  return base::Error("http: Server closed", base::ErrorKind::Canceled);
}

bool Server::IsServerClosed(const base::Error& e) {
  return e.message() == ErrServerClosed().message();
}

// ConnectionQueue runs every connection on a thread of its own, up to a cap;
// beyond it connections wait for the next thread to come free. Finished
// threads are joined when the next connection arrives and at the end.
class Server::ConnectionQueue {
 public:
  explicit ConnectionQueue(size_t cap) : cap_(cap > 0 ? cap : 1) {}
  ~ConnectionQueue() {
    std::list<std::jthread> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      pending_.clear();
      done_.clear();
      all.swap(threads_);
    }
    // jthread joins each on destruction.
  }

  void enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    reapLocked();
    if (running_ >= cap_) {
      pending_.push_back(std::move(fn));
      return;
    }
    running_++;
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    // Assigned under mu_, which run() takes before it reports itself done.
    *self = std::jthread([this, self, f = std::move(fn)]() mutable { run(std::move(f), self); });
  }

  // waitIdle waits until no connection runs or waits; false at the deadline.
  bool waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return running_ == 0 && pending_.empty(); });
  }

 private:
  void run(std::function<void()> fn, std::list<std::jthread>::iterator self) {
    while (true) {
      fn();
      std::lock_guard<std::mutex> lk(mu_);
      if (pending_.empty()) {
        running_--;
        done_.push_back(self);
        cv_.notify_all();
        return;
      }
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  // REQUIRES: mu_ held
  void reapLocked() {
    for (auto it : done_) {
      if (it->joinable()) it->join();
      threads_.erase(it);
    }
    done_.clear();
  }

  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::jthread> threads_;
  std::vector<std::list<std::jthread>::iterator> done_;
  std::deque<std::function<void()>> pending_;
  size_t running_ = 0;
};

namespace {

// queueRef hands cpp-httplib a task queue it may delete while the threads
// stay owned by the server; shutdown waits in Server::Shutdown instead.
class queueRef final : public httplib::TaskQueue {
 public:
  explicit queueRef(std::function<void(std::function<void()>)> enq) : enq_(std::move(enq)) {}
  void enqueue(std::function<void()> fn) override { enq_(std::move(fn)); }
  void shutdown() override {}

 private:
  std::function<void(std::function<void()>)> enq_;
};

}  // namespace

Server::Server(Handler handler, std::function<size_t(std::string_view)> bodyLimit, ServerOptions opt)
    : handler_(std::move(handler)),
      bodyLimit_(std::move(bodyLimit)),
      opt_(opt),
      queue_(std::make_shared<ConnectionQueue>(opt.maxConnections)),
      svr_(std::make_unique<httplib::Server>()) {
  svr_->new_task_queue = [this]() -> httplib::TaskQueue* {
    ConnectionQueue* raw = queue_.get();
    return new queueRef([raw](std::function<void()> fn) { raw->enqueue(std::move(fn)); });
  };
  svr_->set_socket_options(setSocketOptions);
  svr_->set_tcp_nodelay(true);
  svr_->set_keep_alive_timeout(opt_.keepAlive.count());
  svr_->set_read_timeout(opt_.ioTimeout.count());
  svr_->set_write_timeout(opt_.ioTimeout.count());

  svr_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The request object belongs to the library and is not const there; the
    // fields changed here steer how it reads the body and writes the answer.
    auto& r = const_cast<httplib::Request&>(req);
    r.headers.erase(kTooLargeField);
    r.headers.erase(kContentTypeField);
    // Without a Content-Type the library reads a multipart body raw instead
    // of parsing it; the handlers get the field back.
    std::vector<std::string> types;
    for (auto [it, end] = r.headers.equal_range("Content-Type"); it != end; ++it)
      types.push_back(it->second);
    r.headers.erase("Content-Type");
    for (const std::string& t : types)
      r.headers.emplace(kContentTypeField, t);
    // Answers go out whole, as the handler made them.
    r.ranges.clear();
    if (expectsBody(r.method)) return httplib::Server::HandlerResponse::Unhandled;
    dispatch(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
    dispatch(req, res, &rd);
  };
  const std::string any = "[\\s\\S]*";
  svr_->Post(any, withBody);
  svr_->Put(any, withBody);
  svr_->Patch(any, withBody);
  svr_->Delete(any, withBody);
}

Server::~Server() {
  stopListening(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // Connection threads run code of the library's server: end them first.
  queue_.reset();
}

void Server::dispatch(const httplib::Request& orig, httplib::Response& res, const httplib::ContentReader* reader) {
  // The body is not read yet, so the copy is small.
  httplib::Request req = orig;
  for (const char* f : kLibraryFields)
    req.headers.erase(f);
  std::vector<std::string> types;
  for (auto [it, end] = req.headers.equal_range(kContentTypeField); it != end; ++it)
    types.push_back(it->second);
  req.headers.erase(kContentTypeField);
  for (const std::string& t : types)
    req.headers.emplace("Content-Type", t);
  req.path = CleanPath(orig.path);

  bool tooLarge = false;
  if (reader != nullptr) {
    size_t limit = bodyLimit_ ? bodyLimit_(req.path) : kDefaultBodyLimit;
    long long declared = -1;
    if (req.has_header("Content-Length") && !base::ParseInt64(req.get_header_value("Content-Length"), declared)) {
      declared = -1;
    }
    // A request without a length and not chunked has no body; the library
    // would read until the client closes.
    bool chunked = base::ContainsFold(req.get_header_value("Transfer-Encoding"), "chunked");
    if (!chunked && declared <= 0) {
      // nothing to read
    } else if (declared > 0 && static_cast<unsigned long long>(declared) > limit) {
      tooLarge = true;
    } else {
      bool ok = (*reader)([&](const char* data, size_t n) {
        if (req.body.size() + n > limit) {
          tooLarge = true;
          return false;
        }
        req.body.append(data, n);
        return true;
      });
      if (!ok && !tooLarge) {
        res.status = 400;
        res.set_content("request body could not be read\n", "text/plain; charset=utf-8");
        res.set_header("Connection", "close");
        return;
      }
    }
    res.status = -1;  // the library marks a stopped read as 400: the handler answers
    if (tooLarge) {
      req.body.clear();
      req.headers.emplace(kTooLargeField, "1");
    }
  }
  // The library compresses for clients that accept it; our answers go out
  // as the handlers wrote them.
  const_cast<httplib::Request&>(orig).headers.erase("Accept-Encoding");

  handler_(req, res);
  if (tooLarge) res.set_header("Connection", "close");
}

base::Status Server::Bind(const std::string& host, int port) {
  std::string h = host;
  if (h.empty()) h = ipv6Available() ? "::" : "0.0.0.0";
  errno = 0;
  bool ok = false;
  if (port == 0) {
    int p = svr_->bind_to_any_port(h);
    ok = p > 0;
    if (ok) port = p;
  } else {
    ok = svr_->bind_to_port(h, port);
  }
  if (!ok) {
    int err = errno;
    std::string addr = JoinHostPort(host, std::to_string(port));
    if (err != 0) return base::Errorf("listen tcp {}: {}", addr, base::ErrnoText(err));
    return base::Errorf("listen tcp {}: cannot listen", addr);
  }
  port_ = port;
  std::lock_guard<std::mutex> lk(mu_);
  bound_ = true;
  return base::Ok();
}

base::Status Server::Serve() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!bound_) return base::Error("http: server not bound");
    if (stop_.stop_requested()) return ErrServerClosed();
    serving_ = true;
  }
  bool ok = svr_->listen_after_bind();
  {
    std::lock_guard<std::mutex> lk(mu_);
    serving_ = false;
  }
  if (stop_.stop_requested()) return ErrServerClosed();
  if (!ok) return base::Error("http: accepting connections failed");
  return ErrServerClosed();
}

void Server::stopListening(std::chrono::steady_clock::time_point deadline) {
  stop_.request_stop();
  // The library's stop() does nothing until its accept loop has begun, so
  // repeat it while Serve is still on its way in.
  while (true) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!serving_) return;
    }
    svr_->stop();
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Server::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  stopListening(deadline);
  return queue_->waitIdle(deadline);
}

}  // namespace http
