#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "http/mux.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unescape decodes %XX, and "+" as a blank in query texts.
bool unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// A field a handler set that would break the framing of the answer (a line
// break in a value) is left out.
bool sendableField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string reasonPhrase(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r.front() == '<') return "Status " + std::to_string(status);
  return std::string(r.data(), r.size());
}

// requestParser fills a ServerRequest as the head and the body arrive.
class requestParser : public bhttp::basic_parser<true> {
 public:
  explicit requestParser(ServerRequest& r) : r_(r) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    body_limit(boost::none);  // decided from the head, by the server
  }
  bool badVersion = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    if (version != 10 && version != 11) {
      badVersion = true;
      ec = bhttp::error::bad_version;
      return;
    }
    r_.Method.assign(method.data(), method.size());
    r_.Target.assign(target.data(), target.size());
    r_.ProtoMinor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (++fields_ > kMaxHeaderFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    r_.Header.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The server has checked the length against the path's limit.
    if (length && *length <= (std::uint64_t{1} << 40)) r_.Body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view s, beast::error_code&) override {
    r_.Body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code&) override {
    r_.Body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ServerRequest& r_;
  size_t fields_ = 0;
};

// workerPool runs tasks on threads that it keeps for a while when idle, and
// starts a new one whenever all are busy: a task may block for minutes.
class workerPool {
 public:
  ~workerPool() { stop(); }

  void run(std::function<void()> task) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    reapLocked();
    tasks_.push_back(std::move(task));
    if (waiting_ >= tasks_.size()) {
      cv_.Signal();
      return;
    }
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    // Assigned under mu_, which the worker takes before it reports itself done.
    *self = std::jthread([this, self] { work(self); });
  }

  // stop lets the workers finish their tasks and joins them.
  void stop() EXCLUDES(mu_) {
    std::list<std::jthread> all;
    {
      base::MutexLock lock(&mu_);
      stopping_ = true;
      cv_.SignalAll();
      reapLocked();
      all.swap(threads_);
    }
    all.clear();  // joins
  }

 private:
  void work(std::list<std::jthread>::iterator self) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    while (true) {
      waiting_++;
      auto idleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (tasks_.empty() && !stopping_ && cv_.WaitUntil(&mu_, idleEnd)) {
      }
      bool got = !tasks_.empty() || stopping_;
      waiting_--;
      if (!got || tasks_.empty()) break;
      std::function<void()> t = std::move(tasks_.front());
      tasks_.pop_front();
      lock.Unlock();
      t();
      t = nullptr;
      lock.Lock();
    }
    if (!stopping_) done_.push_back(self);
  }

  void reapLocked() REQUIRES(mu_) {
    for (auto it : done_) {
      if (it->joinable()) it->join();
      threads_.erase(it);
    }
    done_.clear();
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::list<std::jthread> threads_ GUARDED_BY(mu_);
  std::vector<std::list<std::jthread>::iterator> done_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

constexpr size_t kWriteBuffer = 64u << 10;
// Bytes a client may send ahead while its request is served (pipelined
// requests); past this the server stops reading until the answer is done.
constexpr size_t kMaxReadAhead = 2 * kMaxHeadBytes;
constexpr int kIOThreads = 2;

}  // namespace

std::string ServerRequest::RemoteAddr() const {
  return JoinHostPort(RemoteHost, std::to_string(RemotePort));
}

std::string ServerRequest::Query(std::string_view name) const {
  for (const std::string& pair : base::Split(RawQuery, "&")) {
    size_t eq = pair.find('=');
    std::string k, v;
    if (!unescape(std::string_view(pair).substr(0, eq), k, true)) continue;
    if (k != name) continue;
    if (eq == std::string::npos) return "";
    if (!unescape(std::string_view(pair).substr(eq + 1), v, true)) continue;
    return v;
  }
  return "";
}

bool PathUnescape(std::string_view in, std::string& out) {
  return unescape(in, out, false);
}

void WriteBody(ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  if (!contentType.empty()) w.Header().Set("Content-Type", std::string(contentType));
  if (bodyAllowed(status)) w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHead(status);
  if (!body.empty()) w.Write(body);
}

void ResponseRecorder::WriteHead(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

bool ResponseRecorder::Write(std::string_view bytes) {
  if (status_ == 0) WriteHead(200);
  if (gone_ || !bodyAllowed(status_)) return false;
  body_.append(bytes);
  return true;
}

bool ResponseRecorder::Flush() {
  if (status_ == 0) WriteHead(200);
  flushes_++;
  return !gone_;
}

base::Error ErrServerClosed() {
  return base::Error("http: Server closed", base::ErrorKind::Canceled);
}

bool Server::IsServerClosed(const base::Error& e) {
  return e.message() == ErrServerClosed().message();
}

namespace {
class conn;

// ioWait is what a worker waits for: an I/O operation run on the strand. It
// is shared, so that an operation that ends after its waiter gave up (the
// connection died) touches nothing of the waiter's.
struct ioWait {
  bool done = false;
  boost::system::error_code ec;
};

struct serverState {
  Handler handler;
  ServerOptions opt;
  std::stop_source stop;
  workerPool workers;

  base::Mutex mu;
  base::CondVar cv;
  bool bound GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  int port = 0;
  std::map<std::string, size_t> perPeer GUARDED_BY(mu);
  size_t remote GUARDED_BY(mu) = 0;
  size_t loopback GUARDED_BY(mu) = 0;
  std::map<conn*, std::weak_ptr<conn>> conns GUARDED_BY(mu);
  std::vector<std::jthread> ioThreads;

  // Declared last, so it goes first: pending operations hold connections,
  // whose destructors reach the members above.
  asio::io_context ioc{kIOThreads};
  // The listener's operations and its closing run on a strand of their own.
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // admit counts a new connection; false when it is over a limit.
  bool admit(const std::string& host, bool isLoopback) EXCLUDES(mu) {
    base::MutexLock lock(&mu);
    if (stopping) return false;
    if (isLoopback) {
      if (loopback >= opt.MaxLoopbackConnections) return false;
      loopback++;
      return true;
    }
    size_t& n = perPeer[host];
    if (n >= opt.MaxConnectionsPerPeer || remote >= opt.MaxRemoteConnections) {
      if (n == 0) perPeer.erase(host);
      return false;
    }
    n++;
    remote++;
    return true;
  }

  void release(const std::string& host, bool isLoopback, conn* c) EXCLUDES(mu) {
    base::MutexLock lock(&mu);
    conns.erase(c);
    if (isLoopback) {
      loopback--;
    } else {
      remote--;
      auto it = perPeer.find(host);
      if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    }
    cv.SignalAll();
  }

  void accept();
};

// conn is one connection. Its socket, timers and buffer belong to its strand;
// a request's body reading and its answer are driven from the worker thread
// that runs the handler, which waits while the strand does the I/O.
class conn : public std::enable_shared_from_this<conn> {
 public:
  conn(serverState& srv, tcp::socket sock, std::string host, int port, bool isLoopback)
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        wtimer_(sock_.get_executor()),
        host_(std::move(host)),
        port_(port),
        loopback_(isLoopback) {}
  ~conn() { srv_.release(host_, loopback_, this); }

  void start() {
    beast::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // A child process (the engine) must never hold a client's connection.
    int fd = sock_.native_handle();
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->nextRequest(); });
  }

  tcp::socket::executor_type executor() { return sock_.get_executor(); }

  // stopNow: the server shuts down. Runs on the strand.
  void stopNow() {
    stopping_ = true;
    if (!busy_) closeSocket();
  }

  // Called on a worker thread: the request's body, then the handler.
  void serve();

  // send writes the pieces and waits; false once the client is gone.
  bool send(std::vector<std::string_view> pieces);
  void markClose() { closeAfter_ = true; }
  bool keepAlive() const { return keepAlive_ && !closeAfter_; }
  const ServerRequest& request() const { return req_; }

  // markDead: the server gave up on the connection; writers waiting return.
  void markDead() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    dead_ = true;
    cv_.SignalAll();
  }

 private:
  void arm(asio::steady_timer& t, std::chrono::milliseconds d, unsigned& gen) {
    unsigned g = ++gen;
    t.expires_after(d);
    t.async_wait([self = shared_from_this(), &gen, g](beast::error_code ec) {
      if (ec || g != gen) return;
      self->closeSocket();
    });
  }
  void disarm(asio::steady_timer& t, unsigned& gen) {
    ++gen;
    t.cancel();
  }

  void closeSocket() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    disarm(timer_, gen_);
    disarm(wtimer_, wgen_);
    base::MutexLock lock(&mu_);
    dead_ = true;
    cv_.SignalAll();
  }

  // lingerClose ends a connection whose client may still be sending (an
  // early answer): the answer is not lost to a reset, the rest is read
  // and thrown away for a short while.
  void lingerClose() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeSocket();
    arm(timer_, std::chrono::milliseconds(1000), gen_);
    drain(0);
  }
  void drain(size_t total) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    sock_.async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf, total](beast::error_code ec, size_t n) {
      if (ec || total + n > (1u << 20)) return self->closeSocket();
      self->drain(total + n);
    });
  }

  void nextRequest() {
    busy_ = false;
    if (stopping_ || !sock_.is_open()) return closeSocket();
    req_ = ServerRequest{};
    parser_.emplace(req_);
    if (buf_.size() > 0) return readHead();
    arm(timer_, srv_.opt.IdleTimeout, gen_);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->closeSocket();
      self->readHead();
    });
  }

  void readHead() {
    if (stopping_) return closeSocket();
    // The head must be complete within the limit from its first byte on.
    arm(timer_, srv_.opt.HeadTimeout, gen_);
    bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->disarm(self->timer_, self->gen_);
      if (ec) return self->headFailed(ec);
      self->onHead();
    });
  }

  void headFailed(beast::error_code ec) {
    if (!sock_.is_open() || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == bhttp::error::header_limit || ec == asio::error::operation_aborted || stopping_) {
      return closeSocket();
    }
    // A malformed head: say so, then close (the rest cannot be framed).
    busy_ = true;
    auto msg = std::make_shared<std::string>(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 12\r\n\r\nBad Request\n");
    asio::async_write(sock_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code e, size_t) {
      if (e) return self->closeSocket();
      self->lingerClose();
    });
  }

  void onHead() {
    busy_ = true;
    req_.RemoteHost = host_;
    req_.RemotePort = port_;
    keepAlive_ = parser_->keep_alive();
    closeAfter_ = false;
    {
      base::MutexLock lock(&mu_);
      if (dead_) return;
    }
    reqStop_ = std::stop_source();
    req_.Stop = reqStop_.get_token();
    srv_.workers.run([self = shared_from_this()] { self->serve(); });
  }

  void afterRequest() {
    disarm(wtimer_, wgen_);
    if (watching_) {
      // The read that watches for a hang-up must end before the next one.
      resume_ = true;
      beast::error_code ec;
      sock_.cancel(ec);
      return;
    }
    finishRequest();
  }
  void finishRequest() {
    resume_ = false;
    if (!sock_.is_open() || peerGone_) return closeSocket();
    if (!keepAlive() || stopping_) return lingerClose();
    nextRequest();
  }

 public:
  // startWatch reads ahead while the handler runs: bytes are kept for the
  // next request, the end of the stream stops the request's token.
  void startWatch() {
    if (!sock_.is_open() || buf_.size() >= kMaxReadAhead) return;
    watching_ = true;
    auto space = buf_.prepare(std::min<size_t>(16384, kMaxReadAhead - buf_.size()));
    sock_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->watching_ = false;
      if (!ec) {
        self->buf_.commit(n);
        if (self->resume_) return self->finishRequest();
        return self->startWatch();
      }
      if (ec != asio::error::operation_aborted) {
        self->peerGone_ = true;
        self->reqStop_.request_stop();
      }
      if (self->resume_) self->finishRequest();
    });
  }

  void postAfterRequest() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->afterRequest(); });
  }

  // readBody reads the body on the strand; the worker waits. false when the
  // connection failed (the request is dropped); tooLarge when a chunked body
  // went past the limit.
  bool readBody(size_t limit, bool& tooLarge);

  bool peerGone() const { return peerGone_; }

 private:
  void readSome(std::shared_ptr<ioWait> w) {
    arm(timer_, srv_.opt.StallTimeout, gen_);
    bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this(), w](beast::error_code ec, size_t) {
      self->disarm(self->timer_, self->gen_);
      if (ec || self->parser_->is_done()) return self->finish(*w, ec);
      self->readSome(w);
    });
  }
  void finish(ioWait& w, beast::error_code ec);

  serverState& srv_;
  tcp::socket sock_;
  asio::steady_timer timer_, wtimer_;
  unsigned gen_ = 0, wgen_ = 0;
  beast::flat_buffer buf_;
  std::string host_;
  int port_;
  bool loopback_;

  // strand state
  ServerRequest req_;
  std::optional<requestParser> parser_;
  std::stop_source reqStop_;
  bool busy_ = false, stopping_ = false, watching_ = false, resume_ = false, peerGone_ = false;
  bool keepAlive_ = true, closeAfter_ = false;

  // the hand-over between the worker and the strand
  base::Mutex mu_;
  base::CondVar cv_;
  bool dead_ GUARDED_BY(mu_) = false;
};

// connWriter is the server's ResponseWriter of one request.
class connWriter : public ResponseWriter {
 public:
  connWriter(conn& c, const ServerRequest& req) : c_(c), head_(req.Method == "HEAD"), minor_(req.ProtoMinor) {}

  Headers& Header() override { return h_; }
  void WriteHead(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  bool Write(std::string_view b) override {
    if (status_ == 0) WriteHead(200);
    if (failed_ || !bodyAllowed(status_)) return false;
    bytes_ += static_cast<int64_t>(b.size());
    if (head_ || b.empty()) return true;
    if (buf_.size() + b.size() <= kWriteBuffer) {
      buf_.append(b);
      return true;
    }
    return sendNow(b, false);
  }
  bool Flush() override {
    if (status_ == 0) WriteHead(200);
    if (failed_) return false;
    return sendNow({}, false);
  }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return bytes_; }

  // finish completes the answer when the handler has returned.
  void finish() {
    if (status_ == 0) WriteHead(200);
    if (!failed_) sendNow({}, true);
    if (failed_) c_.markClose();
  }

 private:
  std::string headText(bool final) {
    bool noBody = !bodyAllowed(status_);
    Headers out;
    for (const auto& [name, value] : h_.All()) {
      if (!sendableField(name, value)) continue;
      if (base::EqualFold(name, "Transfer-Encoding") || base::EqualFold(name, "Connection")) continue;
      if (base::EqualFold(name, "Content-Length")) {
        long long n = -1;
        if (noBody || declared_ >= 0 || !base::ParseInt64(value, n) || n < 0) continue;
        declared_ = n;
      }
      out.Add(name, value);
    }
    if (!noBody && declared_ < 0) {
      if (final) {
        declared_ = bytes_;
        if (!head_ || bytes_ > 0) out.Add("Content-Length", std::to_string(bytes_));
      } else if (minor_ >= 1) {
        chunked_ = true;
        out.Add("Transfer-Encoding", "chunked");
      } else {
        c_.markClose();  // the end of the body is the end of the connection
      }
    }
    if (!c_.keepAlive()) out.Add("Connection", "close");
    std::string s =
        "HTTP/1." + std::to_string(minor_) + " " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
    for (const auto& [name, value] : out.All()) {
      s += name;
      s += ": ";
      s += value;
      s += "\r\n";
    }
    s += "\r\n";
    return s;
  }

  bool sendNow(std::string_view extra, bool final) {
    std::string head;
    if (!headSent_) head = headText(final);
    bool noBody = head_ || !bodyAllowed(status_);
    std::string_view a = buf_, b = extra;
    if (noBody) a = b = {};
    if (!noBody && declared_ >= 0) {
      // Never more than the announced length: the rest would be read as the
      // next answer.
      auto room = static_cast<size_t>(std::max<int64_t>(0, declared_ - sent_));
      if (a.size() > room) {
        a = a.substr(0, room);
        failed_ = true;
      }
      room -= a.size();
      if (b.size() > room) {
        b = b.substr(0, room);
        failed_ = true;
      }
    }
    std::vector<std::string_view> pieces;
    if (!head.empty()) pieces.push_back(head);
    std::string chunkHead;
    size_t n = a.size() + b.size();
    if (chunked_ && n > 0) {
      chunkHead = fmt::format("{:x}\r\n", n);
      pieces.push_back(chunkHead);
    }
    if (!a.empty()) pieces.push_back(a);
    if (!b.empty()) pieces.push_back(b);
    if (chunked_ && n > 0) pieces.push_back("\r\n");
    if (chunked_ && final) pieces.push_back("0\r\n\r\n");
    sent_ += static_cast<int64_t>(n);
    headSent_ = true;
    bool ok = pieces.empty() || c_.send(std::move(pieces));
    buf_.clear();
    if (!ok) failed_ = true;
    if (final && !noBody && declared_ >= 0 && sent_ < declared_) c_.markClose();  // short of its length
    return ok && !failed_;
  }

  conn& c_;
  Headers h_;
  bool head_;
  int minor_;
  int status_ = 0;
  int64_t bytes_ = 0, sent_ = 0, declared_ = -1;
  std::string buf_;
  bool headSent_ = false, chunked_ = false, failed_ = false;
};

bool conn::send(std::vector<std::string_view> pieces) {
  base::MutexLock lock(&mu_);
  if (dead_) return false;
  auto w = std::make_shared<ioWait>();
  asio::post(sock_.get_executor(), [self = shared_from_this(), pieces, w] {
    // A closed socket: the waiter may be gone, and the pieces with it.
    if (!self->sock_.is_open()) return self->finish(*w, asio::error::bad_descriptor);
    std::vector<asio::const_buffer> bufs;
    for (std::string_view p : pieces)
      bufs.emplace_back(p.data(), p.size());
    self->arm(self->wtimer_, self->srv_.opt.StallTimeout, self->wgen_);
    asio::async_write(self->sock_, bufs, [self, w](beast::error_code ec, size_t) {
      self->disarm(self->wtimer_, self->wgen_);
      if (ec) {
        self->peerGone_ = true;
        self->reqStop_.request_stop();
      }
      self->finish(*w, ec);
    });
  });
  while (!w->done && !dead_)
    cv_.Wait(&mu_);
  return w->done && !w->ec;
}

void conn::finish(ioWait& w, beast::error_code ec) {
  base::MutexLock lock(&mu_);
  w.ec = ec;
  w.done = true;
  cv_.SignalAll();
}

bool conn::readBody(size_t limit, bool& tooLarge) {
  base::MutexLock lock(&mu_);
  if (dead_) return false;
  parser_->body_limit(limit);
  parser_->eager(true);
  auto w = std::make_shared<ioWait>();
  asio::post(sock_.get_executor(), [self = shared_from_this(), w] {
    if (!self->sock_.is_open()) return self->finish(*w, asio::error::bad_descriptor);
    self->readSome(w);
  });
  while (!w->done && !dead_)
    cv_.Wait(&mu_);
  if (!w->done) return false;
  if (w->ec == bhttp::error::body_limit) {
    tooLarge = true;
    return true;
  }
  return !w->ec;
}

void conn::serve() {
  ServerRequest& req = req_;
  std::optional<std::stop_callback<std::function<void()>>> link;
  link.emplace(srv_.stop.get_token(), std::function<void()>([this] { reqStop_.request_stop(); }));

  // The target: origin form, or absolute form (as sent to a proxy).
  std::string_view target = req.Target;
  bool bad = false;
  if (base::StartsWith(target, "http://") || base::StartsWith(target, "https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
  std::string decoded;
  if (req.Target == "*") {
    req.Path = "*";
  } else if (rawPath.empty() || rawPath.front() != '/' || !PathUnescape(rawPath, decoded)) {
    bad = true;
  } else {
    req.Path = CleanPath(decoded);
  }

  connWriter w(*this, req);
  bool hasBody = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
  if (bad) {
    markClose();
    WriteBody(w, 400, "text/plain; charset=utf-8", "Bad Request\n");
  } else if (srv_.opt.Admit && !srv_.opt.Admit(req, w)) {
    // Refused from the head alone: the body is never read.
    if (hasBody) markClose();
  } else {
    bool tooLarge = false;
    if (hasBody) {
      size_t limit = srv_.opt.BodyLimit ? srv_.opt.BodyLimit(req.Path) : kDefaultBodyLimit;
      auto declared = parser_->content_length();
      if (declared && *declared > limit) {
        tooLarge = true;
      } else {
        std::string expect = req.Header.Get("Expect");
        if (req.ProtoMinor >= 1 && base::ContainsFold(expect, "100-continue")) {
          if (!send({"HTTP/1.1 100 Continue\r\n\r\n"})) {
            postAfterRequest();
            return;
          }
        }
        if (!readBody(limit, tooLarge)) {
          // The client went away or sent a broken body: nobody to answer.
          markClose();
          link.reset();
          postAfterRequest();
          return;
        }
      }
    }
    if (tooLarge) {
      base::FreeString(req.Body);
      req.BodyTooLarge = true;
      markClose();
    } else {
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->startWatch(); });
    }
    srv_.handler(req, w);
  }
  w.finish();
  link.reset();
  base::FreeString(req.Body);
  postAfterRequest();
}

}  // namespace

struct Server::Impl : serverState {};

void serverState::accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (!acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      auto t = std::make_shared<asio::steady_timer>(acceptStrand, std::chrono::milliseconds(50));
      t->async_wait([this, t](beast::error_code) {
        if (acceptor->is_open()) accept();
      });
      return;
    }
    beast::error_code e;
    auto ep = sock.remote_endpoint(e);
    if (e) {
      accept();
      return;
    }
    std::string host = UnmapIPv4(ep.address().to_string());
    bool lo = IsLoopbackIP(host);
    if (!admit(host, lo)) {
      // Over a limit: closed at once, never queued.
      sock.close(e);
      accept();
      return;
    }
    auto c = std::make_shared<conn>(*this, std::move(sock), host, ep.port(), lo);
    {
      base::MutexLock lock(&mu);
      conns[c.get()] = c;
    }
    c->start();
    accept();
  });
}

Server::Server(Handler handler, ServerOptions opt) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = std::move(opt);
}

Server::~Server() {
  bool serving = false;
  {
    base::MutexLock lock(&impl_->mu);
    serving = impl_->serving;
  }
  if (serving || !impl_->stop.stop_requested()) Shutdown(std::chrono::seconds(5));
  impl_->workers.stop();
  impl_->ioc.stop();
  impl_->ioThreads.clear();
}

namespace {

// raiseFileLimit lifts the soft limit of open descriptors to the hard one,
// so that the connection limits, not the descriptors, decide who is served.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool ipv6Available() {
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  close(s);
  return true;
}

}  // namespace

base::Status Server::Bind(const std::string& host, int port) {
  Impl& im = *impl_;
  std::string h = host;
  if (h.empty()) h = ipv6Available() ? "::" : "0.0.0.0";
  std::string addr = JoinHostPort(host, std::to_string(port));
  if (port < 0 || port > 65535) return base::Errorf("listen tcp {}: invalid port", addr);
  beast::error_code ec;
  std::vector<tcp::endpoint> eps;
  auto ip = asio::ip::make_address(h, ec);
  if (!ec) {
    eps.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver res(im.ioc);
    auto found = res.resolve(h, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return base::Errorf("listen tcp {}: {}", addr, ec.message());
    for (const auto& e : found)
      eps.push_back(e.endpoint());
  }
  for (const tcp::endpoint& ep : eps) {
    tcp::acceptor a(im.acceptStrand);
    a.open(ep.protocol(), ec);
    if (ec) continue;
    // SO_REUSEADDR alone: a second server on the same port must fail.
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
    int fd = a.native_handle();
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    a.bind(ep, ec);
    if (ec) continue;
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    im.port = a.local_endpoint().port();
    im.acceptor.emplace(std::move(a));
    base::MutexLock lock(&im.mu);
    im.bound = true;
    return base::Ok();
  }
  if (ec) return base::Errorf("listen tcp {}: {}", addr, base::ErrnoText(ec.value()));
  return base::Errorf("listen tcp {}: cannot listen", addr);
}

int Server::Port() const {
  return impl_->port;
}

std::stop_token Server::StopToken() const {
  return impl_->stop.get_token();
}

base::Status Server::Serve() {
  Impl& im = *impl_;
  {
    base::MutexLock lock(&im.mu);
    if (!im.bound) return base::Error("http: server not bound");
    if (im.stop.stop_requested() || im.serving) return ErrServerClosed();
    im.serving = true;
    im.work.emplace(im.ioc.get_executor());
  }
  raiseFileLimit();
  im.accept();
  for (int i = 1; i < kIOThreads; i++)
    im.ioThreads.emplace_back([&im] { im.ioc.run(); });
  im.ioc.run();
  {
    base::MutexLock lock(&im.mu);
    im.serving = false;
    im.cv.SignalAll();
  }
  return ErrServerClosed();
}

bool Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& im = *impl_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<conn>> live;
  {
    base::MutexLock lock(&im.mu);
    im.stop.request_stop();
    if (!im.serving) {
      if (im.acceptor) {
        beast::error_code ec;
        im.acceptor->close(ec);
      }
      return true;
    }
    // A second shutdown waits for the first.
    if (im.stopping) {
      while (im.serving && im.cv.WaitUntil(&im.mu, deadline)) {
      }
      return !im.serving;
    }
    im.stopping = true;
    for (auto& [p, w] : im.conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(im.acceptStrand, [&im] {
    beast::error_code ec;
    im.acceptor->close(ec);
  });
  for (auto& c : live)
    asio::post(c->executor(), [c] { c->stopNow(); });
  live.clear();
  bool drained = false;
  {
    base::MutexLock lock(&im.mu);
    while (!im.conns.empty() && im.cv.WaitUntil(&im.mu, deadline)) {
    }
    drained = im.conns.empty();
    if (!drained) {
      for (auto& [p, w] : im.conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
  }
  im.work.reset();
  im.ioc.stop();
  // The I/O threads end before the waiting workers are let go, so that no
  // write is still under way on their buffers.
  im.ioThreads.clear();
  for (auto& c : live)
    c->markDead();
  live.clear();
  return drained;
}

}  // namespace http
